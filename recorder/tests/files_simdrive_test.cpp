// The recorder on the simulated board: a drive with one-minute normal
// segments leaves finished QVR recordings named from the local time of
// their first frame, each with its side files.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "file_format.h"
#include "files_support.h"
#include "rk_config.h"

namespace fs = std::filesystem;
using namespace files_test;

namespace {

std::string write_config(const std::string& dir) {
    RKConfig cfg{};
    default_config(&cfg);
    cfg.recording_type = 0;  // QVR with G.726 sound
    cfg.normal_recording = 0;
    cfg.normal_recording_filesize = 1;
    const std::string path = dir + "/config.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&cfg), sizeof cfg);
    return path;
}

// Name stamp of a local wall-clock time counted as UTC (the header's start).
std::string stamp_of(uint64_t local_ms) {
    const time_t secs = static_cast<time_t>(local_ms / 1000);
    struct tm t {};
    gmtime_r(&secs, &t);
    char name[32];
    strftime(name, sizeof name, "%Y%m%d_%H%M%S_N.qvr", &t);
    return name;
}

class FilesSimDrive : public ::testing::TestWithParam<const char*> {};

TEST_P(FilesSimDrive, OneMinuteSegmentsWithSideFiles) {
    const std::string root = make_temp_dir("simdrive");
    const std::string config = write_config(root);
    // simdrive names the day log it watches from its own zone: give it the recorder's.
    RunResult drive = run("TZ=" + std::string(GetParam()) + " " + BIN_DIR + "/simdrive --root '" + root + "/board' --seconds 190 --scale 10 " +
                          "--config '" + config + "' --tz " + GetParam());
    ASSERT_EQ(drive.status, 0) << drive.output;

    const std::string record = root + "/board/mnt/mmc/Quorvane/Record";
    const std::vector<std::string> files = list_files(record, ".qvr");
    ASSERT_GE(files.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::string stem = files[i].substr(0, files[i].size() - 4);
        const std::string dir = make_temp_dir("extract");
        QvrCheck c = qvrcheck(files[i], "--extract-h264 " + dir + "/v.h264 --extract-g726 " + dir + "/a.g726");
        ASSERT_EQ(c.status, 0) << c.output;
        EXPECT_EQ(fs::path(files[i]).filename().string(), stamp_of(std::stoull(c.fields["start_ms"])));
        // Their content comes with the G-sensor and GPS modules of the board.
        EXPECT_EQ(side_file_fault(stem, false), "");
        if (i == 0) {
            EXPECT_GE(c.num("duration"), 60000);
            EXPECT_EQ(decoded_h264_frames(dir + "/v.h264"), c.num("video_records"));
            EXPECT_GT(c.num("audio_records"), 0);
            EXPECT_EQ(g726_decoded_samples(dir + "/a.g726"), c.num("audio_records") * 512);
        }
        fs::remove_all(dir);
    }
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(TwoZones, FilesSimDrive, ::testing::Values("Asia/Seoul", "Europe/Berlin"));

}  // namespace
