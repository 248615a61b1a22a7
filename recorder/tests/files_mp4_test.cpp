// The MP4 recording layout piece by piece: the header with the maker's
// boxes for every name and parameter-set length, access units turned into
// length-prefixed samples, and the sample tables of short tracks.

#include <gtest/gtest.h>

#include <cstring>

#include "bytes_be.h"
#include "file_format.h"
#include "files_support.h"

using namespace files_test;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> v;
    for (int b : values) v.push_back(static_cast<uint8_t>(b));
    return v;
}

RKFileFormat mp4_state(const std::string& name, size_t sps_len, size_t pps_len) {
    RKFileFormat ff;
    ff.device_name = name;
    ff.sps_data.assign(sps_len, 0x5A);
    ff.sps_data[0] = 0x67;
    ff.pps_data.assign(pps_len, 0x68);
    ff.vid_width = 720;
    ff.vid_height = 480;
    ff.vid_fps = 30;
    ML_MP4_Setup(&ff);
    return ff;
}

TEST(FilesMp4Header, MakerBoxesSitWhereTheLayoutSaysForEveryNameAndParameterSet) {
    const struct {
        std::string name;
        size_t sps, pps;
    } cases[] = {{"", 4, 1}, {"ab", 10, 4}, {"dorqaVM420-2.011", 24, 4}, {std::string(127, 'n'), 32, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        RKFileFormat ff = mp4_state(c.name, c.sps, c.pps);
        std::vector<uint8_t> file = build_mp4_header(&ff, 0x0102030405060708ULL);
        const size_t n = c.name.size(), r = c.sps + c.pps;
        ASSERT_EQ(file.size(), 140 + n + r);  // up to the qvme table
        EXPECT_EQ(mp4_meta_table_size(610), 788480u);
        // The table and an empty mdat follow, as the writer lays them down.
        file.resize(file.size() + 788480, 0);
        const uint8_t mdat[8] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
        file.insert(file.end(), mdat, mdat + 8);
        Mp4Maker maker;
        EXPECT_EQ(mp4_maker_fault(file, &maker), "");
        EXPECT_EQ(mp4_find(file, "free/cprt").size, 28 + n);  // "ab" gives 30 bytes
        EXPECT_EQ(maker.name, c.name);
        EXPECT_EQ(maker.start_local_ms, 0x0102030405060708ULL);
        EXPECT_EQ(maker.sps, ff.sps_data);
        EXPECT_EQ(maker.pps, ff.pps_data);
        const Mp4Box qvvi = mp4_find(file, "free/qvrc/qvvi");
        EXPECT_EQ(GetUINT16(&file[qvvi.at + 14]), 720);
        EXPECT_EQ(GetUINT16(&file[qvvi.at + 16]), 480);
    }
}

TEST(FilesMp4Samples, EveryNalUnitOfAnAccessUnitGetsAFourByteLength) {
    const struct {
        const char* what;
        std::vector<uint8_t> au, sample;
    } cases[] = {
        {"one NAL unit", bytes({0x65, 1, 2}), bytes({0, 0, 0, 3, 0x65, 1, 2})},
        {"SEI then IDR behind a 4-byte start code", bytes({0x06, 9, 0, 0, 0, 1, 0x65, 7}),
         bytes({0, 0, 0, 2, 0x06, 9, 0, 0, 0, 2, 0x65, 7})},
        {"two slices behind a 3-byte start code", bytes({0x41, 1, 2, 0, 0, 1, 0x41, 3}),
         bytes({0, 0, 0, 3, 0x41, 1, 2, 0, 0, 0, 2, 0x41, 3})},
        {"an access unit that keeps its first start code", bytes({0, 0, 0, 1, 0x65, 4}),
         bytes({0, 0, 0, 2, 0x65, 4})},
    };
    std::vector<uint8_t> out;
    for (const auto& c : cases) {
        mp4_video_sample(c.au.data(), c.au.size(), out);
        EXPECT_EQ(out, c.sample) << c.what;
    }
}

// The stts entry count and {count, delta} pairs of a track in a moov box.
std::vector<uint32_t> stts_of(const std::vector<uint8_t>& moov, const std::string& trak) {
    return mp4_table(moov, mp4_find(moov, "moov/" + trak + "/mdia/minf/stbl/stts"), 1);
}

TEST(FilesMp4Tables, RunsOfDurationsAndOneSampleTracks) {
    const struct {
        const char* what;
        std::vector<uint32_t> video_times, audio_times;
        std::vector<uint32_t> video_stts, audio_stts;
    } cases[] = {
        // A track of one sample lasts the nominal frame (33 ms) or AAC frame (128 ms).
        {"one frame", {0}, {}, {1, 1, 33}, {0}},
        {"one frame, one sound frame", {0}, {0}, {1, 1, 33}, {1, 1, 128}},
        // The first sample lasts as long as the second; equal steps are one run.
        {"steady", {0, 33, 66, 99}, {10, 138}, {1, 4, 33}, {1, 2, 128}},
        {"a step changes", {0, 33, 66, 100, 133}, {}, {3, 3, 33, 1, 34, 1, 33}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RKFileFormat ff = mp4_state("x", 8, 4);
        uint32_t offset = 1000;
        size_t a = 0;
        for (size_t v = 0; v < c.video_times.size(); ++v) {
            ASSERT_EQ(PushMoovData(&ff, VIDEO_STREAM, offset, 10, 5000 + c.video_times[v], v == 0), 0);
            offset += 10;
            for (; a < c.audio_times.size() && (v + 1 == c.video_times.size() || c.audio_times[a] < c.video_times[v + 1]); ++a) {
                ASSERT_EQ(PushMoovData(&ff, AUDIO_STREAM, offset, 6, 5000 + c.audio_times[a], false), 0);
                offset += 6;
            }
        }
        const std::vector<uint8_t> moov = build_moov(&ff, 1);
        EXPECT_EQ(stts_of(moov, "trak[0]"), c.video_stts);
        EXPECT_EQ(stts_of(moov, "trak[1]"), c.audio_stts);
    }
}

}  // namespace
