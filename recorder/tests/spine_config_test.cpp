/*
 * Checks the state the recorder keeps on its card: the binary configuration record, the version
 * files that gate start-up, the parking flag, the time zone file and the day log. Each test makes
 * its own TestRoot, writes or omits files below it, calls the real function and compares its
 * result, the files left behind and the log. mod_mode_flag is a process-wide variable and outlives
 * a TestRoot, so the parking test sets it at both ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "main_app.h"
#include "rk_config.h"
#include "spine_test_root.h"

namespace {

// Relative to the root, as root.read and root.write expect. root.config gives the full path of a
// file in the same directory.
const std::string kConfigRel = "mnt/mmc/Quorvane/Config/";

TEST(ConfigRecord, DefaultsRoundTripThroughTheCardFile) {
  TestRoot root;
  RKConfig written;
  // With this fill, a checked field that default_config left unset can't pass by happening to be
  // zero.
  memset(&written, 0xAB, sizeof written);
  default_config(&written);
  EXPECT_EQ(written.time_zone_index, 306);
  EXPECT_EQ(written.video_bitrate, 1);
  EXPECT_STREQ(written.serial_num, "313131000001");
  EXPECT_STREQ(written.name, "dorqaVM420-2.011");
  ASSERT_EQ(writeConfig(&written), 0);
  EXPECT_EQ(std::filesystem::file_size(root.config("config.bin")), 240u);

  RKConfig read_back{};
  ASSERT_EQ(readConfig(&read_back), 0);
  // Compares raw bytes, padding included: the file is a plain image of the struct, so changing the
  // layout changes the file format. The 240 bytes above pin its size.
  EXPECT_EQ(memcmp(&written, &read_back, sizeof written), 0);
  EXPECT_EQ(clamp_config(&read_back), 0) << "defaults are all in their domains";
}

TEST(ConfigRecord, ShortFileIsRefusedLongerFileReadsFirstRecord) {
  TestRoot root;
  RKConfig config;
  default_config(&config);
  // The length is given explicitly because the record contains zero bytes that would otherwise end
  // the string.
  std::string image(reinterpret_cast<const char*>(&config), sizeof config);

  // One byte short of the 240-byte record is refused outright. One byte too many is accepted, with
  // the extra byte ignored.
  root.write(kConfigRel + "config.bin", image.substr(0, 239));
  RKConfig out{};
  EXPECT_EQ(readConfig(&out), -1);

  root.write(kConfigRel + "config.bin", image + "X");
  ASSERT_EQ(readConfig(&out), 0);
  EXPECT_EQ(memcmp(&out, &config, sizeof out), 0);

  std::filesystem::remove(root.config("config.bin"));
  EXPECT_EQ(readConfig(&out), -1);
  EXPECT_NE(root.day_logs().find("readConfig : Error, opening file"), std::string::npos);
}

// An out-of-range value gets a fixed replacement, not the nearest limit: a g3_modsensitivity_z of
// -5 becomes 80. The result counts corrected fields, here seven numbers and two strings.
TEST(ConfigRecord, OutOfDomainValuesAreClampedInMemoryAndLogged) {
  TestRoot root;
  RKConfig config;
  default_config(&config);
  config.mod_sensitivity = 177;
  config.g3_sensitivity_x = 109;
  config.g3_modsensitivity_z = -5;
  config.video_bitrate = 7;
  config.normal_recording_filesize = 0;
  config.g3_event_recording_filesize = -3;
  config.recording_type = 9;
  // Filling the whole array removes the terminator. Clamping puts one back at index 15, and at
  // index 127 for name, and keeps the text before it.
  memset(config.serial_num, 'S', sizeof config.serial_num);
  memset(config.name, 'N', sizeof config.name);

  EXPECT_EQ(clamp_config(&config), 9);
  EXPECT_EQ(config.mod_sensitivity, 40);
  EXPECT_EQ(config.g3_sensitivity_x, 50);
  EXPECT_EQ(config.g3_modsensitivity_z, 80);
  EXPECT_EQ(config.video_bitrate, 1);
  EXPECT_EQ(config.normal_recording_filesize, 5);
  EXPECT_EQ(config.g3_event_recording_filesize, 1);
  EXPECT_EQ(config.recording_type, 1);
  EXPECT_EQ(strlen(config.serial_num), 15u);
  EXPECT_EQ(strlen(config.name), 127u);
  std::string log = root.day_logs();
  for (const char* field : {"mod_sensitivity 177", "g3_sensitivity_x 109", "video_bitrate 7",
                            "normal_recording_filesize 0", "serial_num not terminated", "name not terminated"}) {
    EXPECT_NE(log.find(field), std::string::npos) << field;
  }
}

// Result 1 means the kernel version is wrong, 2 that the second number in version.bin is wrong or
// absent, and 3 that the first one differs. Values are compared as numbers, so 3.01 equals 3.010,
// a trailing G is ignored, and spaces, tabs and line ends all separate.
TEST(VersionGate, ReadVersionCases) {
  struct Case {
    const char* kernel;
    const char* version_bin;
    int expected;
  } cases[] = {
      {"1.33\n", "3.010 3.010G\n", 0}, {"1.33", "3.01 3.01", 0},    {"1.33", "3.011 3.010", 3},
      {"1.32", "3.010 3.010", 1},      {"1.33", "3.010 3.000", 2},  {"1.33", "3.010", 2},
      {"junk", "3.010 3.010", 1},      {"1.33", "  \n3.010\t3.010", 0},
      {"1.33", "3.010\r\n3.010G\r\n", 0},
  };
  for (const Case& c : cases) {
    // A root per case keeps one case's files from satisfying the next.
    TestRoot root;
    root.write(kConfigRel + "kernel_version", c.kernel);
    root.write(kConfigRel + "version.bin", c.version_bin);
    EXPECT_EQ(read_version(), c.expected) << c.kernel << " / " << c.version_bin;
  }
}

// Covers both files missing, then only version.bin, then only kernel_version. None of these may
// look like a mismatch, which has positive codes.
TEST(VersionGate, MissingFilesGiveMinusOne) {
  TestRoot root;
  EXPECT_EQ(read_version(), -1);
  root.write(kConfigRel + "kernel_version", "1.33");
  EXPECT_EQ(read_version(), -1);
  std::filesystem::remove(root.config("kernel_version"));
  root.write(kConfigRel + "version.bin", "3.010 3.010");
  EXPECT_EQ(read_version(), -1);
}

TEST(VersionGate, KernelInfoScriptOfTheBoardImageWritesTheSystemVersion) {
  TestRoot root;
  std::filesystem::create_directories(root.path() + "/root");
  // The script writes through the full path, since its redirection is done by the shell and not by
  // the simulated root. The file it leaves shows that get_version ran it.
  root.write("root/kernel_info", "#!/bin/sh\necho 1.33 > '" + root.config("kernel_version") + "'\n");
  EXPECT_EQ(get_version(), 0);
  EXPECT_EQ(root.read(kConfigRel + "kernel_version"), "1.33\n");
}

// Only v1139 takes path 2. Its neighbour v1138 and everything tested above 1139 take 3, while
// v1137 and below, text without a number and a missing file fall back to 1.
TEST(VersionGate, VersionDecodePaths) {
  struct Case {
    const char* text;
    int path;
  } cases[] = {{"v1139", 2}, {"v1138", 3}, {"v1140", 3}, {"v9999", 3},
               {"v1137", 1}, {"v1000", 1}, {"vabcd", 1}, {"v", 1}};
  for (const Case& c : cases) {
    TestRoot root;
    root.write(kConfigRel + "kernel_version2", c.text);
    EXPECT_EQ(version_decode(), c.path) << c.text;
  }
  TestRoot missing;
  EXPECT_EQ(version_decode(), 1);
}

TEST(ParkingState, SurvivesThroughTheFileAndIsDroppedByRemove) {
  TestRoot root;
  const std::string rel = kConfigRel + "parking.bin";
  mod_mode_flag = 0;
  EXPECT_EQ(readparking(), -1) << "no file is the normal start";
  EXPECT_EQ(mod_mode_flag, 0);

  // The flag is stored as a raw byte of value 1, not as the character '1'.
  root.write(rel, std::string(1, '\x01'));
  EXPECT_EQ(readparking(), 0);
  EXPECT_EQ(mod_mode_flag, 1);
  // Reading consumes the file, so a stored parking state is applied to one start only.
  EXPECT_FALSE(std::filesystem::exists(root.config("parking.bin")));

  root.write(rel, "");
  EXPECT_EQ(readparking(), 0);
  EXPECT_EQ(mod_mode_flag, 1) << "an empty file keeps the flag";

  EXPECT_EQ(writeparking(), 0);
  EXPECT_EQ(root.read(rel), std::string(1, '\x01'));
  EXPECT_EQ(removeparking(), 0);
  EXPECT_FALSE(std::filesystem::exists(root.config("parking.bin")));
  // Removing a file that isn't there still returns 0; only the log shows it, with the negated
  // ENOENT, -2.
  EXPECT_EQ(removeparking(), 0);
  EXPECT_NE(root.day_logs().find("parking.bin remove error -2"), std::string::npos);
  mod_mode_flag = 0;
}

TEST(TimeZone, ZoneFileIsCopiedOnceAndUnknownIndicesCopyNothing) {
  TestRoot root;
  // Indices without a zone must create no file: an existing timezone.bin is never replaced, so a
  // bad one would stay.
  set_tz(399);
  set_tz(-1);
  EXPECT_FALSE(std::filesystem::exists(root.config("timezone.bin")));

  // 306 is also the time_zone_index that default_config sets.
  set_tz(306);
  EXPECT_EQ(root.read(kConfigRel + "timezone.bin"), root.read_abs("/usr/share/zoneinfo/Europe/Dublin"));
  set_tz(398);
  EXPECT_EQ(root.read(kConfigRel + "timezone.bin"), root.read_abs("/usr/share/zoneinfo/Europe/Dublin"))
      << "an existing file is left alone";
}

TEST(DayLog, LinesCarryTheTimeAndEndInCarriageReturnLineFeed) {
  TestRoot root;
  log_write("Start System\n");
  log_write("value %d", 42);
  std::string log = root.day_logs();
  // The time differs from run to run, so only the length is compared, using a placeholder of equal
  // width. The prefix takes 10 characters.
  ASSERT_EQ(log.size(), std::string("[hh:mm:ss]Start System\n\r\n[hh:mm:ss]value 42\r\n").size());
  EXPECT_EQ(log[0], '[');
  EXPECT_EQ(log[3], ':');
  EXPECT_EQ(log[6], ':');
  EXPECT_EQ(log[9], ']');
  // A newline in the message is kept and the line ending is added after it, so this entry ends in
  // \n\r\n while the next ends in \r\n.
  EXPECT_EQ(log.substr(10, 15), "Start System\n\r\n");
  EXPECT_EQ(log.substr(log.size() - 10), "value 42\r\n");
}

}  // namespace
