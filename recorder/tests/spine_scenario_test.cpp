// Black-box runs of the real recorder program on a simulated board, one run
// per scenario, on a clock ten times faster than real time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>

#include "board_devices.h"
#include "sim_harness.h"

namespace fs = std::filesystem;

namespace {

constexpr double kScale = 10;
// Real seconds, not board seconds: the wait loops compare it with steady_clock. At a scale of 10
// one wait can span 600 seconds of board time.
constexpr double kGuardS = 60;
constexpr const char* kZone = "Europe/Dublin";

int64_t wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads in binary so that CR LF pairs stay as written. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts overlapping matches too, because each search restarts one character after the last hit.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// True when every text appears, each after the one before.
bool in_order(const std::string& text, std::initializer_list<const char*> steps) {
  size_t at = 0;
  for (const char* step : steps) {
    at = text.find(step, at);
    if (at == std::string::npos) return false;
    // Steps past the start of the match, not its end, so neighbouring steps may share a character.
    // In "10 50 16 " the step " 50 " is found at 2 and " 16 " at 5, both using the same space.
    ++at;
  }
  return true;
}

// Gives each test its own temporary board root and a SimBoard on it. The usual order is lay_out(),
// changes to the card files, start(), running(), the scenario's own steps, then power_cycle() for
// the exit status. Results are read back as text from the day logs on the card and from the
// simulator's logs under "sim/".
class RecorderRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not const, because mkdtemp() writes the chosen name over the X characters in place.
    std::string pattern = fs::temp_directory_path() / "stavik-run-XXXXXX";
    root_ = mkdtemp(pattern.data());
    setenv("TZ", kZone, 1);
    tzset();
    board_ = std::make_unique<SimBoard>(root_);
  }
  void TearDown() override {
    // The board object goes first, so that it does not outlive the folder it works in.
    board_.reset();
    if (!HasFailure()) {
      // With an error_code, a failed removal does not throw and so cannot turn a passed test into
      // a failed one.
      std::error_code ec;
      fs::remove_all(root_, ec);
    } else {
      printf("board root kept: %s\n", root_.c_str());
    }
  }

  // A failed ASSERT here leaves only this helper, with the failure recorded; the calling test body
  // goes on.
  void lay_out(const SimLayout& layout) {
    std::string error;
    ASSERT_TRUE(board_->lay_out(layout, &error)) << error;
  }
  // The default time is taken anew at each call, so a run begins at the present wall-clock time
  // unless the test passes its own.
  void start(int64_t epoch_ms = wall_ms_now(), double scale = kScale) {
    std::string error;
    ASSERT_TRUE(board_->start(std::string(BIN_DIR) + "/Stavik", scale, epoch_ms, kZone, &error)) << error;
  }
  // The recorder has started its button and power threads: the main loop runs.
  bool running() { return board_->wait_for_text("sim/stavik.out", "power_main : Thread Detached", kGuardS); }

  // Removes power, waits for the shut-down path, gives power back and
  // gives the recorder's exit status.
  int power_cycle() {
    board_->set_power(false);
    // Power may only return after this line is logged: a cut shorter than a second is ignored, and
    // the run would then go on. The result -2 means the line never came, and power is left off.
    if (!wait_log("End System umount")) return -2;
    board_->set_power(true);
    return board_->wait_exit(kGuardS);
  }

  bool wait_log(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(kGuardS));
    while (std::chrono::steady_clock::now() < deadline) {
      if (day_logs().find(text) != std::string::npos) return true;
      // The logs are read once more after the exit, since the text may have been written between
      // the read above and the end of the program.
      if (board_->exited()) return day_logs().find(text) != std::string::npos;
      // Board time: 20 ms at a scale of 10 is a poll about every 2 real ms, while the deadline
      // stays on the real clock.
      board_->sleep_virtual_ms(20);
    }
    return false;
  }

  std::string day_logs() const {
    std::string all;
    std::error_code ec;
    std::vector<fs::path> files;
    // With an error_code, a missing "System" folder gives an empty list, so callers may poll
    // before the recorder has made it.
    for (const auto& entry : fs::directory_iterator(board_->card() + "/System", ec)) files.push_back(entry.path());
    // Directory iteration has no fixed order; sorting by name keeps the joined text the same from
    // one call to the next.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) all += slurp(file);
    return all;
  }
  std::string sim(const std::string& name) const { return board_->read("sim/" + name); }
  // Keeps the index from each time and index pair and puts a space after it, so prompt 2 followed
  // by prompt 4 reads "2 4 ". The tests compare with that trailing space.
  std::string prompts() const {
    std::string order;
    std::istringstream lines(sim("prompts.log"));
    std::string time, index;
    while (lines >> time >> index) order += index + " ";
    return order;
  }
  // Virtual times (ms) at which the prompts began.
  std::vector<int64_t> prompt_times() const {
    std::vector<int64_t> times;
    std::istringstream lines(sim("prompts.log"));
    int64_t time = 0;
    std::string index;
    while (lines >> time >> index) times.push_back(time);
    return times;
  }
  // Waits (on the real clock, with the guard) until `count` prompts began.
  bool wait_prompt_count(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(kGuardS));
    while (prompt_times().size() < count) {
      // The log is read again before giving up, so a prompt that began just before the exit still
      // counts.
      if (board_->exited() || std::chrono::steady_clock::now() > deadline) return prompt_times().size() >= count;
      board_->sleep_virtual_ms(20);
    }
    return true;
  }
  // Values stay as the text found in the log, each followed by a space, so tests can search for "
  // 50 " without also hitting 150.
  std::string gpio() const {
    std::string order;
    std::istringstream lines(sim("gpio_drv.log"));
    std::string time, byte;
    while (lines >> time >> byte) order += byte + " ";
    return order;
  }

  std::string root_;
  std::unique_ptr<SimBoard> board_;
};

TEST_F(RecorderRun, SimdriveRunsAMinuteAndTheShutDownPathInOrder) {
  std::string command = std::string(BIN_DIR) + "/simdrive --root '" + root_ + "' --seconds 60 --scale 10 > '" +
                        root_ + ".out' 2>&1";
  int raw = std::system(command.c_str());
  // The output is read and its file removed before the assert, because a failed assert leaves the
  // test and TearDown() removes only root_.
  std::string output = slurp(root_ + ".out");
  fs::remove(root_ + ".out");
  // system() gives a wait status; the exit code in it is valid only when the program ended
  // normally, hence the order of the two checks.
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << output;
  EXPECT_NE(output.find("card at " + root_ + "/mnt/mmc/Quorvane"), std::string::npos);

  std::string log = day_logs();
  // Deleting each well-formed line must leave nothing. The text part excludes only CR, so it
  // accepts the bare LF that the "Start System" entry carries before its CR LF.
  std::regex line_form(R"(\[\d\d:\d\d:\d\d\][^\r]*\r\n)");
  EXPECT_EQ(std::regex_replace(log, line_form, ""), "") << "every day-log line: [hh:mm:ss]text CR LF";
  EXPECT_NE(log.find("]Start System\n\r\n"), std::string::npos);
  EXPECT_TRUE(in_order(log, {"Power OFF", "End System - 1", "End System umount", "Power ON"})) << log;

  EXPECT_EQ(board_->read("mnt/mmc/Quorvane/Config/timezone.bin"), slurp("/usr/share/zoneinfo/Europe/Dublin"));
  EXPECT_EQ(gpio().substr(0, 5), "10 0 ");
  EXPECT_TRUE(in_order(gpio(), {" 50 ", " 16 "})) << "system end, then power-off LED: " << gpio();
  EXPECT_EQ(gpio().substr(gpio().size() - 4), "100 ");
  std::string dog = sim("watchdog.log");
  size_t feeds = count_of(dog, " feed\n");
  std::vector<int64_t> feed_times;
  std::istringstream dog_lines(dog);
  int64_t time = 0;
  std::string what;
  while (dog_lines >> time >> what) {
    if (what == "feed") feed_times.push_back(time);
  }
  // Four feeds give the loop below at least two gaps to check and keep the index size() - 2 valid.
  ASSERT_GE(feed_times.size(), 4u);
  // Leaves out the last gap. With four feeds it checks those ending at feeds 1 and 2; the one
  // ending at feed 3 has only an upper limit, since the power loss can bring that feed early.
  for (size_t i = 1; i + 1 < feed_times.size(); ++i) {
    EXPECT_GE(feed_times[i] - feed_times[i - 1], 10000) << "feed " << i;
    EXPECT_LE(feed_times[i] - feed_times[i - 1], 12000) << "feed " << i;
  }
  EXPECT_LE(feed_times.back() - feed_times[feed_times.size() - 2], 12000) << "last feed comes at the power loss";
  EXPECT_EQ(count_of(dog, " V\n"), 1u);
  std::string watchdog_file = board_->read("dev/watchdog");
  // Each feed leaves one zero byte in the device file, and "V" comes last: the character with
  // which a Linux watchdog is told that the close is intended. Seven feeds would give 8 bytes.
  EXPECT_EQ(watchdog_file, std::string(feeds, '\0') + "V");
  EXPECT_NE(sim("commands.log").find("umount -l " + root_ + "/mnt/mmc (not run)"), std::string::npos);
  EXPECT_EQ(prompts(), "2 4 ");
}

TEST_F(RecorderRun, ConfigurationVersionMismatchWritesDefaultsAndRecords) {
  SimLayout layout;
  // The second number is the one that differs here and leads to new defaults. The app_version
  // scenario raises the first to 3.011, and that stops the run instead.
  layout.version_bin = "3.010 3.000\n";
  layout.config.mod_sensitivity = 12;
  lay_out(layout);
  start();
  ASSERT_TRUE(running());
  EXPECT_EQ(power_cycle(), SIM_RESET_EXIT_CODE);
  // The compare below covers the raw bytes of the whole struct, so a field that default_config()
  // does not set is expected as zero.
  RKConfig defaults{};
  default_config(&defaults);
  EXPECT_EQ(board_->read("mnt/mmc/Quorvane/Config/config.bin"),
            std::string(reinterpret_cast<const char*>(&defaults), sizeof defaults));
  EXPECT_EQ(prompts(), "2 16 4 ");
  EXPECT_NE(day_logs().find("config version miss match!!"), std::string::npos);
}

struct EarlyStop {
  // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores. The test body compares it with "settime" and "short_settime" to choose the file
  // it writes.
  const char* name;
  // Called before lay_out(), so it can shape the layout but not edit card files. A plain function
  // pointer accepts only lambdas without captures.
  void (*prepare)(SimLayout&, SimBoard&);
  const char* logged;     // day-log text that must appear
  const char* prompts;    // prompt order
};

class RecorderEarlyStop : public RecorderRun, public ::testing::WithParamInterface<EarlyStop> {};

TEST_P(RecorderEarlyStop, StopsBeforeRecordingAndAsksForTheReset) {
  SimLayout layout;
  GetParam().prepare(layout, *board_);
  lay_out(layout);
  // These files are written here because prepare() runs before lay_out() has set up the card.
  if (std::string(GetParam().name) == "settime") {
    const uint32_t value = 1'700'000'000;
    // Least significant byte first: 1,700,000,000 is 0x6553F100, so the file holds 00 F1 53 65.
    uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    std::ofstream(board_->card() + "/Config/settime.bin", std::ios::binary).write(reinterpret_cast<char*>(bytes), 4);
  } else if (std::string(GetParam().name) == "short_settime") {
    // Two bytes instead of four: the bad length is logged, yet the run ends with the same prompt
    // 21 and the file is removed as well.
    std::ofstream(board_->card() + "/Config/settime.bin", std::ios::binary) << "ab";
  }
  start();
  // No power change is made here; the recorder must end by itself with the reset code.
  EXPECT_EQ(board_->wait_exit(kGuardS), SIM_RESET_EXIT_CODE);
  std::string log = day_logs();
  EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
  EXPECT_EQ(log.find("Start System"), std::string::npos);
  EXPECT_EQ(prompts(), GetParam().prompts);
  // A settime file that stayed on the card would be found again at the next start.
  EXPECT_FALSE(board_->exists("mnt/mmc/Quorvane/Config/settime.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, RecorderEarlyStop,
    ::testing::Values(
        EarlyStop{"app_version", [](SimLayout& l, SimBoard&) { l.version_bin = "3.011 3.010\n"; },
                  "App version miss match", "16 "},
        EarlyStop{"system_version", [](SimLayout& l, SimBoard&) { l.kernel_version = "1.32"; },
                  "system version miss match!!", "16 "},
        EarlyStop{"wrong_variant",
                  [](SimLayout& l, SimBoard&) {
                    // Both settings are needed: without the system info the inittab decides the
                    // variant, and that one is not the GPS kind. With "Model=PRODUCT" the same
                    // inittab does not stop the run.
                    l.write_system_info = false;
                    l.gps_inittab = false;
                  },
                  "This F/W is GPS, but set is NORMAL Product.", "16 "},
        EarlyStop{"settime", [](SimLayout&, SimBoard&) {}, "RTC_SET_TIME :: [1700000000]", "21 "},
        EarlyStop{"short_settime", [](SimLayout&, SimBoard&) {}, "settime.bin holds 2 bytes", "21 "}),
    [](const ::testing::TestParamInfo<EarlyStop>& info) { return std::string(info.param.name); });

TEST_F(RecorderRun, ClockSettingFromTheCardGoesToTheRtcAsUtc) {
  lay_out(SimLayout{});
  const uint32_t value = 1'700'000'000;
  uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  std::ofstream(board_->card() + "/Config/settime.bin", std::ios::binary).write(reinterpret_cast<char*>(bytes), 4);
  start();
  EXPECT_EQ(board_->wait_exit(kGuardS), SIM_RESET_EXIT_CODE);
  // 1,700,000,000 seconds after the start of 1970, written as a UTC date and time.
  EXPECT_NE(sim("rtc.log").find("set 2023-11-14 22:13:20"), std::string::npos);
}

TEST_F(RecorderRun, ClockBeforeTheBuildIsSetToTheBuildTime) {
  lay_out(SimLayout{});
  // The cast comes first because the product, 946,684,800,000, does not fit in 32 bits.
  start(int64_t(946'684'800) * 1000);  // 2000-01-01
  ASSERT_TRUE(running());
  // The two free digits accept 946684800 to 946684899, which leaves the recorder 100 board
  // seconds, or 10 real ones, to reach this log line.
  EXPECT_TRUE(std::regex_search(day_logs(), std::regex(R"(\]Current 9466848\d\d\(0\), build \d+)")));
  EXPECT_NE(sim("rtc.log").find(" set 20"), std::string::npos);
  EXPECT_NE(sim("clock.log").find("settimeofday"), std::string::npos);
  EXPECT_EQ(power_cycle(), SIM_RESET_EXIT_CODE);
}

TEST_F(RecorderRun, PowerDipShorterThanASecondIsIgnored) {
  lay_out(SimLayout{});
  // A slower clock keeps the dip well inside the second on a loaded machine.
  start(wall_ms_now(), 2);
  ASSERT_TRUE(running());
  board_->set_power(false);
  // 150 real ms at a scale of 2.
  board_->sleep_virtual_ms(300);
  board_->set_power(true);
  // Waits well past the one-second limit, so that a shut-down started by the dip would have shown
  // itself before the checks.
  board_->sleep_virtual_ms(2000);
  EXPECT_FALSE(board_->exited());
  EXPECT_EQ(day_logs().find("Power OFF"), std::string::npos);
  EXPECT_EQ(power_cycle(), SIM_RESET_EXIT_CODE);
}

TEST_F(RecorderRun, PowerLossLongerThanASecondEndsTheRunAndPowerReturnResets) {
  lay_out(SimLayout{});
  // Put on the card before the start, so that its absence at the end shows that the run removed
  // it.
  std::ofstream(board_->card() + "/Config/parking.bin", std::ios::binary) << '\x01';
  start();
  ASSERT_TRUE(running());
  EXPECT_EQ(power_cycle(), SIM_RESET_EXIT_CODE);
  std::string log = day_logs();
  EXPECT_LT(log.find("Power OFF"), log.find("End System - 1"));
  EXPECT_GE(count_of(log, "Power OFF"), 2u) << "repeated while power stays away";
  EXPECT_TRUE(in_order(gpio(), {" 50 ", " 16 "})) << "system end, then power-off LED: " << gpio();
  EXPECT_EQ(prompts(), "2 4 ");
  EXPECT_FALSE(board_->exists("mnt/mmc/Quorvane/Config/parking.bin"));
}

TEST_F(RecorderRun, ButtonPressDuringTheTogglePromptIsIgnored) {
  SimLayout layout;
  // The second press and the waits after it take 1500 ms of board time, which must fit inside this
  // prompt.
  layout.prompt_ms = 4000;
  lay_out(layout);
  start();
  ASSERT_TRUE(running());
  // The press is held until the button thread has seen it, however late
  // a loaded machine lets it run.
  board_->set_button(true);
  ASSERT_TRUE(board_->wait_for_text("sim/stavik.out", "Key event = down", kGuardS));
  board_->set_button(false);
  ASSERT_TRUE(wait_log("Key event = up"));
  board_->set_button(true);
  board_->sleep_virtual_ms(1000);
  board_->set_button(false);
  board_->sleep_virtual_ms(500);
  // Only the first release is logged; the second press left no trace.
  EXPECT_EQ(count_of(day_logs(), "Key event = up"), 1u);
  EXPECT_EQ(power_cycle(), SIM_RESET_EXIT_CODE);
}

TEST_F(RecorderRun, OutOfDomainConfigurationIsClampedAndTheCardFileKept) {
  SimLayout layout;
  layout.config.mod_sensitivity = 177;
  layout.config.g3_sensitivity_y = 250;
  layout.config.video_bitrate = 7;
  layout.config.normal_recording_filesize = 0;
  // Fills the whole array and leaves no room for a terminating zero, which the log must report.
  memset(layout.config.serial_num, 'S', sizeof layout.config.serial_num);
  memset(layout.config.name, 'N', sizeof layout.config.name);
  lay_out(layout);
  std::string card_file = board_->read("mnt/mmc/Quorvane/Config/config.bin");
  start();
  ASSERT_TRUE(running());
  std::string log = day_logs();
  for (const char* field : {"mod_sensitivity 177", "g3_sensitivity_y 250", "video_bitrate 7",
                            "normal_recording_filesize 0", "serial_num not terminated", "name not terminated"}) {
    EXPECT_NE(log.find(field), std::string::npos) << field;
  }
  EXPECT_EQ(power_cycle(), SIM_RESET_EXIT_CODE);
  // The corrected values are used by the run but not written back, unlike after a version
  // mismatch, where config.bin is replaced.
  EXPECT_EQ(board_->read("mnt/mmc/Quorvane/Config/config.bin"), card_file);
}

TEST_F(RecorderRun, MassProductBoardDoesNotLookAtTheInittab) {
  SimLayout layout;
  // This model line lets the run start although the inittab below is the one that stops the
  // wrong_variant scenario.
  layout.system_info = "Board=x\nModel=PRODUCT\n";
  layout.gps_inittab = false;
  lay_out(layout);
  start();
  ASSERT_TRUE(running());
  EXPECT_NE(day_logs().find("Mass Product Version"), std::string::npos);
  EXPECT_EQ(power_cycle(), SIM_RESET_EXIT_CODE);
}

TEST_F(RecorderRun, UnwritableCardRepeatsItsPromptEveryTenSeconds) {
  lay_out(SimLayout{});
  // A dangling link where the "Record" folder belongs: it cannot be made.
  fs::remove(board_->card() + "/Record");
  fs::create_symlink(root_ + "/nowhere/Record", board_->card() + "/Record");
  start();
  ASSERT_TRUE(wait_prompt_count(2)) << prompts();
  // The power thread is not running this early, so the loop lasts until
  // the board loses its power; the run is ended here.
  EXPECT_FALSE(board_->exited());
  // Only the first two prompts are compared, as the loop may have begun more by now.
  EXPECT_EQ(prompts().substr(0, 6), "18 18 ");
  std::vector<int64_t> times = prompt_times();
  EXPECT_GE(times[1] - times[0], 10000) << "on the board's clock";
  std::string log = day_logs();
  EXPECT_NE(log.find("Failed create " + board_->card() + "/Record directory"), std::string::npos);
  EXPECT_NE(log.find("End System - 3"), std::string::npos);
  EXPECT_EQ(log.find("Start System"), std::string::npos);
}

}  // namespace
