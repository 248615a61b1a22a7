#include "SL_MP4.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "IL.h"
#include "MP4_SampleWalk.h"
#include "SL_PlayIndex.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"
#include "UT_LOG.h"

namespace {

// How many samples of one track are timed ahead of their delivery at most
// (minutes of sound or pictures): so far the other track's times can
// confirm a hole in this one.
constexpr size_t kAheadSamples = 8192;

enum { VIDEO = SL_VIDEO, AUDIO = SL_AUDIO };

// A sample taken from the walk with its play time.
struct Timed {
    MP4_SAMPLE sample;
    uint64_t time = 0;
};

// What the reader knows of the stream of one kind it feeds.
struct Feed {
    uint16_t streamId = 0;  // 0: the file has no such stream to feed
    uint32_t trackId = 0;
    uint32_t sampleCount = 0;
    uint32_t poolBytes = 0;
    MP4_SAMPLE next;          // taken from the walk, not yet timed
    bool haveNext = false;
    bool walked = false;      // the walk gives no more samples of the track
    uint32_t walkedTo = 0;    // the number of the last sample taken from the walk
    std::deque<Timed> ahead;  // timed, waiting for a node; the first is the next delivered
    int64_t shift = 0;        // play time minus own time of the latest sample timed
    bool timed = false;
    uint64_t latest = 0;      // latest play time delivered
    bool delivered = false;
    bool ended = true;
    uint64_t order = 0;
};

// Where the play of a key frame starts: per stream the number of the
// sample timed next and the track's shift then (what orders the two
// tracks' samples).
struct PlayCursor {
    uint32_t next[2] = {1, 1};
    int64_t shift[2] = {0, 0};
    bool timed[2] = {false, false};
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
    SL_PLAY_INDEX<PlayCursor> keyFrames;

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
    f.ended = f.walked = f.sampleCount == 0;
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
        f.ended = f.streamId == 0 || f.sampleCount == 0;
        f.walked = f.ended;
        f.haveNext = f.timed = f.delivered = false;
        f.walkedTo = 0;
        f.shift = 0;
        f.ahead.clear();
    }
}

uint32_t Lead(const SL_MP4P* source, int kind)
{
    return kind == VIDEO ? static_cast<uint32_t>(source->videoHeader.size()) : 0;
}

// The sample's time as the file has it, within what the timeline takes.
int64_t OwnTime(const SL_MP4P* source, const MP4_SAMPLE& sample)
{
    return std::clamp(int64_t(source->parse.startTime + sample.time), -UT_TIMELINE_OWN_LIMIT, UT_TIMELINE_OWN_LIMIT);
}

// Takes the track's next sample from the walk unless one is held. An empty
// sample, or one larger than the whole queue, can never be given a node:
// it is passed over.
void WalkNext(SL_MP4P* source, int kind)
{
    Feed& f = source->feed[kind];
    while (!f.haveNext && !f.walked) {
        if (MP4P_GetNextSample(&source->walk, &f.next, f.trackId) != QM_ERR_OK) {
            f.walked = true;
            return;
        }
        f.walked = f.next.number >= f.sampleCount;
        f.walkedTo = f.next.number;
        const uint64_t need = uint64_t(f.next.size) + Lead(source, kind) + UT_POOL_HEADER_BYTES;
        f.haveNext = f.next.size != 0 && need <= f.poolBytes;
    }
}

// Where the held sample lies if its track goes on as before: its own time
// under the track's latest shift (a track not timed yet takes the other's).
int64_t Expected(const SL_MP4P* source, int kind)
{
    const Feed& f = source->feed[kind];
    const Feed& other = source->feed[1 - kind];
    const int64_t shift = f.timed ? f.shift : (other.timed ? other.shift : 0);
    return OwnTime(source, f.next) + shift;
}

void TimeNext(SL_MP4P* source, int kind)
{
    Feed& f = source->feed[kind];
    const int64_t own = OwnTime(source, f.next);
    const uint64_t time = UT_TIMELINE_Map(&source->timeline, kind, own);
    f.ahead.push_back(Timed{f.next, time});
    f.shift = int64_t(time) - own;
    f.timed = true;
    f.haveNext = false;
}

// Of the two tracks' held samples, the one timed next: the one expected
// earlier (pictures on a tie), so that the order is the same whichever
// stream asks and whenever; -1 when neither track holds one.
int Earlier(const SL_MP4P* source)
{
    const bool video = source->feed[VIDEO].haveNext;
    const bool audio = source->feed[AUDIO].haveNext;
    if (!video || !audio) return video ? VIDEO : (audio ? AUDIO : -1);
    return Expected(source, AUDIO) < Expected(source, VIDEO) ? AUDIO : VIDEO;
}

// Times the samples of both tracks in the order of their times until the
// stream has one waiting (or its track is over), so that the timeline sees
// the other stream's times up to each of this stream's: a hole in one
// track is confirmed by the other track going on through it. The other
// track is timed ahead of its delivery only so far.
void TimeAhead(SL_MP4P* source, int kind)
{
    Feed& f = source->feed[kind];
    Feed& other = source->feed[1 - kind];
    while (f.ahead.empty()) {
        WalkNext(source, kind);
        if (!f.haveNext) return;
        if (!other.ended) WalkNext(source, 1 - kind);
        const bool otherMayGo = !other.ended && other.ahead.size() < kAheadSamples;
        TimeNext(source, otherMayGo ? Earlier(source) : kind);
    }
}

PlayCursor CursorOf(const SL_MP4P* source)
{
    PlayCursor at;
    for (int kind : {VIDEO, AUDIO}) {
        const Feed& f = source->feed[kind];
        at.next[kind] = f.haveNext ? f.next.number : f.walkedTo + 1;
        at.shift[kind] = f.shift;
        at.timed[kind] = f.timed;
    }
    return at;
}

// Runs the fed tracks' samples through the timeline in the order the play
// times them, noting every sync sample of the video with where the play
// stands there; then every track goes back to its start.
void LearnPlay(SL_MP4P* source, SL_PLAY_SPAN* span)
{
    try {
        for (;;) {
            for (int kind : {VIDEO, AUDIO})
                if (!source->feed[kind].ended) WalkNext(source, kind);
            const int kind = Earlier(source);
            if (kind < 0) break;
            const PlayCursor at = CursorOf(source);
            const UT_TIMELINE before = source->timeline;
            TimeNext(source, kind);
            Feed& f = source->feed[kind];
            const Timed& t = f.ahead.back();
            if (kind == VIDEO && t.sample.sync) source->keyFrames.Note(t.time, at, before);
            span->Add(kind, t.time);
            f.ahead.clear();
        }
    } catch (const std::bad_alloc&) {
        // The key frames noted so far still serve; the rest cannot be sought.
    }
    MP4P_Rewind(&source->walk);
    RestartFeeds(source);
    UT_TIMELINE_Reset(&source->timeline);
}

// Sends the stream's end node (no data, one millisecond after the latest
// sample delivered); false when no node is free yet. A stream nobody
// drains just ends.
bool SendEndNode(SL_MP4P* source, int kind)
{
    Feed& f = source->feed[kind];
    const uint64_t last =
        f.delivered ? f.latest : UT_TIMELINE_Latest(&source->timeline, kind, source->parse.startTime + f.next.time);
    if (!SL_EndStream(source->url, kind, f.streamId, &f.order, last + 1)) return false;
    f.ended = true;
    f.ahead.clear();
    return true;
}

// Reads the stream's next timed sample into a node of its queue; false
// when no node was free for it.
bool DeliverSample(SL_MP4P* source, int kind)
{
    Feed& f = source->feed[kind];
    const Timed& t = f.ahead.front();
    const uint32_t lead = Lead(source, kind);
    UT_BUFFER* buffer = SL_PreDecode(source->url, kind).load();
    UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(buffer, lead + t.sample.size);
    if (!node) return false;
    if (lead) std::memcpy(node->pData, source->videoHeader.data(), lead);
    if (source->input->ReadAt(t.sample.offset, node->pData + lead, t.sample.size) != 0) {
        UT_BUFFER_InsertFreeNode(buffer, node);
        SendEndNode(source, kind);
        return true;
    }
    const bool last = t.sample.number >= f.sampleCount;
    node->flags = (last ? uint32_t{UT_NODE_LAST} : 0u) | (t.sample.decodeOnly ? uint32_t{UT_NODE_DECODE_ONLY} : 0u);
    node->timestamp = t.time;
    node->compositionOffset = t.sample.compositionOffset;
    node->headerOffset = kind == VIDEO && !lead ? source->nalLengthSize : 0;
    node->order = ++f.order;
    node->captureTime = 0;
    UT_BUFFER_InsertAllocNode(buffer, node, 0);
    f.latest = f.delivered ? std::max(f.latest, t.time) : t.time;
    f.delivered = true;
    f.ahead.pop_front();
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
    TimeAhead(source, kind);
    if (f.ahead.empty()) return SendEndNode(source, kind);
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
    for (const MP4_IGNORED_EDIT& edit : walk.ignoredEdits)
        UT_LOG_Printf(engine->log, "mp4: track %u: its edit starts at %lld, past its last sample; the edit is ignored",
                      edit.trackId, static_cast<long long>(edit.mediaTime));
    QVRMME_URL_INFO described{};
    if (rc == QM_ERR_OK) rc = DescribeStreams(this, &described);
    uint16_t fed[2] = {0, 0};
    SL_PublishStreams(engine, url, described, false, &fed[VIDEO], &fed[AUDIO]);
    if (rc != QM_ERR_OK) return rc;
    MP4P_AddCacheWindows(&parse, cache);
    for (int kind : {VIDEO, AUDIO}) SetUpFeed(this, kind, fed[kind]);
    rc = MakeQueues(this);
    if (rc != QM_ERR_OK) return rc;
    SL_PLAY_SPAN span;
    LearnPlay(this, &span);
    SL_SetDuration(engine, url, span.Duration(parse.startTime, url->info.duration));
    return QM_ERR_OK;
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
    uint64_t found = 0;
    if (SeekTo(0, &found) != QM_ERR_OK) {
        MP4P_Rewind(&walk);
        RestartFeeds(this);
        UT_TIMELINE_Reset(&timeline);
    }
    return QM_ERR_OK;
}

// To the video's sync sample at or before the play time target, the sound
// where the play had it then, with the play's timeline there; 2 without
// sync samples (or video).
uint32_t SL_MP4P::SeekTo(uint64_t target, uint64_t* found)
{
    const auto* key = keyFrames.Find(target);
    if (!key) return QM_ERR_INVALID_ARG;
    for (int kind : {VIDEO, AUDIO}) {
        const Feed& f = feed[kind];
        if (f.streamId == 0 || f.sampleCount == 0) continue;
        const uint32_t rc = MP4P_PositionTrack(&walk, f.trackId, key->cursor.next[kind]);
        if (rc != QM_ERR_OK) return rc;
    }
    RestartFeeds(this);
    for (int kind : {VIDEO, AUDIO}) {
        Feed& f = feed[kind];
        f.walkedTo = key->cursor.next[kind] - 1;
        f.shift = key->cursor.shift[kind];
        f.timed = key->cursor.timed[kind];
    }
    timeline = key->timeline;
    *found = key->playTime;
    return QM_ERR_OK;
}

// One sample of each stream, audio first; a pass where no queue had room
// waits a little.
bool SL_MP4P::ReadStep()
{
    const bool gotAudio = FeedStep(this, AUDIO);
    const bool gotVideo = FeedStep(this, VIDEO);
    if (feed[VIDEO].ended && feed[AUDIO].ended) return true;
    if (!gotAudio && !gotVideo) PL_WaitForWork(PL_WAIT_BOUND_MS);
    return false;
}

const SL_TYPED_SOURCE SL_MP4P_TYPED = SL_FileTypedSource<SL_MP4P>(SL_TYPE_MP4);
