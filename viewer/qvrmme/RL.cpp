#include "RL.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "IL.h"
#include "PL_Display.h"
#include "PL_Sound.h"
#include "UT_BUFFER.h"
#include "UT_CLOCK.h"
#include "UT_LOG.h"

namespace {

enum : uint32_t { REN_CLOSED = 0, REN_OPENED = 1, REN_RUNNING = 2, REN_PAUSED = 3 };

constexpr uint32_t kEarlyCapMs = 50;
// How long a step waits for a decoded frame or sound block.
constexpr uint32_t kFirstFrameWaitMs = 1000;
constexpr uint32_t kStepWaitMs = 500;
// Most sound blocks one skip drops.
constexpr uint32_t kMostSkippedBlocks = 101;
constexpr uint32_t kAacBuffers = 10;
constexpr uint32_t kG726Buffers = 20;
constexpr uint32_t kMinG726BufferBytes = 4096;
// A sample further than this from the play clock is played now (see
// PlayTime).
constexpr int64_t kFarMs = 10000;

}  // namespace

struct RL_CTX {
    uint16_t handle = 0;
    uint16_t streamId = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    IL_URL_CTX* url = nullptr;
    QVRMME_CTX* engine = nullptr;
    UT_MSGQ* engineQueue = nullptr;
    uint32_t type = 0;
    uint32_t codec = 0;
    UT_MSGQ* queue = nullptr;
    PL_HTHREAD thread = nullptr;

    // Renderer thread only.
    uint32_t state = REN_CLOSED;
    PL_DISPLAY* display = nullptr;
    PL_SOUND* sound = nullptr;
    void* target = nullptr;
    bool waiting = true;
    int64_t shift = 0;  // added to the stream's times (see PlayTime)
    uint64_t countedSecond = UINT64_MAX;
    uint32_t framesInSecond = 0;
};

namespace {

bool IsVideo(const RL_CTX* r) { return r->type == QM_STREAM_VIDEO; }
QVRMME_STREAM_INFO* Stream(RL_CTX* r) { return IL_FindStream(r->url, r->streamId); }
UT_BUFFER* OwnBuffer(RL_CTX* r) { return (IsVideo(r) ? r->url->pVideoPostDecode : r->url->pAudioPostDecode).load(); }
UT_BUFFER* OwnPreDecode(RL_CTX* r) { return (IsVideo(r) ? r->url->pVideoPreDecode : r->url->pAudioPreDecode).load(); }

void Answer(RL_CTX* r, uint32_t id, uint32_t p0 = 0, uint64_t time = 0)
{
    IL_Post(r->engineQueue, r->handle, r->streamId, id, p0, id == CL_MSG_ERROR ? uint32_t{IL_FAILED_RENDERER} : 0u, time);
}

bool IsEnd(const UT_BUFFER_NODE* node) { return (node->flags & (UT_NODE_LAST | UT_NODE_NO_DATA)) != 0; }
bool HasData(const UT_BUFFER_NODE* node) { return !(node->flags & UT_NODE_NO_DATA); }

// The frame on screen changes under the decoded buffer's lock, which a
// capture holds while it copies the frame.
void ReplaceShown(RL_CTX* r, UT_BUFFER_NODE* node)
{
    UT_BUFFER* buffer = OwnBuffer(r);
    if (!buffer) return;
    UT_BUFFER_Lock(buffer);
    UT_BUFFER_NODE* old = r->url->pShownNode;
    r->url->pShownNode = node;
    if (old) UT_BUFFER_InsertFreeNode(buffer, old);
    UT_BUFFER_Unlock(buffer);
}

uint32_t OpenOutput(RL_CTX* r)
{
    QVRMME_STREAM_INFO* stream = Stream(r);
    if (!stream) return QM_ERR_INVALID_ARG;
    r->width = IL_Load(stream->width);
    r->height = IL_Load(stream->height);
    r->sampleRate = stream->sampleRate;
    r->channels = stream->channels;
    r->bits = stream->bitsPerSample;
    r->codec = stream->codec;
    r->target = IL_Load(stream->config.pRenderTarget);
    if (!IsVideo(r)) {
        r->state = REN_OPENED;
        return QM_ERR_OK;  // the sound output opens at the first block
    }
    if (r->display) PL_DisplayClose(r->display);
    r->display = nullptr;
    if (!PL_DisplayOpen(&r->display, static_cast<PL_DISPLAY_PARAM*>(r->target), r->handle, r->streamId, r->width,
                        r->height))
        return r->target ? QM_ERR_NO_MEMORY : QM_ERR_INVALID_ARG;
    r->state = REN_OPENED;
    return QM_ERR_OK;
}

void CloseOutput(RL_CTX* r)
{
    if (IsVideo(r) && r->url) ReplaceShown(r, nullptr);
    if (r->display) PL_DisplayClose(r->display);
    if (r->sound) PL_SoundClose(r->sound);
    r->display = nullptr;
    r->sound = nullptr;
    r->state = REN_CLOSED;
}

void Show(RL_CTX* r, UT_BUFFER_NODE* node)
{
    if (IL_Load(Stream(r)->config.playMode) != 0 || !r->display) return;
    node->flags |= UT_NODE_DISPLAY;
    PL_DisplayOut(r->display, node);
}

void CountFrame(RL_CTX* r, uint64_t time)
{
    QVRMME_STREAM_INFO* stream = Stream(r);
    IL_Store(stream->timestamp, time);
    IL_Store(stream->frameCount, IL_Load(stream->frameCount) + 1);
    const uint64_t second = time / 1000;
    if (second != r->countedSecond) {
        IL_Store(stream->framesLastSecond, r->framesInSecond);
        r->countedSecond = second;
        r->framesInSecond = 1;
    } else {
        ++r->framesInSecond;
    }
}

// With its queue empty the renderer lets the decoder make its pool for a
// new picture size: the frame on screen goes back first. The decoder's ask
// wakes a renderer that waits for pictures.
void ReleasePoolForNewSize(RL_CTX* r)
{
    IL_WakeOnStateChange(r->url);
    if (r->url->videoFormatChange != 1) return;
    ReplaceShown(r, nullptr);
    r->url->videoFormatChange = 2;
    IL_StateChanged(r->url);
}

// Waits for work until the deadline (PL_GetClock); false once it has passed.
bool WaitForWorkUntil(uint64_t deadline)
{
    const uint64_t now = PL_GetClock();
    if (now >= deadline) return false;
    PL_WaitForWork(static_cast<uint32_t>(std::min<uint64_t>(deadline - now, PL_WAIT_BOUND_MS)));
    return true;
}

// The first picture of a new size sets the display to it.
void TakeNewSize(RL_CTX* r, const UT_BUFFER_NODE* node)
{
    if (!(node->flags & UT_NODE_FORMAT_CHANGED)) return;
    r->width = Stream(r)->width;
    r->height = Stream(r)->height;
    if (r->display) PL_DisplayConfig(r->display, r->width, r->height);
}

// Waits up to waitMs for a decoded frame that carries a picture. An end
// marker stays in the buffer and answers 15.
uint32_t TakeFrame(RL_CTX* r, uint32_t waitMs, UT_BUFFER_NODE** out)
{
    const uint64_t deadline = PL_GetClock() + waitMs;
    for (;;) {
        UT_BUFFER* buffer = OwnBuffer(r);
        UT_BUFFER_NODE* node = buffer ? UT_BUFFER_PeekAllocNode(buffer) : nullptr;
        if (node) {
            if (!HasData(node)) return QM_ERR_NO_MORE;
            *out = UT_BUFFER_GetAllocNode(buffer);
            return QM_ERR_OK;
        }
        ReleasePoolForNewSize(r);
        if (!WaitForWorkUntil(deadline)) return QM_ERR_TIMEOUT;
    }
}

uint32_t ShowStepFrame(RL_CTX* r, uint32_t waitMs, bool setClock)
{
    UT_BUFFER_NODE* node = nullptr;
    const uint32_t rc = TakeFrame(r, waitMs, &node);
    if (rc != QM_ERR_OK) return rc;
    TakeNewSize(r, node);
    Show(r, node);
    IL_Store(Stream(r)->timestamp, node->timestamp);
    if (setClock) UT_CLOCK_SetClock(r->url->pClock, node->timestamp);
    ReplaceShown(r, node);
    return QM_ERR_OK;
}

uint32_t SkipAudio(RL_CTX* r, uint64_t until)
{
    const uint64_t deadline = PL_GetClock() + kStepWaitMs;
    for (uint32_t skipped = 0; skipped < kMostSkippedBlocks;) {
        UT_BUFFER* buffer = OwnBuffer(r);
        UT_BUFFER_NODE* node = buffer ? UT_BUFFER_PeekAllocNode(buffer) : nullptr;
        if (!node) {
            if (skipped > 0) return QM_ERR_OK;
            if (!WaitForWorkUntil(deadline)) return QM_ERR_TIMEOUT;
            continue;
        }
        if (node->timestamp > until || IsEnd(node)) return QM_ERR_OK;
        node = UT_BUFFER_GetAllocNode(buffer);
        IL_Store(Stream(r)->timestamp, node->timestamp);
        UT_BUFFER_InsertFreeNode(buffer, node);
        ++skipped;
    }
    return QM_ERR_OK;
}

void Pause(RL_CTX* r)
{
    r->waiting = true;
    r->shift = 0;
    r->state = REN_PAUSED;
    UT_CLOCK_Pause(r->url->pClock);
}

// Handles one message; false when the thread ends.
bool HandleMessage(RL_CTX* r, const UT_MSG& msg)
{
    switch (msg.id) {
    case RL_MSG_OPEN: Answer(r, RL_MSG_OPENED, OpenOutput(r)); break;
    case RL_MSG_CLOSE:
        UT_LOG_Signal(r->engine->log);
        CloseOutput(r);
        Answer(r, RL_MSG_CLOSED);
        return false;
    case RL_MSG_QUIT: CloseOutput(r); return false;
    case RL_MSG_CONFIGURE: Answer(r, RL_MSG_CONFIGURED); break;
    case RL_MSG_RUN:
        r->waiting = false;
        r->state = REN_RUNNING;
        Answer(r, RL_MSG_RUNNING);
        break;
    case RL_MSG_PAUSE:
        Pause(r);
        Answer(r, RL_MSG_PAUSED);
        break;
    case RL_MSG_STOP:
        Pause(r);
        if (IsVideo(r)) ReplaceShown(r, nullptr);  // the decoder empties the buffer next
        Answer(r, RL_MSG_STOPPED);
        break;
    case RL_MSG_RESET:
        r->shift = 0;
        if (IsVideo(r)) ReplaceShown(r, nullptr);
        if (UT_BUFFER* buffer = OwnBuffer(r)) UT_BUFFER_Reset(buffer);
        r->url->videoDecoderBlocked = 0;
        r->url->audioDecoderBlocked = 0;
        Answer(r, RL_MSG_RESET_DONE);
        break;
    case RL_MSG_SHOW_CURRENT: {
        uint32_t rc = QM_ERR_OK;
        if (IsVideo(r)) {
            UT_BUFFER* buffer = OwnBuffer(r);
            UT_BUFFER_NODE* shown = r->url->pShownNode;
            if (buffer && shown) Show(r, shown);
            else rc = QM_ERR_INVALID_STATE;
        }
        Answer(r, RL_MSG_CURRENT_SHOWN, rc);
        break;
    }
    case RL_MSG_SHOW_FIRST:
        Answer(r, RL_MSG_FIRST_SHOWN, IsVideo(r) ? ShowStepFrame(r, kFirstFrameWaitMs, false) : QM_ERR_OK);
        break;
    case RL_MSG_SHOW_NEXT: {
        const uint32_t rc = IsVideo(r) ? ShowStepFrame(r, kStepWaitMs, true) : QM_ERR_OK;
        Answer(r, RL_MSG_NEXT_SHOWN, rc, IL_Load(Stream(r)->timestamp));
        break;
    }
    case RL_MSG_SKIP_AUDIO:
        Answer(r, RL_MSG_AUDIO_SKIPPED, IsVideo(r) ? QM_ERR_OK : SkipAudio(r, UT_MSG_GetTime(&msg)));
        break;
    default: break;
    }
    return true;
}

void CheckBufferingPercent(RL_CTX* r)
{
    IL_URL_CTX* url = r->url;
    const bool post = IL_Load(url->info.syncMode) == QM_SYNC_POST_DECODE;
    UT_BUFFER* video = (post ? url->pVideoPostDecode : url->pVideoPreDecode).load();
    UT_BUFFER* audio = (post ? url->pAudioPostDecode : url->pAudioPreDecode).load();
    IL_Store(url->info.videoFillPercent, uint16_t(video ? UT_BUFFER_GetFillPercent(video) : 0));
    IL_Store(url->info.audioFillPercent, uint16_t(audio ? UT_BUFFER_GetFillPercent(audio) : 0));
}

bool HasSamples(UT_BUFFER* buffer)
{
    return !buffer || !UT_BUFFER_IsEmptyAllocNode(buffer);
}

bool BufferingDone(RL_CTX* r)
{
    IL_URL_CTX* url = r->url;
    const uint32_t syncMode = IL_Load(url->info.syncMode);
    const uint32_t threshold = syncMode != QM_SYNC_NONE ? IL_Load(url->info.bufferingPercent) : 0;
    const uint32_t streams = std::max<uint32_t>(url->info.streamCount, 1);
    UT_BUFFER* video = url->pVideoPostDecode.load();
    UT_BUFFER* audio = url->pAudioPostDecode.load();
    const uint32_t vFill = IL_Load(url->info.videoFillPercent);
    const uint32_t aFill = IL_Load(url->info.audioFillPercent);
    UT_BUFFER* own = OwnBuffer(r);
    UT_BUFFER_NODE* ownHead = own ? UT_BUFFER_PeekAllocNode(own) : nullptr;
    if ((ownHead && IsEnd(ownHead)) || url->videoDecoderBlocked || url->audioDecoderBlocked) return true;
    if (video && audio)
        return HasSamples(video) && HasSamples(audio) && (vFill + aFill) / streams >= threshold &&
               UT_BUFFER_PeekAllocNode(video) != nullptr;
    if (video) return HasSamples(video) && vFill / streams >= threshold;
    return HasSamples(audio) && aFill / streams >= threshold;
}

// Where the clock starts: the head of the decoded video, else the own
// decoded head, else (nothing decoded: sound that is not decoded while the
// speed is not 1 waits for the clock) the sample the own decoder holds. The
// head is read under its buffer's lock: the decoder may take it meanwhile.
bool StartTime(RL_CTX* r, uint64_t* time)
{
    for (UT_BUFFER* buffer : {r->url->pVideoPostDecode.load(), OwnBuffer(r), OwnPreDecode(r)}) {
        if (!buffer) continue;
        UT_BUFFER_Lock(buffer);
        const UT_BUFFER_NODE* head = UT_BUFFER_PeekAllocNode(buffer);
        if (head) *time = head->timestamp;
        UT_BUFFER_Unlock(buffer);
        if (head) return true;
    }
    return false;
}

// What can end buffering wakes the renderer: a sample put in a measured
// buffer, a blocked decoder, the other renderer starting the play.
void WakeOnBufferingChange(RL_CTX* r)
{
    IL_URL_CTX* url = r->url;
    IL_WakeOnStateChange(url);
    UT_BUFFER_WakeOnData(url->pVideoPostDecode.load());
    UT_BUFFER_WakeOnData(url->pAudioPostDecode.load());
    if (IL_Load(url->info.syncMode) == QM_SYNC_POST_DECODE) return;
    UT_BUFFER_WakeOnData(url->pVideoPreDecode.load());
    UT_BUFFER_WakeOnData(url->pAudioPreDecode.load());
}

// Exactly one renderer ends buffering: the one whose state change wins.
void BufferingTest(RL_CTX* r)
{
    // A new picture size met before any picture was decoded (a live
    // stream's first parameter sets): buffering waits for pictures that
    // come only once the pool is made for that size.
    UT_BUFFER* queue = OwnBuffer(r);
    if (IsVideo(r) && queue && UT_BUFFER_IsEmptyAllocNode(queue)) ReleasePoolForNewSize(r);
    WakeOnBufferingChange(r);
    if (!BufferingDone(r)) {
        PL_WaitForWork(PL_WAIT_BOUND_MS);
        return;
    }
    IL_URL_CTX* url = r->url;
    uint64_t start = 0;
    if (!StartTime(r, &start)) {
        PL_WaitForWork(PL_WAIT_BOUND_MS);
        return;
    }
    // The clock holds the start before the other renderer can see the URL
    // playing and read it. Both renderers take the same head, so when both
    // get here at once they set the same start.
    if (IL_Load(url->info.state) != QM_URL_STATE_BUFFERING) return;
    UT_CLOCK_SetClock(url->pClock, start);
    uint32_t expected = QM_URL_STATE_BUFFERING;
    if (!std::atomic_ref<uint32_t>(url->info.state).compare_exchange_strong(expected, QM_URL_STATE_PLAYING))
        return;
    IL_StateChanged(url);
    IL_Store(Stream(r)->startTime, start);
}

uint32_t EarlyCap(RL_CTX* r)
{
    if (IL_Load(r->url->info.keyFrameOnly) != 1) return kEarlyCapMs;
    const double speed = UT_CLOCK_GetSpeed(r->url->pClock);
    return speed > 0 ? std::max<uint32_t>(1, static_cast<uint32_t>(std::trunc(kEarlyCapMs / speed))) : kEarlyCapMs;
}

// The time at which a sample is due. The sources give each stream's
// samples continuous times, but a stream whose times began far from the
// other's (a damaged file) could still wait for hours or have every picture
// dropped as late: a sample further than kFarMs from the play clock is due
// now, and the stream's later times are shifted with it.
uint64_t PlayTime(RL_CTX* r, const UT_BUFFER_NODE* node, uint64_t now)
{
    const int64_t time = int64_t(node->timestamp) + r->shift;
    const int64_t clock = int64_t(now);
    if (!IsEnd(node) && (time > clock + kFarMs || time + kFarMs < clock)) r->shift += clock - time;
    return uint64_t(int64_t(node->timestamp) + r->shift);
}

// Waits while a sample due at `time` is early, until the play clock
// reaches it (in real time, at the clock's speed) or at most cap ms; true
// when it is due now. A message (pause, seek, stop) or a change of the
// clock ends the wait sooner.
bool Due(RL_CTX* r, uint64_t time, uint64_t now, uint32_t cap)
{
    if (time <= now) return true;
    UT_CLOCK* clock = r->url->pClock;
    UT_CLOCK_WakeOnChange(clock);
    PL_WaitForDue(static_cast<uint32_t>(std::min<uint64_t>(UT_CLOCK_RealMsUntil(clock, time), cap)));
    return false;
}

bool IsLate(RL_CTX* r, const UT_BUFFER_NODE* node, uint64_t now)
{
    if (IsEnd(node) || (node->flags & UT_NODE_KEY_FRAME)) return false;
    return node->timestamp + IL_Load(Stream(r)->lateToleranceMs) < now;
}

void CountLateDrop(RL_CTX* r)
{
    QVRMME_STREAM_INFO* stream = Stream(r);
    IL_Store(stream->lateDrops, IL_Load(stream->lateDrops) + 1);
}

void HandOutSample(RL_CTX* r, UT_BUFFER_NODE* node)
{
    const QVRMME_STREAM_INFO* stream = Stream(r);
    const QVRMME_SAMPLE_CALLBACK callback = IL_Load(stream->config.pfnSample);
    if (IL_Load(stream->config.callbackKind) == 2 && callback)
        callback(r->handle, r->streamId, node->pData, node->size, node->timestamp,
                 IL_Load(stream->config.pRenderTarget));
}

void VideoStep(RL_CTX* r, uint64_t now)
{
    UT_BUFFER* buffer = OwnBuffer(r);
    UT_BUFFER_NODE* node = buffer ? UT_BUFFER_PeekAllocNode(buffer) : nullptr;
    if (!node) {
        ReleasePoolForNewSize(r);  // every old picture was shown
        PL_WaitForWork(PL_WAIT_BOUND_MS);
        return;
    }
    const bool timed = IL_Load(r->url->info.syncMode) != QM_SYNC_NONE;
    const uint64_t due = timed ? PlayTime(r, node, now) : node->timestamp;
    if (timed && !Due(r, due, now, EarlyCap(r))) return;
    node = UT_BUFFER_GetAllocNode(buffer);
    node->timestamp = due;
    if (timed && IsLate(r, node, now)) {
        CountLateDrop(r);
        UT_BUFFER_InsertFreeNode(buffer, node);
        return;
    }
    const uint32_t playMode = IL_Load(Stream(r)->config.playMode);
    TakeNewSize(r, node);
    if (HasData(node)) {
        if (playMode == 0) Show(r, node);
        else if (timed) HandOutSample(r, node);
        CountFrame(r, node->timestamp);
    }
    const uint64_t time = node->timestamp;
    const bool end = IsEnd(node);
    if (HasData(node)) ReplaceShown(r, node);
    else UT_BUFFER_InsertFreeNode(buffer, node);  // an end marker is never on screen
    if (!end) return;
    Answer(r, RL_MSG_END, QM_ERR_OK, time);
    if (!timed) Pause(r);
}

void OpenSound(RL_CTX* r, const UT_BUFFER_NODE* first)
{
    if (r->sound || !r->target) return;
    const bool aac = r->codec == QM_CODEC_AAC;
    const uint32_t count = aac ? kAacBuffers : kG726Buffers;
    const uint32_t size = aac ? r->channels * 2048u : std::max(first->size, kMinG726BufferBytes);
    PL_SoundOpen(&r->sound, static_cast<PL_SOUND_PARAM*>(r->target), r->handle, r->streamId, r->channels,
                 r->sampleRate, r->bits, count, size);
}

void AudioStep(RL_CTX* r, uint64_t now)
{
    UT_BUFFER* buffer = OwnBuffer(r);
    UT_BUFFER_NODE* node = buffer ? UT_BUFFER_PeekAllocNode(buffer) : nullptr;
    if (!node) {
        PL_WaitForWork(PL_WAIT_BOUND_MS);
        return;
    }
    const bool timed = IL_Load(r->url->info.syncMode) != QM_SYNC_NONE;
    const uint64_t due = timed ? PlayTime(r, node, now) : node->timestamp;
    if (timed && !Due(r, due, now, kEarlyCapMs)) return;
    node = UT_BUFFER_GetAllocNode(buffer);
    node->timestamp = due;
    if (HasData(node)) OpenSound(r, node);
    if (timed && IsLate(r, node, now)) {
        CountLateDrop(r);
        UT_BUFFER_InsertFreeNode(buffer, node);
        return;
    }
    const uint32_t playMode = IL_Load(Stream(r)->config.playMode);
    if (HasData(node)) {
        if (playMode == 0) PL_SoundOut(r->sound, node->pData, node->size);
        else if (timed) HandOutSample(r, node);
        IL_Store(Stream(r)->timestamp, node->timestamp);
    }
    const uint64_t time = node->timestamp;
    const bool end = IsEnd(node);
    UT_BUFFER_InsertFreeNode(buffer, node);
    if (!end) return;
    Answer(r, RL_MSG_END, QM_ERR_OK, time);
    if (timed) {
        // The sound has ended; the clock keeps running for the pictures
        // still due, so it is not paused here.
        r->waiting = true;
        r->state = REN_PAUSED;
    }
}

void Pass(RL_CTX* r)
{
    if (r->state != REN_CLOSED) CheckBufferingPercent(r);
    if (r->state != REN_RUNNING) {
        PL_WaitForWork(PL_WAIT_BOUND_MS);
        return;
    }
    IL_URL_CTX* url = r->url;
    const uint32_t state = IL_Load(url->info.state);
    if (state == QM_URL_STATE_BUFFERING) {
        BufferingTest(r);
        return;
    }
    if (state != QM_URL_STATE_PLAYING) {
        // The engine sets the state it moves the URL to: the renderer waits
        // for that change unless it came meanwhile.
        IL_WakeOnStateChange(url);
        if (IL_Load(url->info.state) == state) PL_WaitForWork(PL_WAIT_BOUND_MS);
        return;
    }
    if (UT_CLOCK_GetState(url->pClock) != UT_CLOCK_RUNNING) UT_CLOCK_Play(url->pClock);
    const uint64_t now = UT_CLOCK_GetClock(url->pClock);
    IL_Store(Stream(r)->renderClock, now);
    if (IsVideo(r)) VideoStep(r, now);
    else AudioStep(r, now);
}

uint32_t RL_ThreadFunc(void* context)
{
    auto* r = static_cast<RL_CTX*>(context);
    for (;;) {
        UT_MSG msg{};
        bool have = true;
        if (r->waiting) {
            const uint32_t rc = UT_MSGQ_Read(r->queue, &msg, 1);
            if (rc != QM_ERR_OK) {
                Answer(r, CL_MSG_ERROR, rc);
                return 0;
            }
        } else {
            have = UT_MSGQ_TryRead(r->queue, &msg);
        }
        if (have && !HandleMessage(r, msg)) return 0;
        if (!r->waiting) Pass(r);
    }
}

uint32_t Post(RL_CTX* r, uint32_t id, uint64_t time = 0)
{
    if (!r) return QM_ERR_INVALID_ARG;
    return IL_Post(r->queue, r->handle, r->streamId, id, 0, 0, time);
}

}  // namespace

uint32_t RL_Create(RL_CTX** outRenderer, QVRMME_CTX* engine, UT_MSGQ* engineQueue, uint32_t streamType,
                   uint16_t urlHandle, uint16_t streamId, IL_URL_CTX* url)
{
    if (!outRenderer || !engine || !engineQueue || !url) return QM_ERR_INVALID_ARG;
    if (streamType != QM_STREAM_VIDEO && streamType != QM_STREAM_AUDIO) return QM_ERR_INVALID_ARG;
    auto* r = new (std::nothrow) RL_CTX;
    if (!r) return QM_ERR_NO_MEMORY;
    r->engine = engine;
    r->engineQueue = engineQueue;
    r->type = streamType;
    r->handle = urlHandle;
    r->streamId = streamId;
    r->url = url;
    const uint32_t priority =
        streamType == QM_STREAM_VIDEO ? PL_THREAD_CLASS_VIDEO_RENDER : PL_THREAD_CLASS_AUDIO_RENDER;
    return IL_StartLayerThread(r, RL_ThreadFunc, priority, outRenderer);
}

uint32_t RL_Delete(RL_CTX* renderer) { return IL_EndLayerThread(renderer, RL_MSG_QUIT); }

uint32_t RL_Open(RL_CTX* renderer, IL_URL_CTX* url)
{
    if (!renderer || url != renderer->url) return QM_ERR_INVALID_ARG;
    return Post(renderer, RL_MSG_OPEN);
}

uint32_t RL_Close(RL_CTX* renderer) { return Post(renderer, RL_MSG_CLOSE); }
uint32_t RL_Run(RL_CTX* renderer) { return Post(renderer, RL_MSG_RUN); }
uint32_t RL_Pause(RL_CTX* renderer) { return Post(renderer, RL_MSG_PAUSE); }
uint32_t RL_Stop(RL_CTX* renderer) { return Post(renderer, RL_MSG_STOP); }
uint32_t RL_Reset(RL_CTX* renderer) { return Post(renderer, RL_MSG_RESET); }
uint32_t RL_DisplayCurrentVideoFrame(RL_CTX* renderer) { return Post(renderer, RL_MSG_SHOW_CURRENT); }
uint32_t RL_DisplayFirstVideoFrame(RL_CTX* renderer) { return Post(renderer, RL_MSG_SHOW_FIRST); }
uint32_t RL_DisplayNextVideoFrame(RL_CTX* renderer) { return Post(renderer, RL_MSG_SHOW_NEXT); }
uint32_t RL_SkipNextAudioFrame(RL_CTX* renderer, uint64_t time) { return Post(renderer, RL_MSG_SKIP_AUDIO, time); }
