#include "SL_AVI.h"

#include <algorithm>
#include <new>
#include <vector>

#include "AVI_Reader.h"
#include "IL.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"
#include "bytes_be.h"

namespace {

constexpr uint32_t kVideoNodes = 50;
constexpr uint32_t kAudioNodes = 150;
constexpr uint32_t kSmallestRequest = 32;
constexpr uint32_t kRetryMs = 10;

enum : uint32_t { STATE_NOT_OPEN = 0, STATE_OPENED = 1, STATE_READING = 2, STATE_STOPPED = 3, STATE_PAUSED = 4 };
enum { VIDEO = SL_VIDEO, AUDIO = SL_AUDIO };

struct SL_AVI {
    UT_FileCache* cache = nullptr;
    PL_HTHREAD thread = nullptr;
    QVRMME_CTX* engine = nullptr;
    IL_URL_CTX* url = nullptr;
    UT_MSGQ* answers = nullptr;
    UT_MSGQ* commands = nullptr;
    uint16_t handle = 0;

    // Reader thread only.
    uint32_t state = STATE_NOT_OPEN;
    AVI_PARSE_RESULT parse;
    uint64_t order[2] = {0, 0};
    uint32_t poolBytes[2] = {0, 0};
};

struct ReaderState {
    uint64_t position = 0;
    uint64_t dataLimit = 0;  // chunks reaching this end the data (idx1 or the file's end)
    uint32_t chunkSize = 0;
    uint32_t pad = 0;
    int chunkKind = -1;
    bool pending = false;
    bool ended[2] = {false, false};
    bool blocking = true;
    uint16_t streamOf[2] = {0, 0};  // fed video and audio stream ids, 0 when none
    uint32_t counter[2] = {0, 0};   // video frames and audio chunks met so far
    uint64_t lastTime = 0;
    std::vector<uint8_t> work;  // one video chunk with its parameter sets
};

void Answer(SL_AVI* source, uint32_t id, uint32_t p0 = 0, uint64_t time = 0)
{
    IL_Post(source->answers, source->handle, 0, id, p0, 0, time);
}

std::atomic<UT_BUFFER*>& PreDecode(SL_AVI* source, int kind)
{
    return SL_PreDecode(source->url, kind);
}

const AVI_STREAM& StreamRecord(const SL_AVI* source, const ReaderState* r, int kind)
{
    return source->parse.stream[r->streamOf[kind] - 1];  // stream ids count the records from 1
}

uint32_t PublishStreams(SL_AVI* source, ReaderState* r, QVR_INPUT* input)
{
    QVRMME_URL_INFO described{};
    const uint32_t rc = uint32_t(AVI_GetURLInfo(input, &source->parse, &described));
    SL_PublishStreams(source->engine, source->url, described, false, &r->streamOf[VIDEO], &r->streamOf[AUDIO]);
    return rc;
}

void ClearEnded(ReaderState* r)
{
    r->pending = false;
    r->ended[VIDEO] = r->streamOf[VIDEO] == 0;
    r->ended[AUDIO] = r->streamOf[AUDIO] == 0;
}

void Rewind(SL_AVI* source, ReaderState* r)
{
    r->position = source->parse.movi.offset + 4;
    r->counter[VIDEO] = r->counter[AUDIO] = 0;
    ClearEnded(r);
}

uint32_t OpenFile(SL_AVI* source, ReaderState* r)
{
    QVR_CACHE_INPUT input(source->cache);
    uint32_t rc = uint32_t(AVI_Open(&input, &source->parse));
    if (rc == QM_ERR_OK) rc = PublishStreams(source, r, &input);
    if (rc != QM_ERR_OK) return rc;
    uint32_t bitrate[2] = {0, 0};
    for (int kind : {VIDEO, AUDIO})
        if (const QVRMME_STREAM_INFO* stream = IL_FindStream(source->url, r->streamOf[kind]))
            bitrate[kind] = stream->bitrate;
    // This file gives no duration: without a bit rate the queues get fixed sizes.
    source->poolBytes[VIDEO] = SL_QueueBytes(bitrate[VIDEO], 3, 0, input.Size(), 0, 102400, 1024000);
    source->poolBytes[AUDIO] = SL_QueueBytes(bitrate[AUDIO], 3, 0, input.Size(), 0, 0, 204800);
    const uint32_t nodes[2] = {kVideoNodes, kAudioNodes};
    for (int kind : {AUDIO, VIDEO}) {
        if (!r->streamOf[kind]) continue;
        UT_BUFFER* buffer = nullptr;
        rc = UT_BUFFER_Create(&buffer, nodes[kind], source->poolBytes[kind], kSmallestRequest, UT_BUFFER_OrderBefore);
        if (rc != QM_ERR_OK) return rc;
        PreDecode(source, kind) = buffer;
    }
    const QVR_LOCATION& idx1 = source->parse.idx1;
    r->dataLimit = idx1.size && idx1.offset > source->parse.movi.offset ? idx1.offset : input.Size();
    Rewind(source, r);
    source->state = STATE_OPENED;
    return QM_ERR_OK;
}

void CloseFile(SL_AVI* source, ReaderState* r)
{
    SL_ReleaseStreams(source->engine, source->url);
    AVI_Close(&source->parse);
    std::vector<uint8_t>().swap(r->work);
    source->state = STATE_NOT_OPEN;
}

bool Drained(SL_AVI* source, const ReaderState* r, int kind)
{
    return IL_IsStreamDrained(source->url, r->streamOf[kind]);
}

void EndData(SL_AVI* source, ReaderState* r)
{
    if (!SL_EndStreams(source->url, r->streamOf, r->ended, source->order, r->lastTime)) PL_ThreadSleep(kRetryMs);
}

// The fed stream a chunk belongs to: "NNdc" of the video stream record,
// "NNwb" of the audio one; -1 for any other chunk.
int KindOfChunk(const ReaderState* r, uint32_t fourcc)
{
    const int number = AVI_StreamNumber(fourcc);
    const char second[2] = {char((fourcc >> 8) & 0xFF), char(fourcc & 0xFF)};
    if (second[0] == 'd' && second[1] == 'c' && r->streamOf[VIDEO] && number == r->streamOf[VIDEO] - 1) return VIDEO;
    if (second[0] == 'w' && second[1] == 'b' && r->streamOf[AUDIO] && number == r->streamOf[AUDIO] - 1) return AUDIO;
    return -1;
}

// Reads the next chunk header; false when the data is over.
bool ReadChunkHeader(ReaderState* r, QVR_INPUT* input)
{
    uint8_t head[8];
    if (r->position + 8 > r->dataLimit || input->ReadAt(r->position, head, 8) != QM_ERR_OK) return false;
    r->chunkSize = GetUINT32LE(head + 4);
    r->pad = r->chunkSize & 1;
    r->chunkKind = KindOfChunk(r, GetUINT32(head));
    r->position += 8;
    return r->position + r->chunkSize <= r->dataLimit;
}

// A chunk no queue takes is stepped over; an empty one only counts.
bool ShouldSkip(SL_AVI* source, ReaderState* r)
{
    const int kind = r->chunkKind;
    if (kind < 0 || r->ended[kind]) return true;
    if (!Drained(source, r, kind)) {
        r->ended[kind] = true;
        return true;
    }
    if (r->chunkSize == 0 || r->chunkSize + UT_POOL_HEADER_BYTES > source->poolBytes[kind]) {
        ++r->counter[kind];
        ++source->order[kind];
        return true;
    }
    return false;
}

// Reads the chunk's data into the node (video: the slices only); false
// when the read fails or a video chunk holds no slice.
bool FillNode(ReaderState* r, QVR_INPUT* input, UT_BUFFER_NODE* node, bool* readFailed)
{
    if (r->chunkKind == AUDIO) {
        *readFailed = input->ReadAt(r->position, node->pData, r->chunkSize) != QM_ERR_OK;
        return !*readFailed;
    }
    try {
        if (r->work.size() < r->chunkSize) r->work.resize(r->chunkSize);
    } catch (const std::bad_alloc&) {
        *readFailed = true;
        return false;
    }
    *readFailed = input->ReadAt(r->position, r->work.data(), r->chunkSize) != QM_ERR_OK;
    return !*readFailed && RemoveVideoHeaderData(r->work.data(), r->chunkSize, node) == QM_ERR_OK;
}

void DeliverPending(SL_AVI* source, ReaderState* r, QVR_INPUT* input)
{
    const int kind = r->chunkKind;
    UT_BUFFER* buffer = PreDecode(source, kind).load();
    UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(buffer, r->chunkSize);
    if (!node) {
        PL_ThreadSleep(kRetryMs);
        return;
    }
    r->pending = false;
    const AVI_STREAM& s = StreamRecord(source, r, kind);
    const uint64_t time = AVI_ChunkTime(s.scale, s.rate, r->counter[kind]++, source->parse.startTime);
    bool readFailed = false;
    const bool filled = FillNode(r, input, node, &readFailed);
    if (!filled && !readFailed) {  // a video chunk without a slice is dropped
        UT_BUFFER_InsertFreeNode(buffer, node);
        r->position += r->chunkSize + r->pad;
        return;
    }
    if (readFailed) {
        node->size = 1;
        node->flags = UT_NODE_NO_DATA;
        r->ended[kind] = true;
    } else {
        r->position += r->chunkSize + r->pad;
        r->lastTime = time;
        if (r->position >= r->dataLimit) {
            node->flags = UT_NODE_LAST;
            r->ended[kind] = true;
        }
    }
    node->timestamp = r->lastTime;
    node->headerOffset = 0;
    node->order = ++source->order[kind];
    UT_BUFFER_InsertAllocNode(buffer, node, 0);
    if (node->flags == UT_NODE_LAST) EndData(source, r);
}

void ReadStep(SL_AVI* source, ReaderState* r)
{
    QVR_CACHE_INPUT input(source->cache);
    if (!r->pending) {
        if (!ReadChunkHeader(r, &input)) {
            EndData(source, r);
        } else if (ShouldSkip(source, r)) {
            r->position += r->chunkSize + r->pad;
        } else {
            r->pending = true;
        }
    }
    if (r->pending) DeliverPending(source, r, &input);
    if (r->ended[VIDEO] && r->ended[AUDIO]) {
        r->blocking = true;
        source->state = STATE_PAUSED;
    }
}

// Moves the read position to the key frame at or before target.
uint32_t SeekTo(SL_AVI* source, ReaderState* r, uint64_t target, uint64_t* found)
{
    AVI_SEEK_REQUEST request;
    request.target = target;
    const uint32_t rc = uint32_t(AVI_Seek(&source->parse, &request));
    if (rc != QM_ERR_OK) return rc;
    r->position = request.foundPosition;
    r->counter[VIDEO] = request.frame;
    r->counter[AUDIO] = request.audioChunks;
    *found = request.foundTime;
    ClearEnded(r);
    return QM_ERR_OK;
}

// Handles one command; false when the thread ends.
bool HandleCommand(SL_AVI* source, ReaderState* r, const UT_MSG& msg)
{
    switch (msg.id) {
    case SL_MSG_CLOSE:
        CloseFile(source, r);
        Answer(source, SL_MSG_CLOSED);
        return false;
    case SL_MSG_PLAY:
        Answer(source, SL_MSG_PLAYING);
        r->blocking = false;
        source->state = STATE_READING;
        break;
    case SL_MSG_PAUSE:
        source->state = STATE_PAUSED;
        r->blocking = true;
        Answer(source, SL_MSG_PAUSED);
        break;
    case SL_MSG_STOP: {
        // Back to the first chunk; a file without an index rewinds too.
        uint64_t found = 0;
        if (SeekTo(source, r, 0, &found) != QM_ERR_OK) Rewind(source, r);
        SL_ResetPreDecode(source->url);
        Answer(source, SL_MSG_STOPPED, QM_ERR_OK);
        r->blocking = true;
        source->state = STATE_STOPPED;
        break;
    }
    case SL_MSG_SEEK: {
        uint64_t found = 0;
        const uint32_t rc = SeekTo(source, r, UT_MSG_GetTime(&msg), &found);
        Answer(source, SL_MSG_SEEK_DONE, rc, found);
        break;
    }
    default: break;
    }
    return true;
}

uint32_t SL_AVI_ThreadFunc(void* context)
{
    auto* source = static_cast<SL_AVI*>(context);
    ReaderState r;
    const uint32_t rc = OpenFile(source, &r);
    Answer(source, SL_MSG_OPENED, rc);
    for (;;) {
        UT_MSG msg{};
        bool have = false;
        const uint32_t readRc = SL_NextCommand(source->commands, r.blocking, &msg, &have);
        if (readRc != QM_ERR_OK) {
            std::vector<uint8_t>().swap(r.work);
            Answer(source, SL_MSG_ERROR, readRc);
            return 0;
        }
        if (have && !HandleCommand(source, &r, msg)) return 0;
        if (rc == QM_ERR_OK && source->state == STATE_READING) ReadStep(source, &r);
    }
}

uint32_t PostCommand(SL_AVI* source, uint32_t id, uint64_t time = 0)
{
    if (!source) return QM_ERR_INVALID_ARG;
    return IL_Post(source->commands, source->handle, 0, id, 0, 0, time);
}

uint32_t SL_AVI_Open(void** out, const SL_OPEN_ARGS& a)
{
    if (!out || !a.engine || !a.url || !a.answers || !a.cache) {
        UT_FileCache_Delete(a.cache);
        return QM_ERR_INVALID_ARG;
    }
    auto* source = new (std::nothrow) SL_AVI;
    if (!source) {
        UT_FileCache_Delete(a.cache);
        return QM_ERR_NO_MEMORY;
    }
    source->cache = a.cache;
    source->engine = a.engine;
    source->url = a.url;
    source->answers = a.answers;
    source->handle = a.url->info.handle;
    uint32_t rc = UT_MSGQ_Create(&source->commands);
    if (rc == QM_ERR_OK && !PL_ThreadCreate(&source->thread, SL_AVI_ThreadFunc, source, PL_THREAD_CLASS_NORMAL))
        rc = QM_ERR_SYSTEM;
    if (rc != QM_ERR_OK) {
        UT_MSGQ_Delete(source->commands);
        UT_FileCache_Delete(source->cache);
        delete source;
        return rc;
    }
    *out = source;
    return QM_ERR_OK;
}

uint32_t SL_AVI_Delete(void* handle)
{
    auto* source = static_cast<SL_AVI*>(handle);
    if (!source) return QM_ERR_INVALID_ARG;
    PL_ThreadClose(source->thread);
    UT_MSGQ_Delete(source->commands);
    UT_FileCache_Delete(source->cache);
    delete source;
    return QM_ERR_OK;
}

SL_AVI* Source(void* handle)
{
    return static_cast<SL_AVI*>(handle);
}

}  // namespace

const SL_TYPED_SOURCE SL_AVI_TYPED = {
    SL_TYPE_AVI,
    SL_AVI_Open,
    [](void* h) { return PostCommand(Source(h), SL_MSG_PLAY); },
    [](void* h) { return PostCommand(Source(h), SL_MSG_PAUSE); },
    [](void* h) { return PostCommand(Source(h), SL_MSG_STOP); },
    [](void* h, uint64_t target) { return PostCommand(Source(h), SL_MSG_SEEK, target); },
    [](void* h) { return PostCommand(Source(h), SL_MSG_CLOSE); },
    SL_AVI_Delete,
};
