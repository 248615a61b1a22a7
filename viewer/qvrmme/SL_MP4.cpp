#include "SL_MP4.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "IL.h"
#include "MP4_SampleWalk.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"

namespace {

// Longest wait for room in a full sample queue: a sample given back or a
// command ends it sooner.
constexpr uint32_t kRetryMs = 10;

enum { VIDEO = SL_VIDEO, AUDIO = SL_AUDIO };

// What the reader knows of the stream of one kind it feeds.
struct Feed {
    uint16_t streamId = 0;  // 0: the file has no such stream to feed
    uint32_t trackId = 0;
    uint32_t sampleCount = 0;
    uint32_t poolBytes = 0;
    MP4_SAMPLE sample;      // the sample last taken from the walk
    bool pending = false;   // taken, but no node was free for it yet
    bool ended = true;
    uint64_t order = 0;
};

}  // namespace

struct SL_MP4P final : SL_FILE_SOURCE {
    // Reader thread only.
    std::unique_ptr<QVR_CACHE_INPUT> input;
    MP4_PARSE_RESULT parse;
    MP4_WALK walk;
    Feed feed[2];
    uint32_t videoCodec = 0;
    MP4_BYTES videoHeader;  // MPEG-4 video: the VOL header put before every sample
    uint8_t nalLengthSize = 0;

    uint32_t OpenFile() override;
    void CloseFile() override;
    uint32_t Rewind() override;
    uint32_t SeekTo(uint64_t target, uint64_t* found) override;
    bool ReadStep() override;
};

namespace {

// The track of each stream record: records follow the track states, one per
// known sample entry of each complete track, in track order.
uint32_t TrackOfStream(const MP4_PARSE_RESULT& parse, uint16_t streamId)
{
    uint16_t id = 0;
    for (const auto& track : parse.tracks) {
        if (!track->Complete()) continue;
        for (const MP4_SAMPLE_ENTRY& entry : track->sampleEntries)
            if (MP4P_IsKnownFormat(track->handlerType, entry.format) && ++id == streamId) return track->tkhd.trackId;
    }
    return 0;
}

// Each stream record gets its own track's decoder configuration and bit rate.
uint32_t DescribeStreams(SL_MP4P* source, QVRMME_URL_INFO* described)
{
    uint32_t rc = MP4P_GetURLInfo(&source->parse, described);
    for (uint32_t i = 0; rc == QM_ERR_OK && i < described->streamCount; ++i) {
        QVRMME_STREAM_INFO* stream = described->pStream[i];
        const uint32_t trackId = TrackOfStream(source->parse, stream->streamId);
        uint32_t kind = 0;
        // A track whose configuration is unusable stays listed but is not played.
        if (MP4P_GetConfigString(&source->parse, trackId, stream, &kind) != QM_ERR_OK) stream->decodable = 0;
        MP4P_GetBitrate(&source->parse, trackId, &stream->bitrate);
    }
    return rc;
}

void SetUpFeed(SL_MP4P* source, int kind, uint16_t streamId)
{
    Feed& f = source->feed[kind];
    f = Feed{};
    f.streamId = streamId;
    const QVRMME_STREAM_INFO* stream = IL_FindStream(source->url, streamId);
    if (!stream) return;
    f.trackId = TrackOfStream(source->parse, streamId);
    MP4P_GetTotalSampleCount(&source->walk, f.trackId, &f.sampleCount);
    f.ended = f.sampleCount == 0;
    if (kind == VIDEO) {
        source->videoCodec = stream->codec;
        source->nalLengthSize = stream->nalLengthSize;
        const QVRMME_BLOB* vol = stream->pConfig[0];
        if (stream->codec == QM_CODEC_MPEG4 && stream->configCount == 1 && vol)
            source->videoHeader.assign(vol->data, vol->data + vol->length);
    }
}

uint32_t MakeQueues(SL_MP4P* source)
{
    const uint64_t fileSize = source->input->Size();
    const uint64_t duration = source->url->info.duration;
    const uint16_t streamOf[2] = {source->feed[VIDEO].streamId, source->feed[AUDIO].streamId};
    uint32_t bitrate[2];
    SL_FedBitrates(source->url, streamOf, bitrate);
    const uint32_t poolBytes[2] = {
        SL_QueueBytes(bitrate[VIDEO], 2, streamOf[AUDIO] ? 1.4 : 2.0, fileSize, duration, 102400, 512000),
        SL_QueueBytes(bitrate[AUDIO], 2, streamOf[VIDEO] ? 0.6 : 2.0, fileSize, duration, 30720, 153600)};
    for (int kind : {VIDEO, AUDIO}) source->feed[kind].poolBytes = poolBytes[kind];
    return SL_CreatePreDecode(source->url, streamOf, poolBytes);
}

bool Drained(SL_MP4P* source, int kind)
{
    return IL_IsStreamDrained(source->url, source->feed[kind].streamId);
}

// The samples are read again from the positions the walk now holds.
void RestartFeeds(SL_MP4P* source)
{
    for (Feed& f : source->feed) {
        f.pending = false;
        f.ended = f.streamId == 0 || f.sampleCount == 0;
        f.sample = MP4_SAMPLE{};
    }
}

// Sends the stream's end node (no data, one millisecond after the latest
// sample); false when no node is free yet. A stream nobody drains just ends.
bool SendEndNode(SL_MP4P* source, int kind)
{
    Feed& f = source->feed[kind];
    const uint64_t last = UT_TIMELINE_Latest(&source->timeline, kind, source->parse.startTime + f.sample.time);
    if (!SL_EndStream(source->url, kind, f.streamId, &f.order, last + 1)) return false;
    f.ended = true;
    f.pending = false;
    return true;
}

// Reads the pending sample into a node of the stream's queue; false when
// no node was free for it.
bool DeliverSample(SL_MP4P* source, int kind)
{
    Feed& f = source->feed[kind];
    const bool withHeader = kind == VIDEO && !source->videoHeader.empty();
    const uint32_t lead = withHeader ? static_cast<uint32_t>(source->videoHeader.size()) : 0;
    UT_BUFFER* buffer = SL_PreDecode(source->url, kind).load();
    UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(buffer, lead + f.sample.size);
    if (!node) return false;
    f.pending = false;
    if (withHeader) std::memcpy(node->pData, source->videoHeader.data(), lead);
    if (source->input->ReadAt(f.sample.offset, node->pData + lead, f.sample.size) != 0) {
        UT_BUFFER_InsertFreeNode(buffer, node);
        SendEndNode(source, kind);
        return true;
    }
    const bool last = f.sample.number >= f.sampleCount;
    node->flags = (last ? uint32_t{UT_NODE_LAST} : 0u) | (f.sample.decodeOnly ? uint32_t{UT_NODE_DECODE_ONLY} : 0u);
    node->timestamp = UT_TIMELINE_Map(&source->timeline, kind, int64_t(source->parse.startTime + f.sample.time));
    node->compositionOffset = f.sample.compositionOffset;
    node->headerOffset = kind == VIDEO && !withHeader ? source->nalLengthSize : 0;
    node->order = ++f.order;
    node->captureTime = 0;
    UT_BUFFER_InsertAllocNode(buffer, node, 0);
    if (last) f.ended = true;
    return true;
}

// One sample of one stream; true when it obtained a node (or ended).
bool FeedStep(SL_MP4P* source, int kind)
{
    Feed& f = source->feed[kind];
    if (f.ended) return false;
    if (!Drained(source, kind)) {
        f.ended = true;
        return false;
    }
    if (!f.pending) {
        if (MP4P_GetNextSample(&source->walk, &f.sample, f.trackId) != QM_ERR_OK) return SendEndNode(source, kind);
        f.pending = true;
        // An empty sample, or one larger than the whole queue, can never be
        // given a node: it is passed over.
        const uint32_t lead = kind == VIDEO ? static_cast<uint32_t>(source->videoHeader.size()) : 0;
        if (f.sample.size == 0 || uint64_t(f.sample.size) + lead + UT_POOL_HEADER_BYTES > f.poolBytes) {
            f.pending = false;
            if (f.sample.number >= f.sampleCount) return SendEndNode(source, kind);
            return true;
        }
    }
    return DeliverSample(source, kind);
}

}  // namespace

uint32_t SL_MP4P::OpenFile()
{
    input = std::make_unique<QVR_CACHE_INPUT>(cache);
    uint32_t rc = MP4P_Open(input.get(), &parse);
    if (rc != QM_ERR_OK) return rc;
    UT_FileCache_RemovePartition(cache, 0);  // the type test's whole-file window
    rc = MP4P_AddAllTrakState(&parse, input.get(), &walk);
    QVRMME_URL_INFO described{};
    if (rc == QM_ERR_OK) rc = DescribeStreams(this, &described);
    uint16_t fed[2] = {0, 0};
    SL_PublishStreams(engine, url, described, false, &fed[VIDEO], &fed[AUDIO]);
    if (rc != QM_ERR_OK) return rc;
    MP4P_AddCacheWindows(&parse, cache);
    for (int kind : {VIDEO, AUDIO}) SetUpFeed(this, kind, fed[kind]);
    return MakeQueues(this);
}

void SL_MP4P::CloseFile()
{
    SL_ReleaseStreams(engine, url);
    MP4P_FreeAllTrakState(&walk);
    MP4P_Close(&parse);
}

// Back to the first sync sample; a file without sync samples simply starts
// again from its first samples.
uint32_t SL_MP4P::Rewind()
{
    MP4_SEEK_REQUEST request{0, 0, 0};
    if (MP4P_Seek(&walk, &request) != QM_ERR_OK) MP4P_Rewind(&walk);
    RestartFeeds(this);
    return QM_ERR_OK;
}

// Targets are in the time base of the samples; the walk counts from the
// file's start time and a target before it is the start.
uint32_t SL_MP4P::SeekTo(uint64_t target, uint64_t* found)
{
    MP4_SEEK_REQUEST request{target > parse.startTime ? target - parse.startTime : 0, 0, 0};
    const uint32_t rc = MP4P_Seek(&walk, &request);
    if (rc != QM_ERR_OK) return rc;
    RestartFeeds(this);
    *found = parse.startTime + request.reached;
    return QM_ERR_OK;
}

// One sample of each stream, audio first; a pass where no queue had room
// waits a little.
bool SL_MP4P::ReadStep()
{
    const bool gotAudio = FeedStep(this, AUDIO);
    const bool gotVideo = FeedStep(this, VIDEO);
    if (feed[VIDEO].ended && feed[AUDIO].ended) return true;
    if (!gotAudio && !gotVideo) PL_WaitForWork(kRetryMs);
    return false;
}

const SL_TYPED_SOURCE SL_MP4P_TYPED = SL_FileTypedSource<SL_MP4P>(SL_TYPE_MP4);
