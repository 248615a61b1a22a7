#include "SL_AVI.h"

#include <algorithm>
#include <vector>

#include "AVI_Reader.h"
#include "IL.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"
#include "bytes_be.h"

namespace {

enum { VIDEO = SL_VIDEO, AUDIO = SL_AUDIO };

struct ReaderState {
    uint64_t position = 0;
    uint64_t dataLimit = 0;  // chunks reaching this end the data (idx1 or the file's end)
    uint32_t chunkSize = 0;
    uint32_t pad = 0;
    int chunkKind = -1;
    bool pending = false;
    bool ended[2] = {false, false};
    uint16_t streamOf[2] = {0, 0};  // fed video and audio stream ids, 0 when none
    uint32_t counter[2] = {0, 0};   // video frames and audio chunks met so far
    uint64_t lastTime = 0;
    std::vector<uint8_t> work;  // one video chunk with its parameter sets
};

struct SL_AVI final : SL_FILE_SOURCE {
    // Reader thread only.
    AVI_PARSE_RESULT parse;
    uint64_t order[2] = {0, 0};
    uint32_t poolBytes[2] = {0, 0};
    ReaderState r;

    uint32_t OpenFile() override;
    void CloseFile() override;
    uint32_t Rewind() override;
    uint32_t SeekTo(uint64_t target, uint64_t* found) override;
    bool ReadStep() override;
};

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

void ToFirstChunk(SL_AVI* source, ReaderState* r)
{
    r->position = source->parse.movi.offset + 4;
    r->counter[VIDEO] = r->counter[AUDIO] = 0;
    ClearEnded(r);
}

bool Drained(SL_AVI* source, const ReaderState* r, int kind)
{
    return IL_IsStreamDrained(source->url, r->streamOf[kind]);
}

void EndData(SL_AVI* source, ReaderState* r)
{
    if (!SL_EndStreams(source->url, r->streamOf, r->ended, source->order, r->lastTime)) PL_WaitForWork(PL_WAIT_BOUND_MS);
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

// Reads the chunk's data into the node (video: its parameter sets and
// slices); false when the read fails or a video chunk holds no slice.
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
    UT_BUFFER* buffer = SL_PreDecode(source->url, kind).load();
    // A video node may start with a start code one byte longer than the chunk's.
    UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(buffer, r->chunkSize + (kind == VIDEO ? 1 : 0));
    if (!node) {
        PL_WaitForWork(PL_WAIT_BOUND_MS);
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
        r->lastTime = UT_TIMELINE_Map(&source->timeline, kind, int64_t(time));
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

uint32_t SL_AVI::OpenFile()
{
    QVR_CACHE_INPUT input(cache);
    uint32_t rc = uint32_t(AVI_Open(&input, &parse));
    if (rc == QM_ERR_OK) rc = PublishStreams(this, &r, &input);
    if (rc != QM_ERR_OK) return rc;
    uint32_t bitrate[2];
    SL_FedBitrates(url, r.streamOf, bitrate);
    // This file gives no duration: without a bit rate the queues get fixed sizes.
    poolBytes[VIDEO] = SL_QueueBytes(bitrate[VIDEO], 3, 0, input.Size(), 0, 102400, 1024000);
    poolBytes[AUDIO] = SL_QueueBytes(bitrate[AUDIO], 3, 0, input.Size(), 0, 0, 204800);
    rc = SL_CreatePreDecode(url, r.streamOf, poolBytes);
    if (rc != QM_ERR_OK) return rc;
    const QVR_LOCATION& idx1 = parse.idx1;
    r.dataLimit = idx1.size && idx1.offset > parse.movi.offset ? idx1.offset : input.Size();
    ToFirstChunk(this, &r);
    return QM_ERR_OK;
}

void SL_AVI::CloseFile()
{
    SL_ReleaseStreams(engine, url);
    AVI_Close(&parse);
    std::vector<uint8_t>().swap(r.work);
}

// Back to the first chunk; a file without an index rewinds too.
uint32_t SL_AVI::Rewind()
{
    uint64_t found = 0;
    if (SeekTo(0, &found) != QM_ERR_OK) ToFirstChunk(this, &r);
    UT_TIMELINE_Reset(&timeline);
    return QM_ERR_OK;
}

// Chunk times count the chunks at the stream's rate, so the play's times
// are the file's: the timeline simply starts again.

uint32_t SL_AVI::SeekTo(uint64_t target, uint64_t* found)
{
    AVI_SEEK_REQUEST request;
    request.target = target;
    const uint32_t rc = uint32_t(AVI_Seek(&parse, &request));
    if (rc != QM_ERR_OK) return rc;
    r.position = request.foundPosition;
    r.counter[VIDEO] = request.frame;
    r.counter[AUDIO] = request.audioChunks;
    *found = request.foundTime;
    ClearEnded(&r);
    UT_TIMELINE_Reset(&timeline);
    return QM_ERR_OK;
}

bool SL_AVI::ReadStep()
{
    QVR_CACHE_INPUT input(cache);
    if (!r.pending) {
        if (!ReadChunkHeader(&r, &input)) {
            EndData(this, &r);
        } else if (ShouldSkip(this, &r)) {
            r.position += r.chunkSize + r.pad;
        } else {
            r.pending = true;
        }
    }
    if (r.pending) DeliverPending(this, &r, &input);
    return r.ended[VIDEO] && r.ended[AUDIO];
}

}  // namespace

const SL_TYPED_SOURCE SL_AVI_TYPED = SL_FileTypedSource<SL_AVI>(SL_TYPE_AVI);
