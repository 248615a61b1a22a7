// Sample tables and the moov box: the tables a sequence of samples gives,
// checked through a strict parse of a file laid out around them.

#include <gtest/gtest.h>

#include <cstring>

#include "ML_MP4_Tables.h"
#include "QVRMME_Types.h"
#include "bytes_be.h"
#include "mp4_box_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Pushed {
    uint16_t type;  // 1 video, 2 audio
    uint64_t time;
    uint32_t size;
    bool key = false;
    uint32_t gapBefore = 0;  // bytes left between the previous sample and this one
};

// A baseline SPS (profile 66, constraint 0xC0, level 3.0) and a PPS.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};

struct Built {
    uint32_t rc = 0;
    Bytes file;
    mp4check::File parsed;
};

class TablesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        moov.videoDesc.codec = QM_CODEC_H264;
        moov.videoDesc.width = 640;
        moov.videoDesc.height = 480;
        moov.videoDesc.config = {kSps, kPps};
        moov.video.unNominalDelta = 33;
        moov.audio.unNominalDelta = 128;
    }
    void TearDown() override { DeleteMoovTables(&moov); }

    void Declare(bool video, bool audio, uint32_t seconds = 60)
    {
        if (video) {
            ASSERT_EQ(CreateFixedSizeTrakMemory(&moov.video, seconds, 40, true), 0u);
        }
        if (audio) {
            ASSERT_EQ(CreateFixedSizeTrakMemory(&moov.audio, seconds, 50, false), 0u);
        }
    }

    // Lays the samples out in an mdat (sample i filled with byte i) and
    // appends the moov built from the tables.
    Built Build(const std::vector<Pushed>& samples)
    {
        Built b;
        Bytes& f = b.file;
        f = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 1, 'm', 'p', '4', '2', 'm', 'p', '4', '2',
             0, 0, 0, 0, 'm', 'd', 'a', 't'};
        const size_t mdat = 24;
        for (size_t i = 0; i < samples.size(); ++i) {
            f.insert(f.end(), samples[i].gapBefore, 0xEE);
            const auto offset = uint32_t(f.size());
            f.insert(f.end(), samples[i].size, uint8_t(i));
            EXPECT_EQ(PushMoovData(&moov, samples[i].type, offset, samples[i].size, samples[i].time, samples[i].key),
                      0u);
        }
        SetUINT32(&f[mdat], uint32_t(f.size() - mdat));
        Bytes box;
        b.rc = WriteMoovBox(&moov, 1700000000, &box);
        f.insert(f.end(), box.begin(), box.end());
        if (b.rc == QM_ERR_OK) b.parsed = mp4check::Check(f);
        return b;
    }

    const mp4check::Track& Track(const Built& b, const char* handler)
    {
        for (const auto& t : b.parsed.tracks)
            if (t.handler == handler) return t;
        static const mp4check::Track none;
        ADD_FAILURE() << "no " << handler << " track";
        return none;
    }

    ML_MP4_MOOV moov;
};

std::vector<uint64_t> Dts(const mp4check::Track& t)
{
    std::vector<uint64_t> out;
    for (const auto& s : t.samples) out.push_back(s.dts);
    return out;
}

TEST_F(TablesTest, EverySampleLastsUntilTheNextAndTheLastAsLongAsTheOneBefore)
{
    Declare(true, false);
    // Irregular gaps, then two samples of equal time at the end.
    const std::vector<uint64_t> times = {1000, 1033, 1100, 1133, 1166, 1300, 1300};
    std::vector<Pushed> samples;
    for (uint64_t t : times) samples.push_back({1, t, 100, t == 1000});
    const Built b = Build(samples);
    ASSERT_EQ(b.rc, 0u);
    ASSERT_EQ(b.parsed.error, "");
    const auto& video = Track(b, "vide");
    EXPECT_EQ(Dts(video), (std::vector<uint64_t>{0, 33, 100, 133, 166, 300, 300}));
    EXPECT_EQ(video.tkhdDuration, 300u);
    EXPECT_EQ(video.emptyEdit, 0u);
}

TEST_F(TablesTest, RegularVideoIsOneRunAndOneChunk)
{
    Declare(true, false);
    std::vector<Pushed> samples;
    for (int i = 0; i < 30; ++i) samples.push_back({1, uint64_t(5000 + 33 * i), uint32_t(50 + i), i % 10 == 0});
    const Built b = Build(samples);
    ASSERT_EQ(b.parsed.error, "");
    EXPECT_EQ(moov.video.unSTTS_EntryCount, 0u);  // one open run only
    EXPECT_EQ(moov.video.unSTCO_EntryCount, 1u);
    const auto& video = Track(b, "vide");
    ASSERT_EQ(video.samples.size(), 30u);
    EXPECT_EQ(video.samples[29].dts, 29u * 33);
    EXPECT_TRUE(video.samples[10].key);
    EXPECT_FALSE(video.samples[11].key);
}

TEST_F(TablesTest, InterleavedTracksAndGapsStartNewChunks)
{
    Declare(true, true);
    const Built b = Build({{1, 0, 10, true},
                           {1, 33, 10},
                           {2, 40, 7},
                           {1, 66, 10},
                           {1, 100, 10, false, 16},  // a 16-byte recovery header before it
                           {2, 168, 7},
                           {2, 296, 7}});
    ASSERT_EQ(b.parsed.error, "");
    EXPECT_EQ(moov.video.unSTCO_EntryCount, 3u);
    EXPECT_EQ(moov.audio.unSTCO_EntryCount, 2u);
    // The audio track starts 40 ms after the time base: an empty edit says so.
    const auto& audio = Track(b, "soun");
    EXPECT_EQ(audio.emptyEdit, 40u);
    EXPECT_EQ(Dts(audio), (std::vector<uint64_t>{0, 128, 256}));
    EXPECT_EQ(b.parsed.mvhdDuration, 296u);  // the later track's last time, not a sum
    // Samples are found where they were written.
    const auto& video = Track(b, "vide");
    ASSERT_EQ(video.samples.size(), 4u);
    EXPECT_EQ(b.file[video.samples[3].offset], 4);
    EXPECT_EQ(b.file[audio.samples[2].offset], 6);
}

TEST_F(TablesTest, ALoneSampleMakesAValidTrack)
{
    Declare(true, true);
    const Built b = Build({{1, 777, 10, true}});
    ASSERT_EQ(b.parsed.error, "");
    const auto& video = Track(b, "vide");
    ASSERT_EQ(video.samples.size(), 1u);
    EXPECT_EQ(video.tkhdDuration, 0u);
    EXPECT_TRUE(video.samples[0].key);
    EXPECT_TRUE(Track(b, "soun").samples.empty());
}

TEST_F(TablesTest, SampleEntriesDescribeTheStreams)
{
    Declare(true, true);
    const Built b = Build({{1, 0, 10, true}, {2, 0, 7}});
    ASSERT_EQ(b.parsed.error, "");
    const Bytes& video = Track(b, "vide").stsd;
    ASSERT_EQ(video.size(), 121 + kSps.size() + kPps.size());
    EXPECT_EQ(std::memcmp(&video[102 + 4], "avcC", 4), 0);
    // Profile, compatibility and level come from the SPS.
    EXPECT_EQ(Bytes(video.begin() + 111, video.begin() + 114), (Bytes{0x42, 0xC0, 0x1E}));
    EXPECT_EQ(video[114], 0xFF);  // 4-byte NAL lengths
    const Bytes& audio = Track(b, "soun").stsd;
    ASSERT_EQ(audio.size(), 91u);
    EXPECT_EQ(GetUINT32(&audio[16 + 32]), 8000u << 16);
    EXPECT_EQ(audio[audio.size() - 5], 0x15);  // AudioSpecificConfig of 8000 Hz mono
    EXPECT_EQ(audio[audio.size() - 4], 0x88);
}

TEST_F(TablesTest, TablesGrowPastTheirCapacity)
{
    Declare(true, true, 1);
    std::vector<Pushed> samples;
    for (int i = 0; i < 500; ++i) {
        samples.push_back({1, uint64_t(i * 33), 20, i % 30 == 0});
        samples.push_back({2, uint64_t(i * 33 + 5), 9});
    }
    const Built b = Build(samples);
    ASSERT_EQ(b.parsed.error, "");
    EXPECT_EQ(Track(b, "vide").samples.size(), 500u);
    EXPECT_EQ(Track(b, "soun").samples.size(), 500u);
}

TEST_F(TablesTest, RefusedMoovs)
{
    EXPECT_EQ(Build({}).rc, uint32_t(QM_ERR_INVALID_DATA));  // no track at all
    Declare(true, false);
    EXPECT_EQ(PushMoovData(&moov, 2, 100, 5, 0, false), uint32_t(QM_ERR_INVALID_STATE));
    EXPECT_EQ(PushMoovData(&moov, 3, 100, 5, 0, false), uint32_t(QM_ERR_INVALID_ARG));
    moov.videoDesc.config = {kSps};
    EXPECT_EQ(Build({{1, 0, 10, true}}).rc, uint32_t(QM_ERR_INVALID_DATA));
    moov.videoDesc.config = {kSps, kPps};
    moov.videoDesc.codec = QM_CODEC_MPEG4;
    moov.form = ML_MP4_FOR_REPAIR;
    EXPECT_EQ(Build({}).rc, uint32_t(QM_ERR_INVALID_DATA));  // a repair writes only avc1
}

}  // namespace
