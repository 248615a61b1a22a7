#include "SL_QVR.h"

#include <algorithm>
#include <cstring>

#include "IL.h"
#include "QVR_Play.h"
#include "QVR_Reader.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"
#include "UT_LOG.h"
#include "bytes_be.h"

namespace {

constexpr uint32_t kMaxPayload = 1000000;
constexpr uint32_t kStartCodeBytes = 4;

enum { VIDEO = SL_VIDEO, AUDIO = SL_AUDIO };

struct ReaderState {
    uint64_t position = 0;
    uint64_t dataLimit = 0;  // records reaching this end the data
    QVR_RECORD_HEADER header;
    int64_t ownTime = 0;    // of the record read, as the file has it
    uint64_t lastTime = 0;  // play time of the last record delivered, or where reading starts
    QVR_OWN_CLOCK clock;    // own times of the records delivered
    bool pending = false;
    bool ended[2] = {false, false};
    QVR_PLAYED played;      // the fed streams' ids and the records they take
    uint16_t maskType = 0, maskCount = 0;
    uint32_t maskBlock[4] = {0, 0, 0, 0};
};

}  // namespace

struct SL_QVR final : SL_FILE_SOURCE {
    // Reader thread only.
    QVR_PARSE_RESULT parse;
    uint64_t order[2] = {0, 0};
    ReaderState r;
    QVR_PLAY_INDEX keyFrames;

    uint32_t OpenFile() override;
    void CloseFile() override;
    uint32_t Rewind() override;
    uint32_t SeekTo(uint64_t target, uint64_t* found) override;
    bool ReadStep() override;
};

namespace {

// Describes the streams in the URL; of each type the last decodable stream
// is the one fed.
uint32_t PublishStreams(SL_QVR* source, ReaderState* r)
{
    QVRMME_URL_INFO described{};
    const uint32_t rc = static_cast<uint32_t>(QVR_GetURLInfo(&source->parse, &described));
    uint16_t* streamOf = r->played.streamOf;
    SL_PublishStreams(source->engine, source->url, described, true, &streamOf[VIDEO], &streamOf[AUDIO]);
    return rc;
}

// Reading starts again at the record at offset, the records before it
// having given those own times.
void StartAt(ReaderState* r, uint64_t offset, const QVR_OWN_CLOCK& clock)
{
    r->position = offset;
    r->clock = clock;
    r->pending = false;
    r->ended[VIDEO] = r->played.streamOf[VIDEO] == 0;
    r->ended[AUDIO] = r->played.streamOf[AUDIO] == 0;
}

bool Drained(SL_QVR* source, const ReaderState* r, int kind)
{
    return IL_IsStreamDrained(source->url, r->played.streamOf[kind]);
}

void EndData(SL_QVR* source, ReaderState* r)
{
    if (!SL_EndStreams(source->url, r->played.streamOf, r->ended, source->order, r->lastTime))
        PL_WaitForWork(PL_WAIT_BOUND_MS);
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

// Reads the next record header; false when the data is over.
bool ReadHeader(SL_QVR* source, ReaderState* r, QVR_INPUT* input)
{
    if (QVR_ReadRecordHeader(input, r->position, &r->header) != QM_ERR_OK) return false;
    const QVR_RECORD_HEADER& h = r->header;
    // A header that does not lie inside its record gives no way forward.
    if (h.headerSize < QVR_RECORD_HEADER_SIZE || h.headerSize > h.recordSize) return false;
    r->ownTime = r->clock.Own(r->played.KindOf(h.streamId), h.timeStamp, source->parse.startTime);
    if (h.headerSize != QVR_RECORD_HEADER_SIZE) ReadExtension(r, input);
    return true;
}

// Skips records no queue takes: foreign ids, ended streams, empty or
// oversized payloads, and payloads larger than the stream's whole buffer.
bool ShouldSkip(SL_QVR* source, ReaderState* r, uint32_t payload)
{
    const uint16_t id = r->header.streamId;
    if ((id != 1 && id != 2) || payload >= kMaxPayload) {
        UT_LOG_Printf(source->engine->log, "error data");
        return true;
    }
    const int kind = r->played.KindOf(id);
    if (kind < 0 || r->ended[kind]) return true;
    if (!Drained(source, r, kind)) {
        r->ended[kind] = true;
        return true;
    }
    return !r->played.Delivers(kind, payload);
}

void DeliverPending(SL_QVR* source, ReaderState* r, QVR_INPUT* input)
{
    const uint32_t payload = r->header.recordSize - r->header.headerSize;
    const int kind = r->played.KindOf(r->header.streamId);
    UT_BUFFER* buffer = SL_PreDecode(source->url, kind).load();
    const uint32_t lead = kind == VIDEO ? kStartCodeBytes : 0;
    UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(buffer, payload + lead);
    if (!node) {
        r->pending = true;
        PL_WaitForWork(PL_WAIT_BOUND_MS);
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
        r->clock.Delivered(kind, r->ownTime, r->header.timeStamp);
        r->lastTime = UT_TIMELINE_Map(&source->timeline, kind, r->ownTime);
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

}  // namespace

uint32_t SL_QVR::OpenFile()
{
    QVR_CACHE_INPUT input(cache);
    uint32_t rc = static_cast<uint32_t>(QVR_Open(&input, &parse, 1));
    if (rc == QM_ERR_OK) rc = PublishStreams(this, &r);
    if (rc != QM_ERR_OK) return rc;

    uint32_t bitrate[2];
    const uint16_t* streamOf = r.played.streamOf;
    SL_FedBitrates(url, streamOf, bitrate);
    const uint64_t fileSize = input.Size();
    const uint64_t duration = url->info.duration;
    const uint32_t poolBytes[2] = {SL_QueueBytes(bitrate[VIDEO], 3, 1.4, fileSize, duration, 102400, 1024000),
                                   SL_QueueBytes(bitrate[AUDIO], 3, 0.6, fileSize, duration, 0, 204800)};
    rc = SL_CreatePreDecode(url, streamOf, poolBytes);
    if (rc != QM_ERR_OK) return rc;
    // Oversized payloads, and those larger than the stream's whole queue, are skipped.
    for (int kind : {VIDEO, AUDIO}) {
        const uint32_t lead = kind == VIDEO ? kStartCodeBytes : 0;
        const uint32_t room = poolBytes[kind] > UT_POOL_HEADER_BYTES + lead ? poolBytes[kind] - UT_POOL_HEADER_BYTES - lead : 0;
        r.played.largest[kind] = std::min(kMaxPayload - 1, room);
    }
    StartAt(&r, parse.data.offset, QVR_OWN_CLOCK{});
    r.lastTime = parse.startTime;
    r.dataLimit = QVR_DataLimit(parse);
    SL_PLAY_SPAN span;
    QVR_LearnPlay(&input, parse, r.played, &keyFrames, &span);
    SL_SetDuration(engine, url, span.Duration(parse.startTime, url->info.duration));
    return QM_ERR_OK;
}

void SL_QVR::CloseFile()
{
    SL_ReleaseStreams(engine, url);
    QVR_Close(&parse);
}

// Back to the first key frame; without one, to the first record.
uint32_t SL_QVR::Rewind()
{
    uint64_t found = 0;
    const uint32_t rc = SeekTo(0, &found);
    if (rc != QM_ERR_OK) {
        StartAt(&r, parse.data.offset, QVR_OWN_CLOCK{});
        r.lastTime = parse.startTime;
        UT_TIMELINE_Reset(&timeline);
    }
    return rc;
}

// To the key frame at or before the play time target, with the own times
// and the timeline the play had there; 7 when the index lists none.
uint32_t SL_QVR::SeekTo(uint64_t target, uint64_t* found)
{
    const QVR_PLAY_INDEX::Entry* key = keyFrames.Find(target);
    if (!key) return QM_ERR_NOT_SUPPORTED;
    StartAt(&r, key->cursor.offset, key->cursor.clock);
    timeline = key->timeline;
    r.lastTime = key->playTime;
    *found = key->playTime;
    return QM_ERR_OK;
}

bool SL_QVR::ReadStep()
{
    QVR_CACHE_INPUT input(cache);
    if (!r.pending) {
        if (r.position >= r.dataLimit || !ReadHeader(this, &r, &input)) {
            EndData(this, &r);
        } else {
            const uint32_t payload = r.header.recordSize - r.header.headerSize;
            if (ShouldSkip(this, &r, payload)) {
                r.position += r.header.recordSize;
            } else {
                r.pending = true;
            }
        }
    }
    if (r.pending) DeliverPending(this, &r, &input);
    return r.ended[VIDEO] && r.ended[AUDIO];
}

const SL_TYPED_SOURCE SL_QVR_TYPED = SL_FileTypedSource<SL_QVR>(SL_TYPE_QVR);
