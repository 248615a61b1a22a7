#include "SL_QVR.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "IL.h"
#include "QVR_Reader.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"
#include "bytes_be.h"

namespace {

constexpr uint32_t kMaxPayload = 1000000;
constexpr uint32_t kStartCodeBytes = 4;
constexpr uint32_t kVideoNodes = 50;
constexpr uint32_t kAudioNodes = 150;
constexpr uint32_t kSmallestRequest = 32;
constexpr uint32_t kRetryMs = 10;

enum : uint32_t { STATE_NOT_OPEN = 0, STATE_OPENED = 1, STATE_READING = 2, STATE_STOPPED = 3, STATE_PAUSED = 4 };

}  // namespace

struct SL_QVR : SL_FILE_SOURCE {
    // Reader thread only.
    uint32_t state = STATE_NOT_OPEN;
    QVR_PARSE_RESULT parse;
    uint64_t order[2] = {0, 0};
    uint32_t poolBytes[2] = {0, 0};
};

namespace {

enum { VIDEO = 0, AUDIO = 1 };

struct ReaderState {
    uint64_t position = 0;
    uint64_t dataLimit = 0;  // records reaching this end the data
    QVR_RECORD_HEADER header;
    uint64_t sampleTime = 0;
    uint64_t lastTime = 0;
    bool pending = false;
    bool ended[2] = {false, false};
    bool blocking = true;
    uint16_t streamOf[2] = {0, 0};  // video and audio stream ids, 0 when absent
    uint16_t maskType = 0, maskCount = 0;
    uint32_t maskBlock[4] = {0, 0, 0, 0};
};

std::atomic<UT_BUFFER*>& PreDecode(SL_QVR* source, int kind)
{
    return kind == VIDEO ? source->url->pVideoPreDecode : source->url->pAudioPreDecode;
}

// Describes the streams in the URL; of each type the last decodable stream
// is the one fed.
uint32_t PublishStreams(SL_QVR* source, ReaderState* r)
{
    QVRMME_URL_INFO described{};
    const uint32_t rc = static_cast<uint32_t>(QVR_GetURLInfo(&source->parse, &described));
    SL_PublishStreams(source->engine, source->url, described, true, &r->streamOf[VIDEO], &r->streamOf[AUDIO]);
    return rc;
}

uint32_t OpenFile(SL_QVR* source, ReaderState* r)
{
    QVR_CACHE_INPUT input(source->cache);
    uint32_t rc = static_cast<uint32_t>(QVR_Open(&input, &source->parse, 1));
    if (rc == QM_ERR_OK) rc = PublishStreams(source, r);
    if (rc != QM_ERR_OK) return rc;

    uint32_t bitrate[2] = {0, 0};
    for (int kind : {VIDEO, AUDIO})
        if (const QVRMME_STREAM_INFO* stream = IL_FindStream(source->url, r->streamOf[kind]))
            bitrate[kind] = stream->bitrate;
    const uint64_t fileSize = input.Size();
    const uint64_t duration = source->url->info.duration;
    source->poolBytes[VIDEO] = SL_QueueBytes(bitrate[VIDEO], 3, 1.4, fileSize, duration, 102400, 1024000);
    source->poolBytes[AUDIO] = SL_QueueBytes(bitrate[AUDIO], 3, 0.6, fileSize, duration, 0, 204800);
    const uint32_t nodes[2] = {kVideoNodes, kAudioNodes};
    for (int kind : {AUDIO, VIDEO}) {
        if (!r->streamOf[kind]) continue;
        UT_BUFFER* buffer = nullptr;
        rc = UT_BUFFER_Create(&buffer, nodes[kind], source->poolBytes[kind], kSmallestRequest, UT_BUFFER_OrderBefore);
        if (rc != QM_ERR_OK) return rc;
        PreDecode(source, kind) = buffer;
    }
    r->ended[VIDEO] = r->streamOf[VIDEO] == 0;
    r->ended[AUDIO] = r->streamOf[AUDIO] == 0;
    r->position = source->parse.data.offset;
    const QVR_LOCATION& indx = source->parse.indx;
    const QVR_LOCATION& data = source->parse.data;
    r->dataLimit = indx.offset > data.offset ? indx.offset - 8 : data.offset + (data.size - 8);
    source->state = STATE_OPENED;
    return QM_ERR_OK;
}

void CloseFile(SL_QVR* source)
{
    SL_FreeStreams(source->engine, source->url);
    QVR_Close(&source->parse);
    for (int kind : {VIDEO, AUDIO}) {
        UT_BUFFER* buffer = PreDecode(source, kind).exchange(nullptr);
        if (buffer) UT_BUFFER_Delete(buffer);
    }
    source->state = STATE_NOT_OPEN;
}

void ClearEnded(ReaderState* r)
{
    r->pending = false;
    r->ended[VIDEO] = r->streamOf[VIDEO] == 0;
    r->ended[AUDIO] = r->streamOf[AUDIO] == 0;
}

void ResetBuffers(SL_QVR* source)
{
    for (int kind : {VIDEO, AUDIO})
        if (UT_BUFFER* buffer = PreDecode(source, kind).load()) UT_BUFFER_Reset(buffer);
}

bool Drained(SL_QVR* source, const ReaderState* r, int kind)
{
    return IL_IsStreamDrained(source->url, r->streamOf[kind]);
}

// Appends the stream's end node (no data); false when no node is free yet.
// A stream nobody drains simply ends.
bool SendEndNode(SL_QVR* source, ReaderState* r, int kind)
{
    if (!Drained(source, r, kind)) {
        r->ended[kind] = true;
        return true;
    }
    UT_BUFFER* buffer = PreDecode(source, kind).load();
    UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(buffer, 1);
    if (!node) return false;
    node->flags = UT_NODE_NO_DATA;
    node->timestamp = r->lastTime;
    node->order = ++source->order[kind];
    UT_BUFFER_InsertAllocNode(buffer, node, 0);
    r->ended[kind] = true;
    return true;
}

void EndData(SL_QVR* source, ReaderState* r)
{
    for (int kind : {VIDEO, AUDIO})
        if (!r->ended[kind] && !SendEndNode(source, r, kind)) {
            PL_ThreadSleep(kRetryMs);
            return;
        }
}

void ReadExtension(ReaderState* r, QVR_INPUT* input)
{
    uint8_t head[4];
    if (input->ReadAt(r->position + QVR_RECORD_HEADER_SIZE, head, 4) != QM_ERR_OK) return;
    const uint32_t size = GetUINT16(head);
    if (size < 4 || size - 4 > 20) return;
    uint8_t body[20] = {};
    if (input->ReadAt(r->position + QVR_RECORD_HEADER_SIZE + 4, body, size - 4) != QM_ERR_OK) return;
    r->maskType = GetUINT16(body);
    r->maskCount = GetUINT16(body + 2);
    for (int i = 0; i < 4; ++i) r->maskBlock[i] = GetUINT32(body + 4 + 4 * i);
}

int KindOf(const ReaderState* r, uint16_t streamId)
{
    if (streamId == r->streamOf[VIDEO]) return VIDEO;
    if (streamId == r->streamOf[AUDIO]) return AUDIO;
    return -1;
}

// Reads the next record header; false when the data is over.
bool ReadHeader(SL_QVR* source, ReaderState* r, QVR_INPUT* input)
{
    if (QVR_ReadRecordHeader(input, r->position, &r->header) != QM_ERR_OK) return false;
    const QVR_RECORD_HEADER& h = r->header;
    // A header that does not lie inside its record gives no way forward.
    if (h.headerSize < QVR_RECORD_HEADER_SIZE || h.headerSize > h.recordSize) return false;
    r->sampleTime = source->parse.startTime + h.timeStamp;
    if (h.headerSize != QVR_RECORD_HEADER_SIZE) ReadExtension(r, input);
    return true;
}

// Skips records no queue takes: foreign ids, ended streams, empty or
// oversized payloads, and payloads larger than the stream's whole buffer.
bool ShouldSkip(SL_QVR* source, ReaderState* r, uint32_t payload)
{
    const uint16_t id = r->header.streamId;
    if ((id != 1 && id != 2) || payload >= kMaxPayload) {
        std::fputs("error data\n", stderr);
        return true;
    }
    const int kind = KindOf(r, id);
    if (kind < 0 || r->ended[kind] || payload == 0) return true;
    if (!Drained(source, r, kind)) {
        r->ended[kind] = true;
        return true;
    }
    const uint32_t need = payload + (kind == VIDEO ? kStartCodeBytes : 0);
    return need + UT_POOL_HEADER_BYTES > source->poolBytes[kind];
}

void DeliverPending(SL_QVR* source, ReaderState* r, QVR_INPUT* input)
{
    const uint32_t payload = r->header.recordSize - r->header.headerSize;
    const int kind = KindOf(r, r->header.streamId);
    UT_BUFFER* buffer = PreDecode(source, kind).load();
    const uint32_t lead = kind == VIDEO ? kStartCodeBytes : 0;
    UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(buffer, payload + lead);
    if (!node) {
        r->pending = true;
        PL_ThreadSleep(kRetryMs);
        return;
    }
    r->pending = false;
    const uint64_t payloadAt = r->position + r->header.headerSize;
    if (input->ReadAt(payloadAt, node->pData + lead, payload) != QM_ERR_OK) {
        node->size = 1;
        node->flags = UT_NODE_NO_DATA;
        r->ended[kind] = true;
    } else {
        if (lead) std::memcpy(node->pData, "\0\0\0\1", kStartCodeBytes);
        r->position = payloadAt + payload;
        r->lastTime = r->sampleTime;
        if (r->position >= r->dataLimit) {
            node->flags = UT_NODE_LAST;
            r->ended[kind] = true;
        }
    }
    node->timestamp = r->lastTime;
    node->headerOffset = 0;
    node->order = ++source->order[kind];
    if (kind == VIDEO) {
        node->maskType = r->maskType;
        node->maskCount = r->maskCount;
        std::memcpy(node->maskBlock, r->maskBlock, sizeof node->maskBlock);
    }
    UT_BUFFER_InsertAllocNode(buffer, node, 0);
    // The other stream ends with the data too: it gets its own end node so
    // that every stream reports its end.
    if (node->flags == UT_NODE_LAST) EndData(source, r);
}

void ReadStep(SL_QVR* source, ReaderState* r)
{
    QVR_CACHE_INPUT input(source->cache);
    if (!r->pending) {
        if (r->position >= r->dataLimit || !ReadHeader(source, r, &input)) {
            EndData(source, r);
        } else {
            const uint32_t payload = r->header.recordSize - r->header.headerSize;
            if (ShouldSkip(source, r, payload)) {
                r->position += r->header.recordSize;
            } else {
                r->pending = true;
            }
        }
    }
    if (r->pending) DeliverPending(source, r, &input);
    if (r->ended[VIDEO] && r->ended[AUDIO]) {
        r->blocking = true;
        source->state = STATE_PAUSED;
    }
}

// Moves the read position to the key frame at or before target.
uint32_t SeekTo(SL_QVR* source, ReaderState* r, uint64_t target, uint64_t* found)
{
    QVR_SEEK_REQUEST request{target, 0, 0};
    const uint32_t rc = static_cast<uint32_t>(QVR_Seek(&source->parse, &request, source->parse.startTime));
    if (rc != QM_ERR_OK) return rc;
    r->position = request.foundOffset;
    *found = request.foundTime;
    ClearEnded(r);
    return QM_ERR_OK;
}

// Handles one command; false when the thread ends.
bool HandleCommand(SL_QVR* source, ReaderState* r, const UT_MSG& msg)
{
    switch (msg.id) {
    case SL_MSG_CLOSE:
        CloseFile(source);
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
        uint64_t found = 0;
        const uint32_t rc = SeekTo(source, r, 0, &found);
        if (rc != QM_ERR_OK) {
            ClearEnded(r);
            r->position = source->parse.data.offset;
        }
        ResetBuffers(source);
        SL_AnswerEngine(source, SL_MSG_STOPPED, rc);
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

uint32_t SL_QVR_ThreadFunc(void* context)
{
    auto* source = static_cast<SL_QVR*>(context);
    ReaderState r;
    const uint32_t rc = OpenFile(source, &r);
    SL_AnswerEngine(source, SL_MSG_OPENED, rc);
    for (;;) {
        UT_MSG msg{};
        bool have = false;
        if (!SL_NextCommand(source, r.blocking, &msg, &have)) return 0;
        if (have && !HandleCommand(source, &r, msg)) return 0;
        if (rc == QM_ERR_OK && source->state == STATE_READING) ReadStep(source, &r);
    }
}

}  // namespace

const SL_TYPED_SOURCE SL_QVR_TYPED = {
    SL_TYPE_QVR,
    [](void** out, const SL_OPEN_ARGS& args) {
        return SL_StartFileSource(new (std::nothrow) SL_QVR, args, SL_QVR_ThreadFunc, out);
    },
    SL_FilePlay,
    SL_FilePause,
    SL_FileStop,
    SL_FileSeek,
    SL_FileClose,
    SL_FileDelete,
};
