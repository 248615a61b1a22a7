/*
 * Checks the recorder's board layer: power-loss debouncing, the button, GPIO commands, external
 * commands and the real-time clock. The power and button tests feed readings straight into step
 * functions, with time passed in as a number or not needed at all. The others create a TestRoot,
 * place files in it as devices, call the real functions and then read the logs left under sim/ or
 * the day log. RTC tests that call check_rtc or check_RTC first set a scaled clock with rate 0, so
 * time moves only when the code under test moves it and exact comparisons hold.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "board_devices.h"
#include "command_runner.h"
#include "main_app.h"
#include "rtc.h"
#include "spine_test_root.h"

namespace {

// Every RTC name answers: a name remembered by an earlier test still works.
void with_rtc(const TestRoot& root) {
  root.write("dev/rtc", "");
  root.write("dev/misc/rtc", "");
}

// Feeds one reading per poll the way the power thread paces itself and
// gives the time at which the flag would rise (or -1).
int64_t power_lost_at(int64_t absent_from, int64_t absent_for, int64_t run_for) {
  PowerDebounce debounce;
  int64_t now = 0;
  while (now < run_for) {
    bool absent = now >= absent_from && now < absent_from + absent_for;
    PowerReading reading = power_debounce_step(debounce, absent ? 0 : 1, uint64_t(now));
    if (reading == PowerReading::Lost) return now;
    // LowStarted is answered by another reading at the same time, without the 200 ms pause. Any
    // other reading moves time on, which is what ends the loop.
    if (reading != PowerReading::LowStarted) now += 200;
  }
  return -1;
}

// Readings fall on multiples of 200 ms, so absence from 1000 is first judged long enough at 2000.
// An absence of 1000 ms is over at that very reading and gives -1; one of 1100 ms still covers it
// and gives 2000.
TEST(PowerSense, AbsenceMustLastOneSecondBeforeTheFlagRises) {
  EXPECT_EQ(power_lost_at(1000, 900, 5000), -1);
  EXPECT_EQ(power_lost_at(1000, 1000, 5000), -1) << "present again at the 1000-ms reading";
  EXPECT_EQ(power_lost_at(1000, 1100, 5000), 2000);
  EXPECT_EQ(power_lost_at(1000, 1'000'000, 5000), 2000);
}

// After a report the next reading comes 200 ms later and a fresh 1000 ms has to pass: 1000 + 200 +
// 1000 = 2200. The following report would fall at 5800, beyond the loop.
TEST(PowerSense, LostPowerIsReportedAgainAboutEveryOnePointTwoSeconds) {
  PowerDebounce debounce;
  std::vector<uint64_t> lost;
  uint64_t now = 0;
  while (now < 5000) {
    PowerReading reading = power_debounce_step(debounce, 0, now);
    if (reading == PowerReading::Lost) lost.push_back(now);
    if (reading != PowerReading::LowStarted) now += 200;
  }
  EXPECT_EQ(lost, (std::vector<uint64_t>{1000, 2200, 3400, 4600}));
}

// Level 0 is pressed and 1 is released. The release that ends a press sets the flag from 2 to 1,
// and until something sets it back to 2 neither a press nor a release gives an event.
TEST(Button, OnePressGivesOneToggleAndPressesDuringItAreIgnored) {
  std::atomic<int32_t> flag{2};
  EXPECT_EQ(button_step(flag, 1), ButtonEvent::None);
  EXPECT_EQ(button_step(flag, 0), ButtonEvent::Down);
  // A held button gives Down once, however many polls see it.
  for (int held = 0; held < 30; ++held) EXPECT_EQ(button_step(flag, 0), ButtonEvent::None);
  EXPECT_EQ(button_step(flag, 1), ButtonEvent::Up);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(button_step(flag, 0), ButtonEvent::None) << "toggle prompt still playing";
  EXPECT_EQ(button_step(flag, 1), ButtonEvent::None);
  EXPECT_EQ(button_step(flag, -1), ButtonEvent::None) << "failed read";
  flag = 2;  // the prompt has finished
  EXPECT_EQ(button_step(flag, 0), ButtonEvent::Down);
}

// Both LED calls return 0, so the result alone doesn't tell whether a command reached the device;
// the log does. reboot_set runs while LED_flag is 1 and its command must be logged all the same.
TEST(BoardCommands, LedCommandsHonourTheLedFlagBoardCommandsDoNot) {
  TestRoot root;
  root.write("dev/gpio_drv", "");
  LED_flag = 0;
  EXPECT_EQ(led_set(LED_BLINK_END), 0);
  LED_flag = 1;
  EXPECT_EQ(led_set(LED_REC_NORMAL), 0);
  EXPECT_EQ(reboot_set(GPIO_SYSTEM_END), 0);
  // Puts the shared flag back to the value of the first led_set call. The same call then gives -1
  // at the end, so the difference comes from the removed device and not from the flag.
  LED_flag = 0;
  std::string log = root.read("sim/gpio_drv.log");
  EXPECT_NE(log.find(" 10\n"), std::string::npos);
  EXPECT_EQ(log.find(" 12\n"), std::string::npos);
  EXPECT_NE(log.find(" 50\n"), std::string::npos);

  std::filesystem::remove(root.path() + "/dev/gpio_drv");
  EXPECT_EQ(led_set(LED_BLINK_END), -1) << "no command device";
}

// A command that is held back still returns 0 and is logged with "(not run)", so callers carry on
// as on the board. Harmless commands such as cp do run, as the last part shows.
TEST(BoardCommands, SimulatedBoardRunsNothingThatActsOnTheHost) {
  TestRoot root;
  EXPECT_EQ(CommandRunner::run({"umount", "-l", root.path() + "/mnt/mmc"}), 0);
  EXPECT_EQ(CommandRunner::run({"/usr/sbin/flash_eraseall", "/dev/mtd/mtd3"}), 0);
  EXPECT_EQ(CommandRunner::run_script("/etc/profile"), 0) << "scripts outside the root are not run";
  root.write("proc_value", "120\n");
  // The path is taken relative to the simulated root. The old 120 is replaced and a newline is
  // added to the value.
  EXPECT_EQ(CommandRunner::write_board_file("/proc_value", "0", false), 0);
  EXPECT_EQ(root.read("proc_value"), "0\n");
  EXPECT_EQ(CommandRunner::write_board_file("/proc/sys/kernel/hung_task_timeout_secs", "0", false), -1)
      << "only files of the simulated board are written";

  std::string commands = root.read("sim/commands.log");
  EXPECT_NE(commands.find("umount -l " + root.path() + "/mnt/mmc (not run)"), std::string::npos);
  EXPECT_NE(commands.find("flash_eraseall /dev/mtd/mtd3 (not run)"), std::string::npos);
  EXPECT_NE(commands.find("/bin/sh /etc/profile (not run)"), std::string::npos);

  // A shell would split this name at the space and the semicolon. The copy succeeds only if each
  // argument reaches cp whole.
  const std::string spaced = root.path() + "/odd name; rm -rf x";
  std::filesystem::create_directories(spaced);
  root.write("odd name; rm -rf x/src", "zone");
  EXPECT_EQ(CommandRunner::run({"cp", spaced + "/src", spaced + "/dst"}), 0);
  EXPECT_EQ(root.read("odd name; rm -rf x/dst"), "zone") << "arguments stay single arguments";
}

// A clock behind the RTC gains 10 ms per step, with a carry: 995000 + 10000 microseconds becomes
// the next second and 5000. A clock ahead is never pulled back; beyond 86400 seconds, the RTC is
// to be rewritten instead. An RTC time of 0 means unreadable and also asks for a rewrite.
TEST(Rtc, RunningCheckCreepsTowardTheRtcOrRewritesIt) {
  struct Case {
    const char* what;
    timeval sys;
    time_t rtc;
    timeval moved_to;
    bool rewrite;
  } cases[] = {
      {"half a second behind", {999, 500000}, 1000, {999, 510000}, false},
      {"carry into the next second", {999, 995000}, 1000, {1000, 5000}, false},
      {"same second", {1000, 400000}, 1000, {1000, 400000}, false},
      {"23 hours ahead", {1000 + 23 * 3600, 0}, 1000, {1000 + 23 * 3600, 0}, false},
      {"one day ahead exactly", {1000 + 86400, 0}, 1000, {1000 + 86400, 0}, false},
      {"2 days ahead", {1000 + 2 * 86400, 0}, 1000, {1000 + 2 * 86400, 0}, true},
      {"rtc unreadable", {200000, 0}, 0, {200000, 0}, true},
  };
  for (const Case& c : cases) {
    // The step changes the time in place, so it gets a copy and the table stays constant.
    timeval sys = c.sys;
    bool rewrite = false;
    rtc_check_step(c.rtc, sys, rewrite);
    EXPECT_EQ(sys.tv_sec, c.moved_to.tv_sec) << c.what;
    EXPECT_EQ(sys.tv_usec, c.moved_to.tv_usec) << c.what;
    EXPECT_EQ(rewrite, c.rewrite) << c.what;
  }
}

TEST(Rtc, HalfASecondBehindIsCaughtUpTenMillisecondsPerCheck) {
  TestRoot root;
  with_rtc(root);
  // Virtual time stands almost still, so only the checks move the clock.
  clock_use_scaled(clock_params_starting_now(0, int64_t(1'700'000'000) * 1000 + 500));
  root.write("sim/rtc", "1\n");  // RTC one second ahead: 1700000001.5
  uint64_t before = clock_now_ms();
  int checks = 0;
  // The comparison is in whole seconds, so it ends when the clock reaches 1700000001.000: 500 ms
  // at 10 ms per check is 50 checks. The limit of 1000 ends the loop if the clock stops advancing.
  while (clock_time() < read_rtc() && checks < 1000) {
    EXPECT_EQ(check_rtc(), 0);
    ++checks;
  }
  EXPECT_EQ(checks, 50);
  EXPECT_EQ(clock_now_ms() - before, 500u);
  EXPECT_EQ(check_rtc(), 0);
  EXPECT_EQ(clock_now_ms() - before, 500u) << "caught up: left alone";
}

TEST(Rtc, ClockTwoDaysAheadRewritesTheRtc) {
  TestRoot root;
  with_rtc(root);
  clock_use_scaled(clock_params_starting_now(0, int64_t(1'700'000'000) * 1000));
  // The file holds the RTC's offset from the clock in seconds; -172800 is two days, past the
  // one-day limit.
  root.write("sim/rtc", "-172800\n");
  // The result is -1 although the RTC has been corrected by then, so -1 here doesn't mean that the
  // rewrite failed.
  EXPECT_EQ(check_rtc(), -1);
  EXPECT_EQ(read_rtc(), clock_time());
  EXPECT_NE(root.read("sim/rtc.log").find("set 2023-11-14 22:13:20"), std::string::npos);
  EXPECT_NE(root.day_logs().find("rtc time is strange"), std::string::npos);
}

TEST(Rtc, UnreadableRtcIsReportedOnceNotOnEveryCheck) {
  TestRoot root;  // no RTC device at all
  clock_use_scaled(clock_params_starting_now(0, int64_t(1'700'000'000) * 1000));
  for (int check = 0; check < 20; ++check) EXPECT_EQ(check_rtc(), -1);
  std::string log = root.day_logs();
  // Equal first and last positions mean at most one entry. They are also equal when there is none,
  // so the next check is needed too.
  EXPECT_EQ(log.find("rtc time is strange"), log.rfind("rtc time is strange"));
  EXPECT_NE(log.find("rtc time is strange"), std::string::npos);
}

TEST(Rtc, OnlyTheMiscDeviceAnswersThenItIsUsedForReadAndWrite) {
  TestRoot root;
  root.write("dev/misc/rtc", "");
  clock_use_scaled(clock_params_starting_now(0, int64_t(1'700'000'000) * 1000));
  int fd = xopen_rtc(O_RDONLY);
  EXPECT_GE(fd, 0);
  close(fd);
  // The clock stands at 1700000000, so reading back 1600000000 shows that the value came from the
  // RTC.
  write_rtc(1'600'000'000, 1);
  EXPECT_EQ(read_rtc(), 1'600'000'000);
  std::filesystem::remove(root.path() + "/dev/misc/rtc");
  EXPECT_EQ(read_rtc(), 0) << "no device: 0";
}

// check_RTC is a different function from check_rtc: it compares the clock with the build time and
// sets both clock and RTC when the clock is older.
TEST(Rtc, ClockOlderThanTheBuildIsSetToTheBuildTime) {
  TestRoot root;
  with_rtc(root);
  clock_use_scaled(clock_params_starting_now(0, int64_t(946'684'800) * 1000));  // 2000-01-01
  EXPECT_EQ(check_RTC(), 0);
  time_t build = GetBuildTime();
  EXPECT_EQ(clock_time(), build);
  EXPECT_EQ(read_rtc(), build);
  EXPECT_NE(root.day_logs().find("Current 946684800("), std::string::npos);

  EXPECT_EQ(check_RTC(), 0);
  EXPECT_EQ(clock_time(), build) << "a clock at the build time is left alone";
}

TEST(Rtc, BuildTimeTextsParseAsLocalTime) {
  // The texts are read as local time, so the zone is fixed to make the expected numbers hold on
  // any host. tzset makes the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(parse_build_time("Dec 17 2026", "02:23:21"), 1797474201);
  EXPECT_EQ(parse_build_time("Jan  1 2000", "00:00:00"), 946684800);
  // An unknown month name or an unreadable time gives -1, not a partly filled date.
  EXPECT_EQ(parse_build_time("Foo  1 2000", "00:00:00"), -1);
  EXPECT_EQ(parse_build_time("Jan  1 2000", "noon"), -1);
}

}  // namespace
