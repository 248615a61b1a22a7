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

struct SL_AVI : SL_FILE_SOURCE {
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
        SL_AnswerEngine(source, SL_MSG_CLOSED);
        return false;
    case SL_MSG_PLAY:
        SL_AnswerEngine(source, SL_MSG_PLAYING);
        r->blocking = false;
        source->state = STATE_READING;
        break;
    case SL_MSG_PAUSE:
        source->state = STATE_PAUSED;
        r->blocking = true;
        SL_AnswerEngine(source, SL_MSG_PAUSED);
        break;
    case SL_MSG_STOP: {
        // Back to the first chunk; a file without an index rewinds too.
        uint64_t found = 0;
        if (SeekTo(source, r, 0, &found) != QM_ERR_OK) Rewind(source, r);
        SL_ResetPreDecode(source->url);
        SL_AnswerEngine(source, SL_MSG_STOPPED, QM_ERR_OK);
        r->blocking = true;
        source->state = STATE_STOPPED;
        break;
    }
    case SL_MSG_SEEK: {
        uint64_t found = 0;
        const uint32_t rc = SeekTo(source, r, UT_MSG_GetTime(&msg), &found);
        SL_AnswerEngine(source, SL_MSG_SEEK_DONE, rc, found);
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
    SL_AnswerEngine(source, SL_MSG_OPENED, rc);
    for (;;) {
        UT_MSG msg{};
        bool have = false;
        if (!SL_NextCommand(source, r.blocking, &msg, &have)) {
            std::vector<uint8_t>().swap(r.work);
            return 0;
        }
        if (have && !HandleCommand(source, &r, msg)) return 0;
        if (rc == QM_ERR_OK && source->state == STATE_READING) ReadStep(source, &r);
    }
}

}  // namespace

const SL_TYPED_SOURCE SL_AVI_TYPED = {
    SL_TYPE_AVI,
    [](void** out, const SL_OPEN_ARGS& args) {
        return SL_StartFileSource(new (std::nothrow) SL_AVI, args, SL_AVI_ThreadFunc, out);
    },
    SL_FilePlay,
    SL_FilePause,
    SL_FileStop,
    SL_FileSeek,
    SL_FileClose,
    SL_FileDelete,
};
