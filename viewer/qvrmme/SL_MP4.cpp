#include "SL_MP4.h"

#include <cstring>
#include <memory>
#include <new>

#include "IL.h"
#include "MP4_SampleWalk.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"

namespace {

constexpr uint32_t kVideoNodes = 50;
constexpr uint32_t kAudioNodes = 150;
constexpr uint32_t kSmallestRequest = 32;
constexpr uint32_t kRetryMs = 10;

enum : uint32_t { STATE_NOT_OPEN = 0, STATE_OPENED = 1, STATE_READING = 2, STATE_STOPPED = 3, STATE_PAUSED = 4 };
enum { VIDEO = 0, AUDIO = 1 };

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

struct SL_MP4P : SL_FILE_SOURCE {
    // Reader thread only.
    uint32_t state = STATE_NOT_OPEN;
    std::unique_ptr<QVR_CACHE_INPUT> input;
    MP4_PARSE_RESULT parse;
    MP4_WALK walk;
    Feed feed[2];
    bool blocking = true;
    uint32_t videoCodec = 0;
    MP4_BYTES videoHeader;  // MPEG-4 video: the VOL header put before every sample
    uint8_t nalLengthSize = 0;
};

namespace {

std::atomic<UT_BUFFER*>& PreDecode(SL_MP4P* source, int kind)
{
    return kind == VIDEO ? source->url->pVideoPreDecode : source->url->pAudioPreDecode;
}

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
    const bool haveVideo = source->feed[VIDEO].streamId != 0, haveAudio = source->feed[AUDIO].streamId != 0;
    uint32_t bitrate[2] = {0, 0};
    for (int kind : {VIDEO, AUDIO})
        if (const QVRMME_STREAM_INFO* stream = IL_FindStream(source->url, source->feed[kind].streamId))
            bitrate[kind] = stream->bitrate;
    source->feed[VIDEO].poolBytes =
        SL_QueueBytes(bitrate[VIDEO], 2, haveAudio ? 1.4 : 2.0, fileSize, duration, 102400, 512000);
    source->feed[AUDIO].poolBytes =
        SL_QueueBytes(bitrate[AUDIO], 2, haveVideo ? 0.6 : 2.0, fileSize, duration, 30720, 153600);
    const uint32_t nodes[2] = {kVideoNodes, kAudioNodes};
    for (int kind : {AUDIO, VIDEO}) {
        if (!source->feed[kind].streamId) continue;
        UT_BUFFER* buffer = nullptr;
        const uint32_t rc = UT_BUFFER_Create(&buffer, nodes[kind], source->feed[kind].poolBytes, kSmallestRequest,
                                             UT_BUFFER_OrderBefore);
        if (rc != QM_ERR_OK) return rc;
        PreDecode(source, kind) = buffer;
    }
    return QM_ERR_OK;
}

uint32_t OpenFile(SL_MP4P* source)
{
    source->input = std::make_unique<QVR_CACHE_INPUT>(source->cache);
    uint32_t rc = MP4P_Open(source->input.get(), &source->parse);
    if (rc != QM_ERR_OK) return rc;
    UT_FileCache_RemovePartition(source->cache, 0);  // the type test's whole-file window
    rc = MP4P_AddAllTrakState(&source->parse, source->input.get(), &source->walk);
    QVRMME_URL_INFO described{};
    if (rc == QM_ERR_OK) rc = DescribeStreams(source, &described);
    uint16_t fed[2] = {0, 0};
    SL_PublishStreams(source->engine, source->url, described, false, &fed[VIDEO], &fed[AUDIO]);
    if (rc != QM_ERR_OK) return rc;
    MP4P_AddCacheWindows(&source->parse, source->cache);
    for (int kind : {VIDEO, AUDIO}) SetUpFeed(source, kind, fed[kind]);
    rc = MakeQueues(source);
    if (rc == QM_ERR_OK) source->state = STATE_OPENED;
    return rc;
}

void CloseFile(SL_MP4P* source)
{
    SL_FreeStreams(source->engine, source->url);
    MP4P_FreeAllTrakState(&source->walk);
    MP4P_Close(&source->parse);
    for (int kind : {VIDEO, AUDIO}) {
        UT_BUFFER* buffer = PreDecode(source, kind).exchange(nullptr);
        if (buffer) UT_BUFFER_Delete(buffer);
    }
    source->state = STATE_NOT_OPEN;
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

// Sends the stream's end node (no data, one millisecond after the last
// sample); false when no node is free yet. A stream nobody drains just ends.
bool SendEndNode(SL_MP4P* source, int kind)
{
    Feed& f = source->feed[kind];
    if (Drained(source, kind)) {
        UT_BUFFER* buffer = PreDecode(source, kind).load();
        UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(buffer, 1);
        if (!node) return false;
        node->flags = UT_NODE_NO_DATA;
        node->timestamp = source->parse.startTime + f.sample.time + 1;
        node->headerOffset = 0;
        node->order = ++f.order;
        node->captureTime = 0;
        UT_BUFFER_InsertAllocNode(buffer, node, 0);
    }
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
    UT_BUFFER* buffer = PreDecode(source, kind).load();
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
    node->flags = last ? uint32_t{UT_NODE_LAST} : 0u;
    node->timestamp = source->parse.startTime + f.sample.time;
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

void ReadPass(SL_MP4P* source)
{
    const bool gotAudio = FeedStep(source, AUDIO);
    const bool gotVideo = FeedStep(source, VIDEO);
    if (source->feed[VIDEO].ended && source->feed[AUDIO].ended) {
        source->blocking = true;
        source->state = STATE_PAUSED;
        return;
    }
    if (!gotAudio && !gotVideo) PL_ThreadSleep(kRetryMs);
}

void ResetBuffers(SL_MP4P* source)
{
    for (int kind : {VIDEO, AUDIO})
        if (UT_BUFFER* buffer = PreDecode(source, kind).load()) UT_BUFFER_Reset(buffer);
}

// Handles one command; false when the thread ends.
bool HandleCommand(SL_MP4P* source, const UT_MSG& msg)
{
    switch (msg.id) {
    case SL_MSG_CLOSE:
        CloseFile(source);
        SL_AnswerEngine(source, SL_MSG_CLOSED);
        return false;
    case SL_MSG_PLAY:
        SL_AnswerEngine(source, SL_MSG_PLAYING);
        source->blocking = false;
        source->state = STATE_READING;
        break;
    case SL_MSG_PAUSE:
        source->state = STATE_PAUSED;
        source->blocking = true;
        SL_AnswerEngine(source, SL_MSG_PAUSED);
        break;
    case SL_MSG_STOP: {
        // Back to the first sync sample; a file without sync samples
        // simply starts again from its first samples.
        MP4_SEEK_REQUEST request{0, 0, 0};
        if (MP4P_Seek(&source->walk, &request) != QM_ERR_OK) MP4P_Rewind(&source->walk);
        RestartFeeds(source);
        ResetBuffers(source);
        SL_AnswerEngine(source, SL_MSG_STOPPED, QM_ERR_OK);
        source->blocking = true;
        source->state = STATE_STOPPED;
        break;
    }
    case SL_MSG_SEEK: {
        // The walk counts from the file's start time; a target before it is the start.
        const uint64_t target = UT_MSG_GetTime(&msg), start = source->parse.startTime;
        MP4_SEEK_REQUEST request{target > start ? target - start : 0, 0, 0};
        const uint32_t rc = MP4P_Seek(&source->walk, &request);
        if (rc == QM_ERR_OK) RestartFeeds(source);
        SL_AnswerEngine(source, SL_MSG_SEEK_DONE, rc, rc == QM_ERR_OK ? source->parse.startTime + request.reached : 0);
        break;
    }
    default: break;
    }
    return true;
}

uint32_t MP4P_ThreadFunc(void* context)
{
    auto* source = static_cast<SL_MP4P*>(context);
    const uint32_t rc = OpenFile(source);
    SL_AnswerEngine(source, SL_MSG_OPENED, rc);
    for (;;) {
        UT_MSG msg{};
        bool have = false;
        if (!SL_NextCommand(source, source->blocking, &msg, &have)) return 0;
        if (have && !HandleCommand(source, msg)) return 0;
        if (rc == QM_ERR_OK && source->state == STATE_READING) ReadPass(source);
    }
}

}  // namespace

const SL_TYPED_SOURCE SL_MP4P_TYPED = {
    SL_TYPE_MP4,
    [](void** out, const SL_OPEN_ARGS& args) {
        return SL_StartFileSource(new (std::nothrow) SL_MP4P, args, MP4P_ThreadFunc, out);
    },
    SL_FilePlay,
    SL_FilePause,
    SL_FileStop,
    SL_FileSeek,
    SL_FileClose,
    SL_FileDelete,
};
