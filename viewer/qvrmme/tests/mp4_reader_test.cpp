// The MP4 parser and the sample walk on files made by ffmpeg and on small
// hand-built files whose tables state exactly what a walk must find.

#include <gtest/gtest.h>

#include "MP4_SampleWalk.h"
#include "mp4_fixture.h"
#include "qvr_fixture.h"

namespace {

using mp4fix::Bytes;

struct Parsed {
    explicit Parsed(Bytes bytes) : file(std::move(bytes)), input(file.data(), file.size())
    {
        rc = MP4P_Open(&input, &parse);
        if (rc == QM_ERR_OK) MP4P_AddAllTrakState(&parse, &input, &walk);
    }
    Bytes file;
    QVR_MEMORY_INPUT input;
    MP4_PARSE_RESULT parse;
    MP4_WALK walk;
    uint32_t rc = 0;
};

std::vector<MP4_SAMPLE> Samples(Parsed& p, uint32_t trackId, size_t max = SIZE_MAX)
{
    std::vector<MP4_SAMPLE> out;
    MP4_SAMPLE s;
    uint32_t count = 0;
    MP4P_GetTotalSampleCount(&p.walk, trackId, &count);
    while (out.size() < max && s.number < count && MP4P_GetNextSample(&p.walk, &s, trackId) == QM_ERR_OK)
        out.push_back(s);
    return out;
}

// AAC-like sound of `samples` samples of 128 ms (1024 at 8000 a second).
mp4fix::Track SoundTrack(uint32_t samples, uint32_t perChunk)
{
    mp4fix::Track a;
    a.video = false;
    a.trackId = 2;
    a.timescale = 8000;
    a.stts = {{samples, 1024}};
    a.constantSize = 1;
    a.sampleCount = samples;
    a.stsc = {{1, perChunk, 1}};
    return a;
}

// Every sample of a file made of the one track.
std::vector<MP4_SAMPLE> SamplesOfTrack(const mp4fix::Track& t)
{
    mp4fix::Movie m;
    m.tracks = {t};
    Parsed p(mp4fix::Build(m));
    EXPECT_EQ(p.rc, QM_ERR_OK);
    return Samples(p, t.trackId);
}

// What a seek in mode 0 answers, and the first video (track 1) and sound
// (track 2) samples after it.
struct SeekOutcome {
    uint64_t reached = 0;
    MP4_SAMPLE video, audio;
};

SeekOutcome SeekAndTake(Parsed& p, uint64_t target)
{
    SeekOutcome out;
    MP4_SEEK_REQUEST request{target, 0, 0};
    EXPECT_EQ(MP4P_Seek(&p.walk, &request), QM_ERR_OK);
    out.reached = request.reached;
    EXPECT_EQ(MP4P_GetNextSample(&p.walk, &out.video, 1), QM_ERR_OK);
    EXPECT_EQ(MP4P_GetNextSample(&p.walk, &out.audio, 2), QM_ERR_OK);
    return out;
}

TEST(Mp4Reader, FilesOfOtherProgramsDescribeTheirStreams)
{
    for (const char* name : {"av_moov_end.mp4", "av_faststart.mp4", "av_edit.mp4"}) {
        SCOPED_TRACE(name);
        Parsed p(qvrfix::ReadFile(qvrfix::DataDir() + "/" + name));
        ASSERT_EQ(p.rc, QM_ERR_OK);
        QVRMME_URL_INFO info{};
        ASSERT_EQ(MP4P_GetURLInfo(&p.parse, &info), QM_ERR_OK);
        EXPECT_NEAR(double(info.duration), 4000.0, 600.0);
        ASSERT_EQ(info.streamCount, 2);
        const QVRMME_STREAM_INFO* video = info.pStream[0]->type == QM_STREAM_VIDEO ? info.pStream[0] : info.pStream[1];
        const QVRMME_STREAM_INFO* audio = video == info.pStream[0] ? info.pStream[1] : info.pStream[0];
        EXPECT_EQ(video->codec, QM_CODEC_H264);
        EXPECT_EQ(video->width, 640);
        EXPECT_EQ(video->height, 480);
        EXPECT_EQ(video->nalLengthSize, 4);
        EXPECT_EQ(audio->codec, QM_CODEC_AAC);
        EXPECT_EQ(audio->sampleRate, 8000u);
        EXPECT_EQ(audio->channels, 1);
        QM_FreeURLInfo(&info);

        const uint32_t videoTrack = MP4P_GetVideoTrackID(&p.parse), audioTrack = MP4P_GetSoundTrackID(&p.parse);
        ASSERT_NE(videoTrack, 0u);
        ASSERT_NE(audioTrack, 0u);
        QVRMME_STREAM_INFO* config = QM_NewStreamInfo();
        uint32_t kind = 0;
        EXPECT_EQ(MP4P_GetConfigString(&p.parse, videoTrack, config, &kind), QM_ERR_OK);
        EXPECT_EQ(kind, QM_CODEC_H264);
        EXPECT_EQ(config->configCount, 2u);
        if (config->configCount == 2) {
            EXPECT_EQ(config->pConfig[0]->data[0] & 0x1F, 7);  // SPS
            EXPECT_EQ(config->pConfig[1]->data[0] & 0x1F, 8);  // PPS
        }
        QM_FreeStreamInfo(config);
        uint32_t count = 0;
        ASSERT_EQ(MP4P_GetTotalSampleCount(&p.walk, videoTrack, &count), QM_ERR_OK);
        EXPECT_EQ(count, 120u);
        const auto samples = Samples(p, videoTrack);
        ASSERT_EQ(samples.size(), 120u);
        // The edited file shows its video half a second late.
        const uint64_t shift = std::string(name) == "av_edit.mp4" ? 500 : 0;
        EXPECT_EQ(samples[0].time, shift);
        EXPECT_EQ(samples[30].time, shift + 1000);
        for (const MP4_SAMPLE& s : samples) EXPECT_LE(s.offset + s.size, p.file.size());
    }
}

// Tables of the kind the walk must follow, with the times, offsets and
// sizes they give.
TEST(Mp4Reader, SampleWalkFollowsTheTables)
{
    mp4fix::Track v;
    v.stts = {{3, 1000}};  // time scale 30000: 0, 33, 66 ms
    v.stsc = {{1, 4, 1}, {3, 2, 1}};  // chunks 1 and 2 hold 4 samples, later chunks 2
    v.sizes = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    v.stts = {{12, 1000}};
    v.chunkOffsets = {1000, 2000, 3000, 4000};
    v.sync = {1, 5, 9};
    mp4fix::Movie m;
    m.tracks = {v};
    m.mdatBytes = 8192;  // the chunks lie inside the file
    Parsed p(mp4fix::Build(m));
    ASSERT_EQ(p.rc, QM_ERR_OK);
    const auto s = Samples(p, 1);
    ASSERT_EQ(s.size(), 12u);
    const uint64_t offsets[12] = {1000, 1010, 1021, 1033, 2000, 2014, 2029, 2045, 3000, 3018, 4000, 4020};
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].number, i + 1);
        EXPECT_EQ(s[i].offset, offsets[i]) << i;
        EXPECT_EQ(s[i].size, 10 + i);
        EXPECT_EQ(s[i].time, uint64_t(double(i * 1000) / 30000 * 1000)) << i;
    }
    MP4_SAMPLE past = s.back();
    EXPECT_EQ(MP4P_GetNextSample(&p.walk, &past, 1), QM_ERR_INVALID_ARG);  // no 13th sample
    EXPECT_EQ(MP4P_GetNextSample(&p.walk, &past, 7), QM_ERR_INVALID_ARG);  // no such track

    // Tables that claim samples outside the file, or chunks without an
    // offset, end the walk there instead of walking on.
    mp4fix::Track claims = v;
    claims.chunkOffsets = {1000, 2000};  // chunks 3 and 4 have no offset
    m.tracks = {claims};
    Parsed q(mp4fix::Build(m));
    ASSERT_EQ(q.rc, QM_ERR_OK);
    EXPECT_EQ(Samples(q, 1).size(), 8u);
    claims.chunkOffsets = {1000, 2000, 3000, 9000};  // past the end of the file
    m.tracks = {claims};
    Parsed r(mp4fix::Build(m));
    EXPECT_EQ(Samples(r, 1).size(), 10u);
}

TEST(Mp4Reader, ConstantSizesAndEditsShiftTimes)
{
    mp4fix::Track a = SoundTrack(5, 5);
    a.constantSize = 7;
    a.edits = {{-1, 500}, {0, 4000}};  // movie time scale 1000: an empty half second first
    const auto s = SamplesOfTrack(a);
    ASSERT_EQ(s.size(), 5u);
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].size, 7u);
        EXPECT_EQ(s[i].offset, s[0].offset + 7 * i);
        EXPECT_EQ(s[i].time, 500 + i * 128);
    }
}

// Pictures stored in decode order with composition offsets, as encoders
// with B-frames write them: each sample's time is its presentation time,
// counted from the start the edit list gives (a media time in the track's
// time scale, empty edits in the movie's), in whole ms. A sample before
// the edit's start is decoded but not shown.
TEST(Mp4Reader, CompositionOffsetsAndTheEditListGivePresentationTimes)
{
    // Six pictures of 40 ms (512 units at 12800) in decode order I P B b b P;
    // decoded at 0 1 2 3 4 5 and shown at 2 6 4 3 5 7 (in 40 ms steps).
    const std::vector<int32_t> delayed = {1024, 2560, 1024, 0, 512, 1024};
    // The same pictures shown at 0 4 2 1 3 5: signed offsets, no delay.
    const std::vector<int32_t> signedOffsets = {0, 1536, 0, -1024, -512, 0};
    const std::vector<int32_t> beforeZero = {-512, 1024, -512, -1536, -1024, -512};
    struct Case {
        const char* name;
        std::vector<int32_t> ctts;
        uint8_t version;
        std::vector<std::pair<int64_t, uint64_t>> edits;
        std::vector<uint64_t> times;
        uint32_t decodeOnly;  // how many leading samples are decoded only
    } cases[] = {
        {"an edit from the first picture", delayed, 0, {{1024, 240}}, {0, 160, 80, 40, 120, 200}, 0},
        {"no edit list", delayed, 0, {}, {80, 240, 160, 120, 200, 280}, 0},
        {"an edit that leaves out the first picture", delayed, 0, {{1536, 200}}, {0, 120, 40, 0, 80, 160}, 1},
        {"an empty edit, then the media", delayed, 0, {{-1, 500}, {1024, 240}}, {500, 660, 580, 540, 620, 700}, 0},
        {"signed offsets", signedOffsets, 1, {{0, 240}}, {0, 160, 80, 40, 120, 200}, 0},
        {"negative offsets in a version-0 table", signedOffsets, 0, {{0, 240}}, {0, 160, 80, 40, 120, 200}, 0},
        {"a picture before 0 without an edit list", beforeZero, 1, {}, {0, 120, 40, 0, 80, 160}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mp4fix::Track v;
        v.timescale = 12800;
        v.stts = {{6, 512}};
        v.sizes = {10, 11, 12, 13, 14, 15};
        v.ctts = c.ctts;
        v.cttsVersion = c.version;
        v.edits = c.edits;
        const auto s = SamplesOfTrack(v);
        ASSERT_EQ(s.size(), 6u);
        for (size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(s[i].time, c.times[i]) << i;
            EXPECT_EQ(s[i].decodeOnly, i < c.decodeOnly) << i;
            EXPECT_EQ(s[i].size, 10 + i);  // still in decode order
        }
    }

    // Whole ms are exact: 1001 units at 1000 a second are 1001 ms.
    mp4fix::Track exact;
    exact.timescale = 1000;
    exact.stts = {{3, 1001}};
    exact.sizes = {4, 4, 4};
    const auto s = SamplesOfTrack(exact);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].time, 1001u);
    EXPECT_EQ(s[2].time, 2002u);
}

// Seeks compare the target with the sync samples' presentation times, and
// the sound follows the presentation time of the sync sample reached.
TEST(Mp4Reader, SeeksGoByPresentationTimes)
{
    // Three groups of six pictures as above, without an edit list: the key
    // pictures are shown at 80, 320 and 560 ms (decoded at 0, 240, 480).
    mp4fix::Track v;
    v.timescale = 12800;
    v.stts = {{18, 512}};
    v.constantSize = 4;
    v.sampleCount = 18;
    v.stsc = {{1, 6, 1}};
    for (int group = 0; group < 3; ++group) v.ctts.insert(v.ctts.end(), {1024, 2560, 1024, 0, 512, 1024});
    v.sync = {1, 7, 13};
    mp4fix::Movie m;
    m.tracks = {v, SoundTrack(8, 8)};
    Parsed p(mp4fix::Build(m));
    ASSERT_EQ(p.rc, QM_ERR_OK);
    const struct {
        uint64_t target, reached, sound;
    } cases[] = {{400, 320, 256}, {300, 80, 0}, {560, 320, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const SeekOutcome o = SeekAndTake(p, c.target);
        EXPECT_EQ(o.reached, c.reached);
        EXPECT_EQ(o.video.time, c.reached);
        EXPECT_EQ(o.audio.time, c.sound);
    }
}

// Thirty minutes of video at 30 frames a second with a sync sample every
// second, and AAC at 8 kHz beside it: the seek answers of the table below,
// and after a seek each track first gives the sample it was positioned at.
TEST(Mp4Reader, SeekAnswersOnAThirtyMinuteFile)
{
    constexpr uint32_t kFrames = 30 * 60 * 30;
    mp4fix::Track v;
    v.stts = {{kFrames, 1000}};
    v.constantSize = 1;
    v.sampleCount = kFrames;
    v.stsc = {{1, 30, 1}};
    for (uint32_t i = 1; i <= kFrames; i += 30) v.sync.push_back(i);
    mp4fix::Movie m;
    m.tracks = {v, SoundTrack(14063, 8)};
    m.durationMs = 1800000;
    Parsed p(mp4fix::Build(m));
    ASSERT_EQ(p.rc, QM_ERR_OK);
    struct Case {
        uint64_t target;
        uint64_t reached;
    } cases[] = {
        {0, 0},                  // at the first sync sample: that one
        {1500, 1000},            // mid-GOP: the sync sample before
        {1000, 0},               // exactly on a sync sample: the one before it
        {900000, 899000},        // half-way, on a sync sample
        {1799966, 1798000},      // the last sample: the second-to-last sync sample
        {5000000, 1798000},      // past the end: likewise
        {60500, 60000},          // back again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const SeekOutcome o = SeekAndTake(p, c.target);
        EXPECT_EQ(o.reached, c.reached);
        EXPECT_EQ(o.video.time, c.reached);
        EXPECT_EQ((o.video.number - 1) % 30, 0u);
        // Mode 0: the last sound sample before the picture (or the first).
        EXPECT_LE(o.audio.time, c.reached);
        EXPECT_TRUE(o.audio.number == 1 || o.audio.time + 128 >= c.reached) << o.audio.time;
        MP4_SAMPLE next;
        ASSERT_EQ(MP4P_GetNextSample(&p.walk, &next, 1), QM_ERR_OK);
        EXPECT_EQ(next.number, o.video.number + 1);
    }
}

TEST(Mp4Reader, DamagedFilesFailWithInvalidData)
{
    mp4fix::Track v;
    v.stts = {{2, 1000}};
    v.sizes = {4, 4};
    v.sync = {1};
    mp4fix::Movie m;
    m.tracks = {v};
    const Bytes good = mp4fix::Build(m);
    ASSERT_EQ(Parsed(good).rc, QM_ERR_OK);

    auto withAt = [&](const char* type, size_t delta, uint32_t value) {
        Bytes b = good;
        for (size_t i = 4; i + 4 <= b.size(); ++i)
            if (std::memcmp(&b[i], type, 4) == 0) {
                SetUINT32(&b[i - 4 + delta], value);
                break;
            }
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"mdat size 0 (unfinished)", withAt("mdat", 0, 0)},
        {"mdat with a 64-bit size", withAt("mdat", 0, 1)},
        {"no chunk offsets", withAt("stco", 12, 0)},
        {"stsd entry count past the box", withAt("stsd", 12, 100000)},
        {"sample sizes past the box", withAt("stsz", 16, 0x10000000)},
        {"mdhd time scale 0", withAt("mdhd", 20, 0)},
        {"mvhd time scale 0", withAt("mvhd", 20, 0)},
        {"cut inside moov", Bytes(good.begin(), good.end() - 20)},
        {"moov larger than the file", withAt("moov", 0, 0x7FFFFFF0)},
    };
    for (const Case& c : cases) EXPECT_EQ(Parsed(c.bytes).rc, QM_ERR_INVALID_DATA) << c.name;

    // Seventeen tracks: the first sixteen are kept (mdat comes first).
    mp4fix::Movie many;
    for (uint32_t id = 1; id <= 17; ++id) {
        mp4fix::Track t = v;
        t.trackId = id;
        many.tracks.push_back(t);
    }
    Parsed p(mp4fix::Build(many));
    ASSERT_EQ(p.rc, QM_ERR_OK);
    EXPECT_EQ(p.parse.tracks.size(), 16u);
    EXPECT_EQ(p.walk.states.size(), 16u);
}

}  // namespace
