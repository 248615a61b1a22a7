/*
 * Picks and drives the source behind one URL. The type comes from the address scheme or a file's
 * first bytes; the matching entry of a table of typed sources is then opened, and later calls are
 * forwarded to it. The middle part holds helpers that publish stream lists, choose the fed
 * streams, size and create the pre-decode buffers and queue end nodes. The last part is a reader
 * thread for file sources: control calls only post commands, and results come back as messages on
 * the engine queue. SL_Create comes first, then SL_Open; until that succeeds, play, pause, stop
 * and seek are refused.
 */
#include "SL.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "IL.h"
#include "SL_AVI.h"
#include "SL_IPCAM.h"
#include "SL_MP4.h"
#include "SL_QVR.h"
#include "SL_RTPTCP.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"

struct SL_CTX {
    IL_URL_CTX* url = nullptr;
    QVRMME_CTX* engine = nullptr;
    // Atomic, so SL_GetType and the checks built on it can read the type without a lock.
    std::atomic<uint32_t> type{SL_TYPE_NONE};
    // Held only between the file type check and the typed source's Open; stays null for network
    // sources.
    UT_FileCache* cache = nullptr;
    const SL_TYPED_SOURCE* typed = nullptr;  // set once its Open succeeded
    void* handle = nullptr;
    UT_MSGQ* queue = nullptr;
    // Owns its strings until the next open or SL_Delete. The typed source gets a pointer to this
    // record, not a copy.
    UT_URL parsed{};
};

namespace {

// The typed sources this build has; a type without an entry is refused with 7.
const SL_TYPED_SOURCE* const kTypedSources[] = {&SL_MP4P_TYPED, &SL_QVR_TYPED, &SL_AVI_TYPED, &SL_RTPTCP_TYPED,
                                                 &SL_IPCAM_TYPED};

const SL_TYPED_SOURCE* FindTypedSource(uint32_t type)
{
    for (const SL_TYPED_SOURCE* typed : kTypedSources)
        if (typed->type == type) return typed;
    return nullptr;
}

constexpr uint32_t kTypeTestBlock = 2048000;

// Copies the characters from begin up to but not including end and adds the terminator. The caller
// owns the result and frees it with delete[]; null means memory ran out.
char* CopyRange(const char* begin, const char* end)
{
    const size_t length = static_cast<size_t>(end - begin);
    char* copy = new (std::nothrow) char[length + 1];
    if (!copy) return nullptr;
    std::memcpy(copy, begin, length);
    copy[length] = '\0';
    return copy;
}

// Host part "host:port[/path]" of a network source string.
uint32_t ParseHostPart(const char* part, UT_URL* url)
{
    // The port is required: "h:554/live" gives host "h", port 554 and path "live", while "h/live"
    // is refused before anything is allocated.
    const char* colon = std::strchr(part, ':');
    if (!colon) return QM_ERR_INVALID_ARG;
    url->host = CopyRange(part, colon);
    const char* portText = colon + 1;
    const char* slash = std::strchr(portText, '/');
    // A value past the u32 range stays at its largest rather than wrapping
    // round to a port that was never named.
    uint64_t port = 0;
    // Limiting after every digit also keeps the next multiplication by ten within 64 bits. Reading
    // stops at the first character that is not a digit, and a text without digits gives port 0.
    for (const char* c = portText; *c >= '0' && *c <= '9' && c != slash; ++c)
        port = std::min<uint64_t>(port * 10 + uint32_t(*c - '0'), UINT32_MAX);
    url->port = static_cast<uint32_t>(port);
    // The path is stored without its leading slash; a lone trailing slash leaves it null.
    if (slash && slash[1] != '\0') url->path = CopyRange(slash + 1, slash + std::strlen(slash));
    return QM_ERR_OK;
}

// Opens the file through a cache and compares its first bytes with the known signatures. On
// success the open cache stays in the source for the typed source to go on with; on failure
// nothing is left behind.
uint32_t ConfirmFileType(SL_CTX* source)
{
    uint32_t rc = UT_FileCache_Create(&source->cache, 1);
    if (rc != QM_ERR_OK) return rc;
    rc = UT_FileCache_Open(source->cache, source->url->info.pURL, 1);
    if (rc == QM_ERR_OK) rc = UT_FileCache_AddPartition(source->cache, 0, UT_FILECACHE_WHOLE_FILE, kTypeTestBlock, 2);
    uint8_t head[12] = {};
    // The "ftyp" signature covers bytes 4 to 7, so a file of 8 bytes or fewer is refused before
    // reading.
    if (rc == QM_ERR_OK && UT_FileCache_GetLength(source->cache) <= 8) rc = QM_ERR_NOT_SUPPORTED;
    if (rc == QM_ERR_OK) rc = UT_FileCache_Read(source->cache, head, sizeof head);
    // The check has moved the read position, so it goes back to the start for the typed source
    // that takes over this cache.
    if (rc == QM_ERR_OK) rc = UT_FileCache_Seek(source->cache, 0, 0);
    uint32_t type = SL_TYPE_NONE;
    if (rc == QM_ERR_OK) {
        // MP4 has its mark after a four-byte box size, so the comparison starts at byte 4. AVI
        // needs two marks, because "RIFF" alone also opens other formats such as WAV.
        if (std::memcmp(head + 4, "ftyp", 4) == 0) type = SL_TYPE_MP4;
        else if (std::memcmp(head, "QVR1", 4) == 0) type = SL_TYPE_QVR;
        else if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0) type = SL_TYPE_AVI;
        else rc = QM_ERR_NOT_SUPPORTED;
    }
    if (rc != QM_ERR_OK) {
        UT_FileCache_Delete(source->cache);
        source->cache = nullptr;
        return rc;
    }
    // Written only after every step succeeded, so a failed check leaves the earlier type in place.
    source->type = type;
    return QM_ERR_OK;
}

uint32_t ConfirmSLType(SL_CTX* source)
{
    if (source->url->info.openMode != 1) return QM_ERR_NOT_SUPPORTED;
    // UT_URLParse overwrites the record without freeing it, so strings from an earlier open are
    // released first.
    UT_URLFree(&source->parsed);
    if (UT_URLParse(source->url->info.pURL, &source->parsed) != QM_ERR_OK) return QM_ERR_NOT_SUPPORTED;
    switch (source->parsed.kind) {
    case 2: source->type = SL_TYPE_RTSP; return QM_ERR_OK;
    case 3: source->type = SL_TYPE_IPCAM; return QM_ERR_OK;
    // Kind 1, a text without "://", is taken as a file name, and its content decides the type.
    default: return ConfirmFileType(source);
    }
}

}  // namespace

uint32_t UT_URLParse(const char* text, UT_URL* url)
{
    if (!text || !url) return QM_ERR_INVALID_ARG;
    *url = UT_URL{};
    // A text with "://" must start with one of the two known schemes. Without it the text is a
    // plain file name, and the string fields stay null.
    const char* scheme = std::strstr(text, "://");
    if (!scheme) {
        url->kind = 1;
        return QM_ERR_OK;
    }
    uint32_t kind = 0;
    if (std::strncmp(text, "rtsp://", 7) == 0) kind = 2;
    else if (std::strncmp(text, "ipca://", 7) == 0) kind = 3;
    else return QM_ERR_INVALID_ARG;
    const char* rest = scheme + 3;
    const char* at = std::strchr(rest, '@');
    if (at) {
        if (kind == 2) {
            // The search ends at the '@', so the colon before the port cannot be taken for the one
            // between user and password. With kind 2 a login without a colon is refused; with kind
            // 3 the whole login is the user.
            const char* colon = static_cast<const char*>(std::memchr(rest, ':', static_cast<size_t>(at - rest)));
            if (!colon) return QM_ERR_INVALID_ARG;
            url->user = CopyRange(rest, colon);
            url->password = CopyRange(colon + 1, at);
        } else {
            url->user = CopyRange(rest, at);
        }
        rest = at + 1;
    }
    if (ParseHostPart(rest, url) != QM_ERR_OK) {
        // User and password may already be allocated here, so they are freed and the caller gets
        // an empty record.
        UT_URLFree(url);
        return QM_ERR_INVALID_ARG;
    }
    url->kind = kind;
    return QM_ERR_OK;
}

void UT_URLFree(UT_URL* url)
{
    if (!url) return;
    delete[] url->user;
    delete[] url->password;
    delete[] url->host;
    delete[] url->path;
    *url = UT_URL{};
}

uint32_t SL_Create(SL_CTX** outSource, QVRMME_CTX* engine, UT_MSGQ* engineQueue)
{
    if (!outSource || !engine || !engineQueue) return QM_ERR_INVALID_ARG;
    auto* source = new (std::nothrow) SL_CTX;
    if (!source) return QM_ERR_NO_MEMORY;
    source->engine = engine;
    source->queue = engineQueue;
    *outSource = source;
    return QM_ERR_OK;
}

uint32_t SL_Open(SL_CTX* source, IL_URL_CTX* url)
{
    if (!source || !url) return QM_ERR_INVALID_ARG;
    source->url = url;
    const uint32_t rc = ConfirmSLType(source);
    if (rc != QM_ERR_OK) return rc;
    const SL_TYPED_SOURCE* typed = FindTypedSource(source->type);
    // On this return the cache still belongs to the source, and SL_Delete frees it.
    if (!typed) return QM_ERR_NOT_SUPPORTED;
    const SL_OPEN_ARGS args{source->engine, url, source->queue, source->cache, &source->parsed};
    source->cache = nullptr;  // the typed source owns it from here on
    const uint32_t opened = typed->Open(&source->handle, args);
    // Set only on success, so SL_Delete never calls Delete on a typed source whose Open failed.
    // Such an Open has to release the cache and its own record itself, as SL_StartFileSource does.
    if (opened == QM_ERR_OK) source->typed = typed;
    return opened;
}

uint32_t SL_Play(SL_CTX* source)
{
    if (!source) return QM_ERR_INVALID_ARG;
    return source->typed ? source->typed->Play(source->handle) : QM_ERR_NOT_SUPPORTED;
}

uint32_t SL_Pause(SL_CTX* source)
{
    if (!source) return QM_ERR_INVALID_ARG;
    if (!source->typed) return QM_ERR_NOT_SUPPORTED;
    // Pause is optional and counts as done when the typed source has none, whereas a missing Seek
    // is reported as not supported.
    return source->typed->Pause ? source->typed->Pause(source->handle) : QM_ERR_OK;
}

uint32_t SL_Stop(SL_CTX* source)
{
    if (!source) return QM_ERR_INVALID_ARG;
    return source->typed ? source->typed->Stop(source->handle) : QM_ERR_NOT_SUPPORTED;
}

uint32_t SL_Seek(SL_CTX* source, uint64_t target)
{
    if (!source) return QM_ERR_INVALID_ARG;
    return source->typed && source->typed->Seek ? source->typed->Seek(source->handle, target)
                                                 : QM_ERR_NOT_SUPPORTED;
}

uint32_t SL_Close(SL_CTX* source)
{
    if (!source) return QM_ERR_INVALID_ARG;
    return source->typed ? source->typed->Close(source->handle) : QM_ERR_OK;
}

bool SL_HasTypedSource(const SL_CTX* source)
{
    return source && source->typed;
}

uint32_t SL_Delete(SL_CTX* source)
{
    if (!source) return QM_ERR_INVALID_ARG;
    // The typed source goes first, because it was given a pointer to the parsed address freed
    // below.
    if (source->typed) source->typed->Delete(source->handle);
    UT_FileCache_Delete(source->cache);
    UT_URLFree(&source->parsed);
    delete source;
    return QM_ERR_OK;
}

uint32_t SL_GetType(const SL_CTX* source)
{
    return source ? source->type.load() : SL_TYPE_NONE;
}

bool SL_IsSeekable(const SL_CTX* source)
{
    // A null or not yet opened source has type SL_TYPE_NONE and so counts as not seekable.
    const uint32_t type = SL_GetType(source);
    return type == SL_TYPE_MP4 || type == SL_TYPE_QVR || type == SL_TYPE_AVI;
}

bool SL_HasDecodeOrderTimes(const SL_CTX* source)
{
    const uint32_t type = SL_GetType(source);
    return type == SL_TYPE_QVR || type == SL_TYPE_AVI;
}

// Picks at most one decodable video and one decodable audio stream and clears the decodable mark
// of the others. With decodable video streams 1 and 2, lastOfType false picks 1 and true picks 2.
// An id of 0 means that none was found. The caller holds urlLock, as SL_PublishStreams does.
void SL_ChooseFedStreams(QVRMME_URL_INFO* info, bool lastOfType, uint16_t* videoId, uint16_t* audioId)
{
    // Indexed by stream type, so the type test must come before any access; other types could lie
    // outside the array.
    uint16_t chosen[3] = {0, 0, 0};
    for (uint32_t i = 0; i < info->streamCount && i < QM_MAX_STREAMS; ++i) {
        const QVRMME_STREAM_INFO* stream = info->pStream[i];
        const uint32_t type = stream->type;
        if ((type == QM_STREAM_VIDEO || type == QM_STREAM_AUDIO) && stream->decodable &&
            (lastOfType || chosen[type] == 0))
            chosen[type] = stream->streamId;
    }
    for (uint32_t i = 0; i < info->streamCount && i < QM_MAX_STREAMS; ++i) {
        QVRMME_STREAM_INFO* stream = info->pStream[i];
        const bool fed = (stream->type == QM_STREAM_VIDEO || stream->type == QM_STREAM_AUDIO) &&
                         stream->streamId == chosen[stream->type];
        IL_Store(stream->decodable, static_cast<uint8_t>(fed ? 1 : 0));
    }
    *videoId = chosen[QM_STREAM_VIDEO];
    *audioId = chosen[QM_STREAM_AUDIO];
}

std::atomic<UT_BUFFER*>& SL_PreDecode(IL_URL_CTX* url, int kind)
{
    return kind == SL_VIDEO ? url->pVideoPreDecode : url->pAudioPreDecode;
}

void SL_FedBitrates(IL_URL_CTX* url, const uint16_t streamOf[2], uint32_t bitrate[2])
{
    for (int kind : {SL_VIDEO, SL_AUDIO}) {
        const QVRMME_STREAM_INFO* stream = IL_FindStream(url, streamOf[kind]);
        // A stream that is not found gives 0, which SL_QueueBytes treats as an unknown bitrate.
        bitrate[kind] = stream ? stream->bitrate : 0;
    }
}

uint32_t SL_CreatePreDecode(IL_URL_CTX* url, const uint16_t streamOf[2], const uint32_t poolBytes[2])
{
    constexpr uint32_t kNodes[2] = {50, 150};
    constexpr uint32_t kSmallestRequest = 32;
    for (int kind : {SL_AUDIO, SL_VIDEO}) {
        // Id 0 means there is no stream of this kind, so no buffer is made for it.
        if (!streamOf[kind]) continue;
        UT_BUFFER* buffer = nullptr;
        const uint32_t rc =
            UT_BUFFER_Create(&buffer, kNodes[kind], poolBytes[kind], kSmallestRequest, UT_BUFFER_OrderBefore);
        // A buffer made in the earlier round stays in the URL record, where SL_ReleaseStreams
        // finds and deletes it.
        if (rc != QM_ERR_OK) return rc;
        SL_PreDecode(url, kind) = buffer;
    }
    return QM_ERR_OK;
}

void SL_ReleaseStreams(QVRMME_CTX* engine, IL_URL_CTX* url)
{
    // Takes urlLock itself, and a std::mutex cannot be locked twice by one thread, so callers must
    // not hold it.
    SL_FreeStreams(engine, url);
    for (int kind : {SL_VIDEO, SL_AUDIO}) {
        // The pointer is swapped for null before the delete, so a later load cannot pick up the
        // deleted buffer.
        UT_BUFFER* buffer = SL_PreDecode(url, kind).exchange(nullptr);
        if (buffer) UT_BUFFER_Delete(buffer);
    }
}

bool SL_QueueEndNode(UT_BUFFER* buffer, uint64_t* order, uint64_t time)
{
    UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(buffer, 1);
    // No free node is a temporary state: the order counter is still untouched, so the caller can
    // simply try again later.
    if (!node) return false;
    node->flags = UT_NODE_NO_DATA;
    node->timestamp = time;
    // The end node takes the next number of the stream's own counter, which places it behind the
    // samples numbered before it.
    node->order = ++*order;
    UT_BUFFER_InsertAllocNode(buffer, node, 0);
    return true;
}

bool SL_EndStream(IL_URL_CTX* url, int kind, uint16_t streamId, uint64_t* order, uint64_t time)
{
    // When this test is false no end node is queued, and the stream still counts as handled.
    if (!IL_IsStreamDrained(url, streamId)) return true;
    return SL_QueueEndNode(SL_PreDecode(url, kind).load(), order, time);
}

bool SL_EndStreams(IL_URL_CTX* url, const uint16_t streamOf[2], bool ended[2], uint64_t order[2], uint64_t time)
{
    for (int kind : {SL_VIDEO, SL_AUDIO}) {
        // Streams finished in an earlier call are skipped. If video succeeds and audio finds no
        // free node, the call returns false and the repeat queues only the audio end, so no stream
        // gets two end nodes.
        if (ended[kind]) continue;
        if (!SL_EndStream(url, kind, streamOf[kind], &order[kind], time)) return false;
        ended[kind] = true;
    }
    return true;
}

void SL_PublishStreams(QVRMME_CTX* engine, IL_URL_CTX* url, const QVRMME_URL_INFO& described, bool lastOfType,
                       uint16_t* videoId, uint16_t* audioId)
{
    // One lock covers both the copy and the choice, so other holders of the lock never see a list
    // with its fed streams still undecided.
    std::lock_guard<std::mutex> lock(engine->urlLock);
    QVRMME_URL_INFO& info = url->info;
    info.duration = described.duration;
    info.streamCount = described.streamCount;
    // Only pointers are copied. The URL record owns the descriptions from here on and
    // SL_FreeStreams frees them, so the caller must not free them too.
    for (uint32_t i = 0; i < QM_MAX_STREAMS; ++i) info.pStream[i] = described.pStream[i];
    SL_ChooseFedStreams(&info, lastOfType, videoId, audioId);
}

void SL_SetDuration(QVRMME_CTX* engine, IL_URL_CTX* url, uint64_t durationMs)
{
    std::lock_guard<std::mutex> lock(engine->urlLock);
    url->info.duration = durationMs;
}

void SL_FreeStreams(QVRMME_CTX* engine, IL_URL_CTX* url)
{
    std::lock_guard<std::mutex> lock(engine->urlLock);
    QVRMME_URL_INFO& info = url->info;
    for (uint32_t i = 0; i < QM_MAX_STREAMS; ++i) {
        QM_FreeStreamInfo(info.pStream[i]);
        // Cleared so that a second call does not free the same description again.
        info.pStream[i] = nullptr;
    }
    info.streamCount = 0;
}

// Works out a queue size in bytes from the bitrate, or from the file's average rate when the
// bitrate is 0. A bitrate of 8000000 with perBitrate 2 gives 2 * 1000000 = 2000000 bytes. Without
// a bitrate, 10000000 bytes over 10500 ms with perSecond 2 also give 2000000, since the duration
// is cut to 10 whole seconds.
uint32_t SL_QueueBytes(uint32_t bitrate, double perBitrate, double perSecond, uint64_t fileSize,
                       uint64_t durationMs, uint32_t floor, uint32_t none)
{
    constexpr uint64_t kLargest = 64u << 20;
    double quotient = 0;
    if (bitrate) quotient = perBitrate * (bitrate / 8.0);
    else if (durationMs >= 1000) quotient = perSecond * double(fileSize) / double(durationMs / 1000);
    // Limited while still a double, because converting a value too large for the integer type is
    // undefined.
    const uint64_t bytes = static_cast<uint64_t>(std::min(quotient, double(kLargest)));
    // With no usable estimate the caller's fallback is returned as it is, without applying floor
    // or the upper limit.
    if ((bytes & 0xFFFFFFFFu) == 0) return none;
    // The upper limit is applied last, so it also wins over a larger floor.
    return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(bytes, floor), kLargest));
}

namespace {

// Posts an answer (306-312) to the engine queue.
void AnswerEngine(SL_FILE_SOURCE* source, uint32_t id, uint32_t p0 = 0, uint64_t time = 0)
{
    IL_Post(source->answers, source->handle, 0, id, p0, 0, time);
}

// Takes the reader thread's next command: waiting for one when blocking,
// else only when one is there (*have). False when the read failed: 306 is
// answered and the thread is to end.
bool NextCommand(SL_FILE_SOURCE* source, UT_MSG* msg, bool* have)
{
    *have = true;
    // While playing, the queue is only polled, so a command waits for at most the current read
    // step. Otherwise the thread sleeps in the blocking read below.
    if (!source->blocking) {
        *have = UT_MSGQ_TryRead(source->commands, msg);
        return true;
    }
    const uint32_t rc = UT_MSGQ_Read(source->commands, msg, 1);
    if (rc == QM_ERR_OK) return true;
    AnswerEngine(source, SL_MSG_ERROR, rc);
    return false;
}

// Gives every queued sample back (stop).
void ResetPreDecode(IL_URL_CTX* url)
{
    for (int kind : {SL_VIDEO, SL_AUDIO})
        if (UT_BUFFER* buffer = SL_PreDecode(url, kind).load()) UT_BUFFER_Reset(buffer);
}

// Handles one command; false when the thread ends.
bool HandleCommand(SL_FILE_SOURCE* source, const UT_MSG& msg)
{
    switch (msg.id) {
    case SL_MSG_CLOSE:
        // The file is closed on the reader thread, before the closed answer tells the engine that
        // it is done.
        source->CloseFile();
        source->state = SL_STATE_NOT_OPEN;
        AnswerEngine(source, SL_MSG_CLOSED);
        return false;
    case SL_MSG_PLAY:
        AnswerEngine(source, SL_MSG_PLAYING);
        source->blocking = false;
        source->state = SL_STATE_READING;
        break;
    case SL_MSG_PAUSE:
        source->state = SL_STATE_PAUSED;
        // Makes the loop wait for the next command instead of polling while there is nothing to
        // read.
        source->blocking = true;
        AnswerEngine(source, SL_MSG_PAUSED);
        break;
    case SL_MSG_STOP: {
        // The rewind result travels with the answer; the source becomes stopped and its queues are
        // emptied even if rewinding failed.
        const uint32_t rc = source->Rewind();
        ResetPreDecode(source->url);
        AnswerEngine(source, SL_MSG_STOPPED, rc);
        source->blocking = true;
        source->state = SL_STATE_STOPPED;
        break;
    }
    case SL_MSG_SEEK: {
        // The state stays: a seek while reading goes on reading from the key frame.
        uint64_t found = 0;
        const uint32_t rc = source->SeekTo(UT_MSG_GetTime(&msg), &found);
        AnswerEngine(source, SL_MSG_SEEK_DONE, rc, found);
        break;
    }
    default: break;
    }
    return true;
}

// The reader thread: opens the file, answers 307, then serves the commands,
// reading one step after each while playing. Once every fed stream has
// ended it pauses and waits for the next command.
uint32_t FileReaderThread(void* context)
{
    auto* source = static_cast<SL_FILE_SOURCE*>(context);
    const uint32_t rc = source->OpenFile();
    if (rc == QM_ERR_OK) source->state = SL_STATE_OPENED;
    // The result is answered on failure too, and the loop is still entered so that a later close
    // command gets its answer.
    AnswerEngine(source, SL_MSG_OPENED, rc);
    for (;;) {
        UT_MSG msg{};
        bool have = false;
        if (!NextCommand(source, &msg, &have)) return 0;
        if (have && !HandleCommand(source, msg)) return 0;
        // Here rc is still the result of OpenFile, so no step is read from a file that did not
        // open. ReadStep returns true once there is nothing more to read.
        if (rc == QM_ERR_OK && source->state == SL_STATE_READING && source->ReadStep()) {
            source->blocking = true;
            source->state = SL_STATE_PAUSED;
        }
    }
}

uint32_t PostToFileSource(void* handle, uint32_t id, uint64_t time = 0)
{
    auto* source = static_cast<SL_FILE_SOURCE*>(handle);
    if (!source) return QM_ERR_INVALID_ARG;
    // The return value only tells whether the command was queued; the outcome follows later as an
    // answer on the engine queue.
    return IL_Post(source->commands, source->handle, 0, id, 0, 0, time);
}

}  // namespace

// Takes over both the source record and the cache, and releases them on failure, so the caller
// must not free either afterwards.
uint32_t SL_StartFileSource(SL_FILE_SOURCE* source, const SL_OPEN_ARGS& args, void** outHandle)
{
    if (!source || !args.engine || !args.url || !args.answers || !args.cache || !outHandle) {
        delete source;
        UT_FileCache_Delete(args.cache);
        return source ? QM_ERR_INVALID_ARG : QM_ERR_NO_MEMORY;
    }
    source->cache = args.cache;
    source->engine = args.engine;
    source->url = args.url;
    source->answers = args.answers;
    source->handle = args.url->info.handle;
    // The fields above and this queue must be ready before the thread starts, since it opens the
    // file and posts an answer at once.
    uint32_t rc = UT_MSGQ_Create(&source->commands);
    if (rc == QM_ERR_OK && !PL_ThreadCreate(&source->thread, FileReaderThread, source, PL_THREAD_CLASS_NORMAL))
        rc = QM_ERR_SYSTEM;
    // No thread is running on this path, so the record can be deleted directly.
    if (rc != QM_ERR_OK) {
        UT_MSGQ_Delete(source->commands);
        UT_FileCache_Delete(source->cache);
        delete source;
        return rc;
    }
    *outHandle = source;
    return QM_ERR_OK;
}

uint32_t SL_FilePlay(void* handle) { return PostToFileSource(handle, SL_MSG_PLAY); }
uint32_t SL_FilePause(void* handle) { return PostToFileSource(handle, SL_MSG_PAUSE); }
uint32_t SL_FileStop(void* handle) { return PostToFileSource(handle, SL_MSG_STOP); }
uint32_t SL_FileSeek(void* handle, uint64_t target) { return PostToFileSource(handle, SL_MSG_SEEK, target); }
uint32_t SL_FileClose(void* handle) { return PostToFileSource(handle, SL_MSG_CLOSE); }

uint32_t SL_FileDelete(void* handle)
{
    auto* source = static_cast<SL_FILE_SOURCE*>(handle);
    if (!source) return QM_ERR_INVALID_ARG;
    // The thread works with the queue, the cache and the record, so it comes first and the record
    // last. The close command is what makes its loop return, so SL_FileClose belongs before this
    // call.
    PL_ThreadClose(source->thread);
    UT_MSGQ_Delete(source->commands);
    UT_FileCache_Delete(source->cache);
    delete source;
    return QM_ERR_OK;
}
