// Whole drives of the recorder on the simulated board: a shock becomes an
// event recording with its G-sensor and GPS side files and the GPS speed in
// the picture; a long stop parks the car, motion in the picture while parked
// is recorded, and driving on leaves parking mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bytes_be.h"
#include "file_format.h"
#include "GPS.h"
#include "drive_speed.h"
#include "files_support.h"
#include "rk_config.h"
#include "sim_sensors.h"
#include "video_test_support.h"

namespace fs = std::filesystem;
using namespace files_test;

namespace {

std::string text_of(const std::string& path) {
  const std::vector<uint8_t> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

std::string write_config(const std::string& dir, const RKConfig& cfg) {
  const std::string path = dir + "/config.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&cfg), sizeof cfg);
  return path;
}

// Offsets (ms from the file's first record) of the records holding the
// simulated knock.
std::vector<uint32_t> knock_offsets(const std::string& gsensor_file) {
  const std::vector<uint8_t> g = read_file(gsensor_file);
  std::vector<uint32_t> found;
  for (size_t at = 0; at + SEN3G_RECORD_SIZE <= g.size(); at += SEN3G_RECORD_SIZE) {
    if (GetINT16(&g[at + 4]) == 1200 && GetINT16(&g[at + 6]) == -900) found.push_back(GetUINT32(&g[at]));
  }
  return found;
}

struct GpsLine {
  uint64_t stamp;
  std::string sentence;
};

std::vector<GpsLine> gps_lines(const std::string& gps_file) {
  std::istringstream in(text_of(gps_file));
  std::vector<GpsLine> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.size() < 15 || line[0] != '[' || line[14] != ']') {
      ADD_FAILURE() << "line without a stamp: " << line;
      continue;
    }
    lines.push_back({std::stoull(line.substr(1, 13)), line.substr(15)});
  }
  return lines;
}

// simdrive's usage: asked for, on standard output and exit 0; after an
// option it does not know, on standard error and exit 1. It names every
// option it takes.
TEST(SimDriveUsage, HelpPrintsTheOptionsAndAnUnknownOptionFails) {
  const std::string simdrive = std::string(BIN_DIR) + "/simdrive";
  for (const char* ask : {"--help", "-h"}) {
    const RunResult help = run("(" + simdrive + " " + ask + " 2>/dev/null)");
    EXPECT_EQ(help.status, 0) << ask;
    EXPECT_EQ(help.output.rfind("usage: simdrive --root DIR", 0), 0u) << help.output;
    for (const char* option : {"--root", "--seconds", "--scale", "--config", "--qvr", "--tz", "--speed-kmh", "--shock-at",
                               "--knock", "--park", "--stall", "--camera", "--keep", "--help"})
      EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
  const RunResult unknown = run("(" + simdrive + " --root /nonexistent --bogus 2>&1 >/dev/null)");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.output.rfind("simdrive: unknown option --bogus\nusage: simdrive", 0), 0u) << unknown.output;
  EXPECT_TRUE(run("(" + simdrive + " --bogus 2>/dev/null)").output.empty());
}

TEST(SensorsSimDrive, ShockMakesAnEventRecordingWithTrackAndSpeed) {
  const std::string root = make_temp_dir("sensors_drive");
  RKConfig cfg{};
  default_config(&cfg);
  cfg.recording_type = 0;  // QVR, whose records the checks below read
  const std::string config = write_config(root, cfg);
  RunResult drive = run("TZ=Atlantic/Reykjavik " + std::string(BIN_DIR) + "/simdrive --root '" + root +
                        "/board' --seconds 120 " + drive_scale_arg(10) + " --shock-at 70 --speed-kmh 50 --tz Atlantic/Reykjavik --config '" +
                        config + "'");
  ASSERT_EQ(drive.status, 0) << drive.output;

  const std::string record = root + "/board/mnt/mmc/Quorvane/Record";
  const std::vector<std::string> events = list_files(record, "_E.qvr");
  ASSERT_EQ(events.size(), 1u) << testing::PrintToString(list_files(record, ".qvr"));
  const std::string stem = events[0].substr(0, events[0].size() - 4);
  const std::string h264 = root + "/event.h264";
  // Frames a loaded machine drops at the end may leave the duration a
  // little past the last record.
  QvrCheck c = qvrcheck(events[0], "--dura-slack 1000 --extract-h264 " + h264);
  ASSERT_EQ(c.status, 0) << c.output;  // also checks that the first record is an IDR frame

  // The recording begins at most 5 s before the knock (the zone is UTC, so
  // the start's local time is its UTC time), and its G-sensor file holds it.
  std::istringstream drive_log(text_of(root + "/board/sim/drive.log"));
  std::string word;
  uint64_t knock_ms = 0;
  ASSERT_TRUE(drive_log >> word >> knock_ms);
  const uint64_t start = std::stoull(c.fields["start_ms"]);
  EXPECT_GE(start + 5000 + 100, knock_ms);  // one frame interval of slack
  EXPECT_LT(start, knock_ms);
  EXPECT_FALSE(knock_offsets(stem + ".3gf").empty());

  // The track: an RMC and a GGA sentence per second, heading east, stamped
  // within the recording's time.
  const std::vector<GpsLine> lines = gps_lines(stem + ".gps");
  std::vector<double> longitudes;
  for (const GpsLine& l : lines) {
    EXPECT_TRUE(nmea_checksum_ok(l.sentence)) << l.sentence;
    EXPECT_GE(l.stamp + 2000, start);
    EXPECT_LE(l.stamp, start + uint64_t(c.num("duration")) + 2000);
    if (l.sentence.rfind("$GPRMC,", 0) == 0) longitudes.push_back(std::stod(l.sentence.substr(37, 10)));
  }
  // One RMC a second; a heavily loaded machine may lose a few blocks.
  EXPECT_GE(longitudes.size(), size_t(c.num("duration") / 2000));
  EXPECT_TRUE(std::is_sorted(longitudes.begin(), longitudes.end()));
  EXPECT_LT(longitudes.front(), longitudes.back());

  // The fix lit the GPS LED, and the receiver set the RTC at most every 10 s.
  EXPECT_NE(text_of(root + "/board/sim/gpio_drv.log").find(" 5\n"), std::string::npos);
  std::istringstream rtc_log(text_of(root + "/board/sim/rtc.log"));
  std::vector<uint64_t> rtc_sets;
  for (std::string line; std::getline(rtc_log, line);) rtc_sets.push_back(std::stoull(line));
  ASSERT_GE(rtc_sets.size(), 5u);
  // More than 10 s of corrected block time lie between writes; the GPS time
  // correction may put a block up to 3 s before the clock it was read at.
  EXPECT_LE(rtc_sets.size() - 1, (rtc_sets.back() - rtc_sets.front() + 3000) / 10000);

  // Every second's key frame shows the GPS speed.
  const std::string gray = root + "/event.gray";
  RunResult decode = run(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -f h264 -i '" + h264 +
                         "' -vf \"select=not(mod(n\\,30))\" -vsync 0 -f rawvideo -pix_fmt gray '" + gray + "'");
  ASSERT_EQ(decode.status, 0) << decode.output;
  const std::vector<uint8_t> planes = read_file(gray);
  DecodedFrame frame;
  frame.width = int(c.num("width"));
  frame.height = int(c.num("height"));
  const size_t plane = size_t(frame.width) * size_t(frame.height);
  ASSERT_GT(plane, 0u);
  int checked = 0;
  for (size_t at = 0; at + plane <= planes.size(); at += plane, ++checked) {
    frame.y.assign(planes.begin() + long(at), planes.begin() + long(at + plane));
    EXPECT_EQ(read_stamp(frame, 10, frame.height - 20, 29).substr(21), "050 km/h") << checked;
  }
  EXPECT_EQ(checked, (c.num("video_records") + 29) / 30);
  fs::remove_all(root);
}

// The harness's drive loop stands still from 39 s to 42 s of the drive, over
// the whole knock planned at 40 s: the knock comes when the loop goes on,
// once, and makes the event recording.
TEST(SensorsSimDrive, KnockPassedOverByALateDriveLoopStillMakesTheEvent) {
  const std::string root = make_temp_dir("sensors_late");
  RKConfig cfg{};
  default_config(&cfg);
  cfg.recording_type = 0;  // QVR, for its G-sensor side file
  const std::string config = write_config(root, cfg);
  RunResult drive = run("TZ=Atlantic/Reykjavik " + std::string(BIN_DIR) + "/simdrive --root '" + root +
                        "/board' --seconds 70 " + drive_scale_arg(10) +
                        " --shock-at 40 --stall 39:42 --tz Atlantic/Reykjavik --config '" + config + "'");
  ASSERT_EQ(drive.status, 0) << drive.output;

  const std::string log = text_of(root + "/board/sim/drive.log");
  std::istringstream lines(log);
  std::string word;
  uint64_t knock_ms = 0;
  ASSERT_TRUE(lines >> word >> knock_ms) << log;
  EXPECT_EQ(word, "knock");
  EXPECT_FALSE(lines >> word) << "one knock only: " << log;

  const std::string record = root + "/board/mnt/mmc/Quorvane/Record";
  const std::vector<std::string> events = list_files(record, "_E.qvr");
  ASSERT_EQ(events.size(), 1u) << testing::PrintToString(list_files(record, ".qvr"));
  QvrCheck c = qvrcheck(events[0], "--dura-slack 1000");
  ASSERT_EQ(c.status, 0) << c.output;
  // The zone is UTC: the start's local time is its UTC time.
  const uint64_t start = std::stoull(c.fields["start_ms"]);
  EXPECT_LT(start, knock_ms);
  EXPECT_FALSE(knock_offsets(events[0].substr(0, events[0].size() - 4) + ".3gf").empty());
  fs::remove_all(root);
}

TEST(SensorsSimDrive, LongStopParksMotionIsRecordedAndDrivingOnLeaves) {
  const std::string root = make_temp_dir("sensors_park");
  RKConfig cfg{};
  default_config(&cfg);
  cfg.video_resolution = 1;  // 320x240
  cfg.video_fps = 4;         // 10 frames/s
  const std::string config = write_config(root, cfg);
  // Streaming starts a few seconds into the drive; the box stands in the
  // picture well after parking mode began at about 610 s. Leaving parking
  // takes a count of moving G-sensor samples, which a recorder slowed by a
  // busy machine reads fewer of each simulated second: the drive goes on
  // 100 s after the stop.
  std::ofstream(root + "/camera.txt") << "fps 10\nstill\nbox 628 655 100 60 80 80 250\n";
  RunResult drive = run("TZ=Atlantic/Reykjavik " + std::string(BIN_DIR) + "/simdrive --root '" + root +
                        "/board' --seconds 760 " + drive_scale_arg(20) + " --speed-kmh 30 --park 20:660 --tz Atlantic/Reykjavik --config '" + config +
                        "' --camera '" + root + "/camera.txt'");
  ASSERT_EQ(drive.status, 0) << drive.output;

  const std::string out = text_of(root + "/board/sim/stavik.out");
  const size_t parked = out.find("start Parking mode");
  const size_t left = out.find("End Parking mode");
  ASSERT_NE(parked, std::string::npos);
  ASSERT_NE(left, std::string::npos);
  EXPECT_LT(parked, left);
  const std::string prompts = text_of(root + "/board/sim/prompt_playback.log");
  const size_t on = prompts.find("start 10\n");
  ASSERT_NE(on, std::string::npos) << prompts;
  EXPECT_NE(prompts.find("start 9\n", on), std::string::npos) << prompts;

  // The factory default records MP4.
  const std::vector<std::string> parking = list_files(root + "/board/mnt/mmc/Quorvane/Record", "_P.mp4");
  ASSERT_FALSE(parking.empty());
  const std::vector<uint8_t> file = read_file(parking[0]);
  Mp4Maker maker;
  EXPECT_EQ(mp4_maker_fault(file, &maker), "");
  EXPECT_EQ(mp4_samples_fault(file, mp4_meta_entries(file)), "");
  EXPECT_EQ(mp4_moov_fault(file, maker), "");
  EXPECT_EQ(ffprobe_warnings(parking[0]), "");
  fs::remove_all(root);
}

}  // namespace
