#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "drive_speed.h"
#include "rk_config.h"
#include "video_test_support.h"

// Black-box runs of the recorder through simdrive with the camera's ring
// trace on: what reached the video ring must decode, hold IDR frames exactly
// at the slots k x fps, carry time stamps at the configured rate and show
// the date and time stamp.

namespace {

struct TracedSlot {
    uint32_t slot;
    uint64_t time;
    uint32_t size;
    unsigned first_byte;
};

struct RingTrace {
    std::vector<TracedSlot> slots;
    std::vector<uint8_t> stream;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class VideoSimdrive : public testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("video_simdrive_" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Runs the recorder for `seconds` simulated seconds with the given video
    // settings; false with a reason in `error` when simdrive fails.
    bool drive(int resolution, int fps_index, double seconds, RingTrace* run) {
        RKConfig config{};
        default_config(&config);
        config.video_resolution = resolution;
        config.video_fps = fps_index;
        config.video_bitrate = 1;
        std::filesystem::path config_file = root_ / "config.bin";
        std::ofstream(config_file, std::ios::binary).write(reinterpret_cast<const char*>(&config), sizeof config);
        std::ofstream(root_ / "camera.txt") << "trace\n";
        std::filesystem::path board = next_board();
        if (!simdrive(board, seconds, 3, "--tz Atlantic/Reykjavik --config '" + config_file.string() + "' --camera '" +
                                          (root_ / "camera.txt").string() + "'")) {
            return false;
        }
        std::istringstream log(read_file(board / "sim/video_ring.log"));
        TracedSlot s{};
        while (log >> s.slot >> s.time >> s.size >> std::hex >> s.first_byte >> std::dec) run->slots.push_back(s);
        std::string stream = read_file(board / "sim/video_ring.h264");
        run->stream.assign(stream.begin(), stream.end());
        return !run->slots.empty();
    }

    std::filesystem::path next_board() { return root_ / ("board" + std::to_string(runs_++)); }

    // Runs simdrive on `board` at the plain-build speed `scale` with further
    // options; false with its output in `error_` when it fails.
    bool simdrive(const std::filesystem::path& board, double seconds, double scale, const std::string& options) {
        std::string command = std::string(BIN_DIR) + "/simdrive --root '" + board.string() + "' --seconds " +
                              std::to_string(seconds) + " " + drive_scale_arg(scale) + " " + options + " > '" +
                              (root_ / "simdrive.out").string() + "' 2>&1";
        if (std::system(command.c_str()) == 0) return true;
        error_ = read_file(root_ / "simdrive.out");
        return false;
    }

    std::filesystem::path root_;
    std::string error_;
    int runs_ = 0;
};

// Splits the traced stream into access units: the header, then each slot's
// frame behind its start code.
std::vector<std::vector<uint8_t>> access_units(const RingTrace& run) {
    uint64_t frames_bytes = 0;
    for (const TracedSlot& s : run.slots) frames_bytes += s.size ? s.size + 4 : 0;
    size_t header = run.stream.size() - frames_bytes;
    std::vector<std::vector<uint8_t>> units;
    size_t at = 0;
    for (size_t i = 0; i < run.slots.size(); ++i) {
        size_t length = (i == 0 ? header : 0) + (run.slots[i].size ? run.slots[i].size + 4 : 0);
        units.emplace_back(run.stream.begin() + long(at), run.stream.begin() + long(at + length));
        at += length;
    }
    return units;
}

}  // namespace

TEST_F(VideoSimdrive, RingFramesDecodeOnTheGopGridAtTheConfiguredRate) {
    struct Case { int fps_index, fps; };
    for (Case c : {Case{0, 30}, Case{3, 15}, Case{5, 5}}) {
        SCOPED_TRACE(c.fps);
        RingTrace run;
        ASSERT_TRUE(drive(1, c.fps_index, 12, &run)) << error_;
        ASSERT_GT(run.slots.size(), size_t(c.fps + 1));
        auto units = access_units(run);
        StrictH264Decoder decoder;
        for (size_t i = 0; i < run.slots.size(); ++i) {
            const TracedSlot& s = run.slots[i];
            ASSERT_EQ(s.slot, i % (13 * c.fps));
            EXPECT_EQ(s.first_byte, s.slot % c.fps == 0 ? 0x65u : 0x41u) << s.slot;
            ASSERT_TRUE(decoder.decode(units[i].data(), units[i].size(), nullptr)) << i << ": " << decoder.error;
            if (i > 0) {
                EXPECT_GE(s.time, run.slots[i - 1].time);
            }
        }
        // Never faster than configured; a loaded machine may lose frames.
        double mean = double(run.slots.back().time - run.slots.front().time) / double(run.slots.size() - 1);
        EXPECT_GE(mean, 1000.0 / c.fps * 0.9);
        EXPECT_LE(mean, 1000.0 / c.fps * 3);
    }
}

TEST_F(VideoSimdrive, StampReadsBackFromTheRecordedStream) {
    RingTrace run;
    ASSERT_TRUE(drive(0, 5, 8, &run)) << error_;
    auto units = access_units(run);
    StrictH264Decoder decoder;
    for (size_t i = 0; i < units.size(); ++i) {
        DecodedFrame frame;
        ASSERT_TRUE(decoder.decode(units[i].data(), units[i].size(), &frame)) << decoder.error;
        time_t seconds = time_t(run.slots[i].time / 1000);
        tm utc{};
        gmtime_r(&seconds, &utc);
        char expected[32];
        strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &utc);
        EXPECT_EQ(read_stamp(frame, 10, 480 - 20, 19), expected) << i;
    }
}

// A card whose "config.bin" is 240 bytes of noise: the fields that size,
// pace or start the video and continuous recording fall back to their
// factory values with a log line each, and the drive leaves a recording at
// the factory size that decodes to the end.
TEST_F(VideoSimdrive, NoiseRecordStillRecordsAPlayableRecording) {
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        std::mt19937 noise(seed);
        std::string record(kRKConfigSize, '\0');
        for (char& byte : record) byte = char(noise() & 0xFF);
        std::filesystem::path config_file = root_ / "noise.bin";
        std::ofstream(config_file, std::ios::binary) << record;
        std::filesystem::path board = next_board();
        ASSERT_TRUE(simdrive(board, 24, 3, "--speed-kmh 50 --config '" + config_file.string() + "'")) << error_;

        std::filesystem::path card = board / "mnt/mmc/Quorvane";
        std::string day_log;
        for (const auto& entry : std::filesystem::directory_iterator(card / "System")) day_log += read_file(entry.path());
        for (const char* field : {"video_fps", "video_resolution", "avout_type", "normal_recording "}) {
            EXPECT_NE(day_log.find(std::string("readConfig : ") + field), std::string::npos) << field;
        }
        std::vector<std::filesystem::path> recordings;
        for (const auto& entry : std::filesystem::directory_iterator(card / "Record")) {
            if (entry.path().extension() == ".mp4") recordings.push_back(entry.path());
        }
        ASSERT_EQ(recordings.size(), 1u) << day_log;
        std::filesystem::path probe = root_ / "probe.txt";
        std::string command = std::string(FFPROBE_EXECUTABLE) + " -v error -count_frames -select_streams v " +
                              "-show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                              recordings[0].string() + "' > '" + probe.string() + "' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << read_file(probe);
        std::string streams = read_file(probe);
        ASSERT_EQ(streams.rfind("h264,640,480,", 0), 0u) << streams;
        EXPECT_GT(std::stoi(streams.substr(13)), 30) << streams;
    }
}
