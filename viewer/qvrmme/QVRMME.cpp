/*
 * Holds the engine's public calls, made on the client's threads. An engine has at most one open
 * URL, named by a handle and guarded by urlLock. Calls that change playback or recording check the
 * URL's state under that lock and then post a command to the engine thread, so a good return means
 * the command was queued, not carried out. Queries and simple settings read or write the URL
 * record directly under the lock. QVRMME_Create starts the engine thread, and QVRMME_Delete closes
 * the URL and the workers before it ends that thread and frees what it used.
 */
#include "QVRMME.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "IL.h"
#include "SL.h"
#include "IL_Worker.h"
#include "ML.h"
#include "SL_Export.h"
#include "SL_RecoverMP4.h"
#include "SL_IPCAM_Search.h"
#include "SL_RecoverQVR.h"
#include "UT_BUFFER.h"
#include "UT_CLOCK.h"
#include "UT_LOG.h"

namespace {

// Length of one round of waiting in QVRMME_Delete, not a limit: after each round it logs and waits
// again.
constexpr auto kCloseOnDeleteWait = std::chrono::seconds(10);

// Runs fn(url) under the engine's URL lock when handle names the open URL;
// 2 otherwise. fn must not post: posting may wait for the engine thread,
// which takes the same lock when it frees the URL.
template <class Fn>
uint32_t WithURL(QVRMME_CTX* engine, uint16_t handle, Fn fn)
{
    if (!engine) return QM_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(engine->urlLock);
    IL_URL_CTX* url = engine->url;
    // Handle 0 never names a URL. A stale handle is refused even while a newer URL is open, so an
    // old client call cannot touch it.
    if (!url || handle == 0 || url->info.handle != handle) return QM_ERR_INVALID_ARG;
    return fn(url);
}

uint32_t PostCommand(QVRMME_CTX* engine, uint16_t handle, uint32_t id, uint16_t streamId = 0, uint64_t time = 0)
{
    // time carries the position of a seek and streamId the stream of a per-stream command; both
    // are 0 for the others.
    return IL_Post(engine->queue, handle, streamId, id, 0, 0, time);
}

// Checks the URL's state with check(url) and posts the command when it passes.
template <class Check>
uint32_t CheckAndPost(QVRMME_CTX* engine, uint16_t handle, uint32_t id, Check check, uint16_t streamId = 0,
                      uint64_t time = 0)
{
    // The lock is released before the post, so the state may change in between. A passed check
    // tells the client early about a wrong call but does not promise the engine thread the same
    // state later.
    const uint32_t rc = WithURL(engine, handle, check);
    if (rc != QM_ERR_OK) return rc;
    return PostCommand(engine, handle, id, streamId, time);
}

uint32_t State(const IL_URL_CTX* url)
{
    return IL_Load(url->info.state);
}

bool SourceCanSeek(const IL_URL_CTX* url)
{
    return SL_IsSeekable(url->pSource);
}

// A copy of a stream record whose fields the layer threads change is read
// word by word; the blobs stay shared (they do not change after the open).
QVRMME_STREAM_INFO SnapshotStream(const QVRMME_STREAM_INFO& stream)
{
    // Fields not copied below stay zero. Of the stream's config only playMode is passed on, so the
    // render target and the callbacks do not reach the client through a snapshot.
    QVRMME_STREAM_INFO copy{};
    copy.streamId = stream.streamId;
    copy.type = stream.type;
    copy.codec = stream.codec;
    copy.pConfig[0] = stream.pConfig[0];
    copy.pConfig[1] = stream.pConfig[1];
    copy.configCount = stream.configCount;
    copy.preDecodeBytes = stream.preDecodeBytes;
    copy.sampleRate = stream.sampleRate;
    copy.channels = stream.channels;
    copy.bitsPerSample = stream.bitsPerSample;
    copy.width = IL_Load(stream.width);
    copy.height = IL_Load(stream.height);
    copy.bitrate = stream.bitrate;
    copy.nalLengthSize = stream.nalLengthSize;
    copy.timestamp = IL_Load(stream.timestamp);
    copy.startTime = IL_Load(stream.startTime);
    copy.renderClock = IL_Load(stream.renderClock);
    copy.frameCount = IL_Load(stream.frameCount);
    copy.framesLastSecond = IL_Load(stream.framesLastSecond);
    copy.lateDrops = IL_Load(stream.lateDrops);
    copy.decodable = IL_Load(stream.decodable);
    copy.lateToleranceMs = IL_Load(stream.lateToleranceMs);
    copy.secondLimit = IL_Load(stream.secondLimit);
    copy.config.playMode = IL_Load(stream.config.playMode);
    return copy;
}

// Texts of the URL record are freed with free() by QM_FreeURLInfo.
char* CopyText(const char* text, size_t length)
{
    // length leaves out the terminator: a text of 3 characters takes 4 bytes. The source itself
    // need not be terminated.
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

uint32_t QVRMME_Create(QVRMME_CTX** outEngine, void* user, QVRMME_ACK_CALLBACK callback, const char* logPath)
{
    if (!outEngine) return QM_ERR_INVALID_ARG;
    auto* engine = new (std::nothrow) QVRMME_CTX;
    if (!engine) return QM_ERR_NO_MEMORY;
    // Set before the thread starts, which may use them from its first moment.
    engine->user = user;
    engine->callback = callback;
    // Each step runs only while rc is still good, so the first failure skips the rest and reaches
    // the common clean-up.
    uint32_t rc = UT_MSGQ_Create(&engine->queue);
    // A log that cannot be opened is no failure: the engine runs on with a null log, which is why
    // users of the log test it first.
    if (rc == QM_ERR_OK && logPath && UT_LOG_Create(&engine->log, logPath) != QM_ERR_OK) engine->log = nullptr;
    if (rc == QM_ERR_OK && !PL_SemCreate(&engine->endSem, 0)) rc = QM_ERR_SYSTEM;
    // The thread comes last, because it needs the queue and the semaphore, and so that the
    // clean-up below never has a running thread to stop.
    if (rc == QM_ERR_OK &&
        !PL_ThreadCreate(&engine->thread, IL_ThreadFunc, engine, PL_THREAD_CLASS_ENGINE))
        rc = QM_ERR_SYSTEM;
    if (rc != QM_ERR_OK) {
        if (engine->endSem) PL_SemDelete(engine->endSem);
        UT_LOG_Delete(engine->log);
        UT_MSGQ_Delete(engine->queue);
        delete engine;
        return rc;
    }
    *outEngine = engine;
    return QM_ERR_OK;
}

// The URL's source, decoder and renderer threads post into the engine queue
// and use the engine's locks until the close sequence has joined them, so
// the engine is freed only once the URL is gone (the close always ends:
// every command gets its one acknowledgement).
void QVRMME_Delete(QVRMME_CTX* engine)
{
    if (!engine) return;
    uint16_t openHandle = 0;
    {
        // Only the handle is copied out. The URL itself may be freed by the engine thread once the
        // lock is gone.
        std::lock_guard<std::mutex> lock(engine->urlLock);
        if (engine->url) openHandle = engine->url->info.handle;
    }
    if (openHandle) {
        // Posted without the lock, and for any state of the URL. If the URL has closed by itself
        // meanwhile, the wait below ends at once because its predicate is already true.
        PostCommand(engine, openHandle, IL_MSG_CLOSE);
        std::unique_lock<std::mutex> lock(engine->urlLock);
        // The engine thread frees the URL and needs urlLock for it; the wait gives the lock up
        // while it sleeps. Delete must therefore be called from another thread than the engine's.
        while (!engine->urlGone.wait_for(lock, kCloseOnDeleteWait, [engine] { return engine->url == nullptr; }))
            if (engine->log) UT_LOG_Printf(engine->log, "delete: still waiting for url %u to close", openHandle);
    }
    // The search and the workers are closed while the engine thread still runs, and before the
    // quit command is queued.
    SL_IPCAM_SearchClose(engine);
    IL_WorkerCloseAll(engine);
    PostCommand(engine, 0, IL_MSG_QUIT);
    // The order from here on matters: the thread has signalled the semaphore and is then joined,
    // and only after that are the semaphore, log and queue it used deleted.
    PL_SemWait(engine->endSem);
    PL_ThreadClose(engine->thread);
    PL_SemDelete(engine->endSem);
    UT_LOG_Delete(engine->log);
    UT_MSGQ_Delete(engine->queue);
    delete engine;
}

uint32_t QVRMME_URLOpen(QVRMME_CTX* engine, uint32_t mode, const char* source, uint32_t length,
                        uint16_t* outHandle, const char* userAgent)
{
    if (!engine || !source || !outHandle || length == 0) return QM_ERR_INVALID_ARG;
    uint16_t handle = 0;
    {
        // Held from the test for an open URL to the moment the new one is stored, so two opens at
        // the same time cannot both succeed.
        std::lock_guard<std::mutex> lock(engine->urlLock);
        if (engine->url) return QM_ERR_ALREADY_OPEN;
        IL_URL_CTX* url = nullptr;
        if (IL_CreateURL(engine, &url) != QM_ERR_OK) return QM_ERR_NO_MEMORY;
        // length is an upper bound, and a terminator inside it ends the text sooner: "abc" passed
        // with length 10 is copied as 3 characters and gives urlLen 4.
        const size_t textLength = strnlen(source, length);
        url->info.pURL = CopyText(source, textLength);
        url->info.pUserAgent = userAgent ? CopyText(userAgent, std::strlen(userAgent)) : nullptr;
        // The URL is not yet in the engine, so no other thread knows it and its parts are taken
        // down here by hand. A missing user agent is fine; one that was given but could not be
        // copied is not.
        if (!url->info.pURL || (userAgent && !url->info.pUserAgent)) {
            QM_FreeURLInfo(&url->info);
            SL_Delete(url->pSource);
            UT_CLOCK_Delete(url->pClock);
            delete url;
            return QM_ERR_NO_MEMORY;
        }
        url->info.urlLen = static_cast<uint32_t>(textLength + 1);  // what was copied, NUL included
        url->info.openMode = mode;
        url->info.state = QM_URL_STATE_NEW;
        // Skips 0 when the counter wraps round, because 0 stands for no URL.
        if (++engine->handleCounter == 0) engine->handleCounter = 1;
        handle = engine->handleCounter;
        url->info.handle = handle;
        // From here on other calls can find the URL by its handle. The record has to be filled in
        // before this line.
        engine->url = url;
    }
    *outHandle = handle;
    return PostCommand(engine, handle, IL_MSG_OPEN);
}

uint32_t QVRMME_URLClose(QVRMME_CTX* engine, uint16_t handle)
{
    // Closing needs only a matching handle and is accepted in every state.
    return CheckAndPost(engine, handle, IL_MSG_CLOSE, [](IL_URL_CTX*) { return uint32_t{QM_ERR_OK}; });
}

uint32_t QVRMME_URLPlay(QVRMME_CTX* engine, uint16_t handle)
{
    return CheckAndPost(engine, handle, IL_MSG_PLAY, [](IL_URL_CTX* url) -> uint32_t {
        // Zero counts as not set, so values the client chose stay. The defaults are stored before
        // the state is tested and remain even when the play is refused.
        for (uint32_t i = 0; i < url->info.streamCount; ++i) {
            QVRMME_STREAM_INFO* stream = url->info.pStream[i];
            if (IL_Load(stream->lateToleranceMs) == 0) IL_Store(stream->lateToleranceMs, 120u);
            if (IL_Load(stream->secondLimit) == 0) IL_Store(stream->secondLimit, 10u);
        }
        const uint32_t state = State(url);
        return state == QM_URL_STATE_OPENED || state == QM_URL_STATE_STOPPED ? QM_ERR_OK : QM_ERR_INVALID_STATE;
    });
}

uint32_t QVRMME_URLStop(QVRMME_CTX* engine, uint16_t handle)
{
    return CheckAndPost(engine, handle, IL_MSG_STOP, [](IL_URL_CTX* url) -> uint32_t {
        const uint32_t state = State(url);
        // Relies on the numeric order of the states: everything from BUFFERING up to PAUSED can be
        // stopped.
        return state >= QM_URL_STATE_BUFFERING && state <= QM_URL_STATE_PAUSED ? QM_ERR_OK
                                                                                 : QM_ERR_INVALID_STATE;
    });
}

uint32_t QVRMME_URLPause(QVRMME_CTX* engine, uint16_t handle)
{
    return CheckAndPost(engine, handle, IL_MSG_PAUSE, [](IL_URL_CTX* url) -> uint32_t {
        // Only a seekable source can be paused, so a live one is refused even while it plays.
        return SourceCanSeek(url) && State(url) == QM_URL_STATE_PLAYING ? QM_ERR_OK : QM_ERR_INVALID_STATE;
    });
}

uint32_t QVRMME_URLResume(QVRMME_CTX* engine, uint16_t handle)
{
    return CheckAndPost(engine, handle, IL_MSG_RESUME, [](IL_URL_CTX* url) -> uint32_t {
        return SourceCanSeek(url) && State(url) == QM_URL_STATE_PAUSED ? QM_ERR_OK : QM_ERR_INVALID_STATE;
    });
}

// A seek that nothing could answer (state 0, a live source, or a paused
// URL without video to show) is refused rather than left hanging.
uint32_t QVRMME_URLSeek(QVRMME_CTX* engine, uint16_t handle, uint64_t position)
{
    return CheckAndPost(
        engine, handle, IL_MSG_SEEK,
        [](IL_URL_CTX* url) -> uint32_t {
            const uint32_t state = State(url);
            if (state == QM_URL_STATE_NEW || !SourceCanSeek(url)) return QM_ERR_INVALID_STATE;
            const bool running = state == QM_URL_STATE_BUFFERING || state == QM_URL_STATE_PLAYING;
            // While buffering or playing, any seekable URL may seek. In the other states, such as
            // opened or paused, there must be video whose picture can answer the seek.
            return running || IL_HasPlayableVideo(url) ? QM_ERR_OK : QM_ERR_INVALID_STATE;
        },
        0, position);
}

uint32_t QVRMME_SetStreamConfig(QVRMME_CTX* engine, uint16_t handle, uint16_t streamId,
                                const QVRMME_STREAM_CONFIG* config)
{
    if (!config) return QM_ERR_INVALID_ARG;
    bool post = false;
    const uint32_t rc = WithURL(engine, handle, [&](IL_URL_CTX* url) -> uint32_t {
        QVRMME_STREAM_INFO* stream = IL_FindStream(url, streamId);
        if (!stream) return QM_ERR_INVALID_ARG;
        // Read before the new target is stored, as afterwards it would show the new pointer. Only
        // a stream that had no render target needs the command; later changes are just stored.
        post = IL_Load(stream->config.pRenderTarget) == nullptr;
        IL_Store(stream->config.playMode, config->playMode);
        IL_Store(stream->config.callbackKind, config->callbackKind);
        IL_Store(stream->config.pfnSample, config->pfnSample);
        IL_Store(stream->config.reserved, config->reserved);
        IL_Store(stream->config.pfnMotion, config->pfnMotion);
        IL_Store(stream->config.pRenderTarget, config->pRenderTarget);
        return QM_ERR_OK;
    });
    if (rc != QM_ERR_OK || !post) return rc;
    // Posted after the lambda has returned and the URL lock is free. A call that leaves the target
    // null posts too, and so does the next one.
    return PostCommand(engine, handle, IL_MSG_CONFIGURE, streamId);
}

uint32_t QVRMME_URLDisplayCurrentVideoFrame(QVRMME_CTX* engine, uint16_t handle, uint16_t streamId)
{
    // A stream id is required here, and 0 is refused before the URL is looked at.
    if (streamId == 0) return QM_ERR_INVALID_ARG;
    return CheckAndPost(
        engine, handle, IL_MSG_SHOW_CURRENT,
        [streamId](IL_URL_CTX* url) -> uint32_t {
            if (!IL_FindStream(url, streamId)) return QM_ERR_INVALID_ARG;
            const uint32_t state = State(url);
            if (state != QM_URL_STATE_OPENED && state != QM_URL_STATE_PAUSED) return QM_ERR_INVALID_STATE;
            // frameLock keeps the buffer alive while its lock is taken: the
            // decoder deletes it when it closes.
            std::lock_guard<std::mutex> frameLock(url->frameLock);
            UT_BUFFER* frames = url->pVideoPostDecode.load();
            if (!frames) return QM_ERR_INVALID_STATE;
            UT_BUFFER_Lock(frames);
            // pShownNode may be read only under the frame buffer's lock. Without a picture on
            // screen there is nothing to show again, so the call is refused.
            const bool shown = url->pShownNode != nullptr;
            UT_BUFFER_Unlock(frames);
            return shown ? QM_ERR_OK : QM_ERR_INVALID_STATE;
        },
        streamId);
}

namespace {

// Shared check of both frame steps: the URL must be opened or paused, its source seekable, and it
// must have playable video. The two callers differ only in the command they post.
uint32_t PostFrameStep(QVRMME_CTX* engine, uint16_t handle, uint32_t id)
{
    return CheckAndPost(engine, handle, id, [](IL_URL_CTX* url) -> uint32_t {
        const uint32_t state = State(url);
        if (state != QM_URL_STATE_OPENED && state != QM_URL_STATE_PAUSED) return QM_ERR_INVALID_STATE;
        return SourceCanSeek(url) && IL_HasPlayableVideo(url) ? QM_ERR_OK : QM_ERR_INVALID_STATE;
    });
}

}  // namespace

uint32_t QVRMME_URLDisplayNextVideoFrame(QVRMME_CTX* engine, uint16_t handle)
{
    return PostFrameStep(engine, handle, IL_MSG_NEXT_FRAME);
}

uint32_t QVRMME_URLDisplayPrevVideoFrame(QVRMME_CTX* engine, uint16_t handle)
{
    return PostFrameStep(engine, handle, IL_MSG_PREV_FRAME);
}

// The path's extension chooses the writer (".mp4", ".qvr", ".avi"); a path
// of no known kind is refused. A limit of 0 means none.
uint32_t QVRMME_URLRecordStart(QVRMME_CTX* engine, uint16_t handle, const char* path, uint32_t pathLength,
                               uint32_t maxBytes, uint32_t maxSeconds)
{
    if (handle == 0 || !path || pathLength == 0) return QM_ERR_INVALID_ARG;
    // Tested before the URL lock is taken, so a bad path gives an argument error whatever state
    // the URL is in.
    if (FileExtensionCheck(path, pathLength) == ML_KIND_NONE) return QM_ERR_INVALID_ARG;
    const uint32_t rc = WithURL(engine, handle, [&](IL_URL_CTX* url) -> uint32_t {
        // A non-null pRecordPath is the mark of a recording. It is set here, before the engine
        // handles the command, so a second start is refused at once.
        if (url->info.pRecordPath) return QM_ERR_INVALID_STATE;
        if (State(url) == QM_URL_STATE_NEW) return QM_ERR_INVALID_STATE;
        const size_t length = strnlen(path, pathLength);
        url->info.pRecordPath = CopyText(path, length);
        if (!url->info.pRecordPath) return QM_ERR_NO_MEMORY;
        // Counts the terminator, as urlLen does.
        url->info.recordPathLen = uint32_t(length + 1);
        url->info.recordMaxBytes = maxBytes;
        url->info.recordMaxSec = maxSeconds;
        // Clears the times of an earlier recording, so QVRMME_URLGetRecordTime does not report
        // them for the new one.
        IL_Store(url->info.recordFirstTime, uint64_t{0});
        IL_Store(url->info.recordLastTime, uint64_t{0});
        return QM_ERR_OK;
    });
    if (rc != QM_ERR_OK) return rc;
    const uint32_t posted = PostCommand(engine, handle, IL_MSG_RECORD_START);
    // If the command could not be queued, the path must go again, or every later start would be
    // refused. The lock was released meanwhile, so the URL is looked up anew; if it has gone,
    // there is nothing to undo here.
    if (posted != QM_ERR_OK)
        WithURL(engine, handle, [](IL_URL_CTX* url) {
            std::free(url->info.pRecordPath);
            url->info.pRecordPath = nullptr;
            return uint32_t{QM_ERR_OK};
        });
    return posted;
}

uint32_t QVRMME_URLRecordEnd(QVRMME_CTX* engine, uint16_t handle)
{
    return CheckAndPost(engine, handle, IL_MSG_RECORD_END, [](IL_URL_CTX* url) -> uint32_t {
        // Accepted as soon as a start was accepted, because the path is the mark and not the
        // writer.
        return url->info.pRecordPath ? QM_ERR_OK : QM_ERR_INVALID_STATE;
    });
}

uint32_t QVRMME_GetURLInfo(QVRMME_CTX* engine, QVRMME_URL_INFO* info)
{
    if (!info) return QM_ERR_INVALID_ARG;
    // The client names the URL in info->handle, which is read before the record is overwritten.
    return WithURL(engine, info->handle, [info](IL_URL_CTX* url) {
        const QVRMME_URL_INFO& live = url->info;
        // The snapshot borrows the live record's texts. Fields that other threads may change are
        // fetched with IL_Load, the others by plain reads.
        QVRMME_URL_INFO snapshot{};
        snapshot.pURL = live.pURL;
        snapshot.urlLen = live.urlLen;
        snapshot.handle = live.handle;
        snapshot.streamCount = live.streamCount;
        snapshot.duration = live.duration;
        snapshot.openMode = live.openMode;
        snapshot.recordMaxBytes = live.recordMaxBytes;
        snapshot.recordMaxSec = live.recordMaxSec;
        snapshot.recordFirstTime = IL_Load(live.recordFirstTime);
        snapshot.recordLastTime = IL_Load(live.recordLastTime);
        snapshot.pName = live.pName;
        snapshot.pSerial = live.pSerial;
        snapshot.authType = live.authType;
        snapshot.pUserAgent = live.pUserAgent;
        snapshot.discReason = live.discReason;
        snapshot.pFirmware = live.pFirmware;
        snapshot.pModel = live.pModel;
        snapshot.state = IL_Load(url->info.state);
        snapshot.keyFrameOnly = IL_Load(url->info.keyFrameOnly);
        snapshot.speedChanged = IL_Load(url->info.speedChanged);
        snapshot.syncMode = IL_Load(url->info.syncMode);
        snapshot.bufferingPercent = IL_Load(url->info.bufferingPercent);
        snapshot.preRecordSec = IL_Load(url->info.preRecordSec);
        QVRMME_STREAM_INFO streams[QM_MAX_STREAMS];
        // Bounded by the local array as well as by the stream count.
        for (uint32_t i = 0; i < url->info.streamCount && i < QM_MAX_STREAMS; ++i) {
            streams[i] = SnapshotStream(*url->info.pStream[i]);
            snapshot.pStream[i] = &streams[i];
        }
        // The copy has to be made inside the lambda: the snapshot points to the local array and to
        // texts that stay valid only while the URL lock is held.
        return QM_CopyURLInfo(info, &snapshot);
    });
}

void QVRMME_FreeURLInfo(QVRMME_URL_INFO* info)
{
    QM_FreeURLInfo(info);
}

uint32_t QVRMME_GetStreamInfo(QVRMME_CTX* engine, uint16_t handle, QVRMME_STREAM_INFO* info)
{
    if (!engine || !info || handle == 0) return QM_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(engine->urlLock);
    IL_URL_CTX* url = engine->url;
    if (!url) return QM_ERR_INVALID_ARG;
    const uint32_t state = State(url);
    // The state is tested before the handle, so a wrong handle gives a state error while the URL
    // is still new. WithURL is not used because it would test the handle first. The range test
    // relies on the order of the states.
    if (state < QM_URL_STATE_OPENED || state > QM_URL_STATE_PAUSED) return QM_ERR_INVALID_STATE;
    if (url->info.handle != handle) return QM_ERR_INVALID_ARG;
    // info->streamId is input here and selects the stream, so the client sets it before the call.
    QVRMME_STREAM_INFO* stream = IL_FindStream(url, info->streamId);
    if (!stream) return QM_ERR_INVALID_ARG;
    const QVRMME_STREAM_INFO snapshot = SnapshotStream(*stream);
    QM_CopyStreamInfo(info, &snapshot);
    return QM_ERR_OK;
}

uint32_t QVRMME_GetURLPlayTime(QVRMME_CTX* engine, uint16_t handle, uint64_t* time)
{
    if (!time) return QM_ERR_INVALID_ARG;
    return WithURL(engine, handle, [time](IL_URL_CTX* url) {
        // The play time is the furthest timestamp of all streams: 4000 for video and 4040 for
        // audio give 4040. Without streams it is 0.
        uint64_t latest = 0;
        for (uint32_t i = 0; i < url->info.streamCount; ++i)
            latest = std::max(latest, IL_Load(url->info.pStream[i]->timestamp));
        *time = latest;
        return uint32_t{QM_ERR_OK};
    });
}

uint32_t QVRMME_GetURLState(QVRMME_CTX* engine, uint16_t handle, uint32_t* state)
{
    if (!state) return QM_ERR_INVALID_ARG;
    return WithURL(engine, handle, [state](IL_URL_CTX* url) {
        *state = State(url);
        return uint32_t{QM_ERR_OK};
    });
}

// Copies the frame on screen under the lock of the decoded-video buffer,
// so the renderer cannot give the frame back during the copy; frameLock
// keeps the buffer itself alive.
uint32_t QVRMME_URLCaptureVideoFrame(QVRMME_CTX* engine, uint16_t handle, uint16_t streamId, void* buffer,
                                     uint32_t size, uint64_t* time)
{
    if (!buffer) return QM_ERR_INVALID_ARG;
    return WithURL(engine, handle, [&](IL_URL_CTX* url) -> uint32_t {
        QVRMME_STREAM_INFO* stream = IL_FindStream(url, streamId);
        if (!stream) return QM_ERR_INVALID_ARG;
        // Locks are taken in the order urlLock, frameLock, buffer lock, as in
        // QVRMME_URLDisplayCurrentVideoFrame. Another order in one of them could deadlock.
        std::lock_guard<std::mutex> frameLock(url->frameLock);
        UT_BUFFER* frames = url->pVideoPostDecode.load();
        if (!frames || stream->type != QM_STREAM_VIDEO) return QM_ERR_INVALID_STATE;
        UT_BUFFER_Lock(frames);
        const UT_BUFFER_NODE* shown = url->pShownNode;
        uint32_t rc = QM_ERR_INVALID_STATE;
        if (shown) {
            // One full-size plane and two quarter-size ones make 3/2 bytes per pixel: 640 x 480
            // gives 460800.
            const uint32_t frameBytes = uint32_t(IL_Load(stream->width)) * IL_Load(stream->height) * 3 / 2;
            // The smallest of the three sizes wins, so neither the client's buffer nor the frame
            // is overrun. A buffer that is too small gets the first part of the picture and the
            // call still succeeds.
            std::memcpy(buffer, shown->pData, std::min({size, frameBytes, shown->size}));
            if (time) *time = shown->timestamp;
            rc = QM_ERR_OK;
        }
        UT_BUFFER_Unlock(frames);
        return rc;
    });
}

uint32_t QVRMME_URLSetPlaySpeed(QVRMME_CTX* engine, uint16_t handle, float speed, uint8_t keyFrameOnly)
{
    // Refuses NaN, infinity, zero and negative speeds. Slower play is a fraction such as 0.5.
    if (!std::isfinite(speed) || speed <= 0.0f) return QM_ERR_INVALID_ARG;
    return WithURL(engine, handle, [speed, keyFrameOnly](IL_URL_CTX* url) {
        // A running clock is first set to the video stream's own timestamp, so the new speed
        // starts from there. With several video streams the last one decides; without video the
        // clock is left alone.
        for (uint32_t i = 0; i < url->info.streamCount; ++i) {
            const QVRMME_STREAM_INFO* stream = url->info.pStream[i];
            if (stream->type == QM_STREAM_VIDEO && UT_CLOCK_GetState(url->pClock) == UT_CLOCK_RUNNING)
                UT_CLOCK_SetClock(url->pClock, IL_Load(stream->timestamp));
        }
        IL_Store(url->info.keyFrameOnly, keyFrameOnly);
        // speedChanged is 0 only at exactly normal speed, so going back to 1.0 clears it.
        IL_Store(url->info.speedChanged, static_cast<uint8_t>(speed != 1.0f ? 1 : 0));
        UT_CLOCK_SetSpeed(url->pClock, static_cast<double>(speed));
        return uint32_t{QM_ERR_OK};
    });
}

uint32_t QVRMME_URLSetBuffering(QVRMME_CTX* engine, uint16_t handle, uint32_t syncMode, uint32_t threshold)
{
    return WithURL(engine, handle, [syncMode, threshold](IL_URL_CTX* url) {
        IL_Store(url->info.syncMode, syncMode);
        IL_Store(url->info.bufferingPercent, threshold);
        return uint32_t{QM_ERR_OK};
    });
}

uint32_t QVRMME_URLSetPlayMode(QVRMME_CTX* engine, uint16_t handle, uint32_t mode)
{
    return WithURL(engine, handle, [mode](IL_URL_CTX* url) {
        // Overwrites the mode of every stream, including one set through QVRMME_SetStreamConfig.
        // Without streams nothing is stored and the call still succeeds.
        for (uint32_t i = 0; i < url->info.streamCount; ++i) IL_Store(url->info.pStream[i]->config.playMode, mode);
        return uint32_t{QM_ERR_OK};
    });
}

uint32_t QVRMME_URLGetPlayMode(QVRMME_CTX* engine, uint16_t handle, uint32_t* mode)
{
    if (!mode) return QM_ERR_INVALID_ARG;
    return WithURL(engine, handle, [mode](IL_URL_CTX* url) -> uint32_t {
        // The first stream speaks for the URL. The others can differ after QVRMME_SetStreamConfig.
        if (url->info.streamCount == 0) return QM_ERR_INVALID_ARG;
        *mode = IL_Load(url->info.pStream[0]->config.playMode);
        return QM_ERR_OK;
    });
}

uint32_t QVRMME_URLSetPreRecordTime(QVRMME_CTX* engine, uint16_t handle, uint32_t seconds)
{
    return WithURL(engine, handle, [seconds](IL_URL_CTX* url) {
        IL_Store(url->info.preRecordSec, seconds);
        return uint32_t{QM_ERR_OK};
    });
}

uint32_t QVRMME_URLGetRecordTime(QVRMME_CTX* engine, uint16_t handle, uint64_t* first, uint64_t* last)
{
    if (!first || !last) return QM_ERR_INVALID_ARG;
    // The two times are loaded one after the other, so while recording goes on the last may be
    // slightly newer than the first. Both are 0 right after a start.
    return WithURL(engine, handle, [first, last](IL_URL_CTX* url) {
        *first = IL_Load(url->info.recordFirstTime);
        *last = IL_Load(url->info.recordLastTime);
        return uint32_t{QM_ERR_OK};
    });
}

bool QVRMME_URLIsRecording(QVRMME_CTX* engine, uint16_t handle)
{
    // Stays false when the engine is null or the handle does not match, because the lambda then
    // does not run and the error code is dropped.
    bool recording = false;
    WithURL(engine, handle, [&recording](IL_URL_CTX* url) {
        recording = url->info.pRecordPath != nullptr;
        return uint32_t{QM_ERR_OK};
    });
    return recording;
}

// The search, export and recovery calls work on the engine and not on a URL, so they need no
// handle and do not take urlLock here. Their arguments go on unchanged to the SL functions. A
// search left open is closed by QVRMME_Delete.
uint32_t QVRMME_IPCamSearchOpen(QVRMME_CTX* engine)
{
    return SL_IPCAM_SearchOpen(engine);
}

uint32_t QVRMME_IPCamSearchStop(QVRMME_CTX* engine)
{
    return SL_IPCAM_SearchStop(engine);
}

uint32_t QVRMME_IPCamSearchClose(QVRMME_CTX* engine)
{
    return SL_IPCAM_SearchClose(engine);
}

uint32_t QVRMME_IPCamSearchGetFirst(QVRMME_CTX* engine, QVRMME_IPCAM_INFO* info)
{
    // The flag asks for the first camera; QVRMME_IPCamSearchGetNext passes false to go on from
    // there.
    return SL_IPCAM_SearchGet(engine, info, true);
}

uint32_t QVRMME_IPCamSearchGetNext(QVRMME_CTX* engine, QVRMME_IPCAM_INFO* info)
{
    return SL_IPCAM_SearchGet(engine, info, false);
}

uint32_t QVRMME_ExportOpen(QVRMME_CTX* engine, const char* sourcePath, uint32_t startMs, uint32_t endMs,
                           const char* destinationPath)
{
    // Takes file paths and a range in milliseconds, so an export can be asked for without an open
    // URL.
    return SL_Export_Open(engine, sourcePath, startMs, endMs, destinationPath);
}

uint32_t QVRMME_ExportStop(QVRMME_CTX* engine)
{
    return SL_Export_Stop(engine);
}

uint32_t QVRMME_ExportClose(QVRMME_CTX* engine)
{
    return SL_Export_Close(engine);
}

uint32_t QVRMME_GetExportPercent(QVRMME_CTX* engine)
{
    return engine ? uint32_t{0} : uint32_t{QM_ERR_INVALID_ARG};
}

uint32_t QVRMME_RecoverQVROpen(QVRMME_CTX* engine, const char* path)
{
    return SL_RecoverQVR_Open(engine, path);
}

uint32_t QVRMME_RecoverQVRClose(QVRMME_CTX* engine)
{
    return SL_RecoverQVR_Close(engine);
}

uint32_t QVRMME_RecoverMP4Open(QVRMME_CTX* engine, const char* path)
{
    return SL_RecoverMP4_Open(engine, path);
}

uint32_t QVRMME_RecoverMP4Close(QVRMME_CTX* engine)
{
    return SL_RecoverMP4_Close(engine);
}
