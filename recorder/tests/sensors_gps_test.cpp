// GPS receiver: NMEA checks, block cutting, stamping, validity, speed and
// clock, the LED and RTC on a simulated board, and the serial thread on a
// pseudo-terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "GPS.h"
#include "capture_rings.h"
#include "clock.h"
#include "main_app.h"
#include "sim_sensors.h"
#include "spine_test_root.h"
#include "video_capture.h"

namespace {

// The int64_t cast comes before the multiplication because 1,781,179,200 still fits a 32-bit int
// but a thousand times that does not.
constexpr int64_t kEpochMs = int64_t(1'781'179'200) * 1000;  // 2026-06-11 12:00:00 UTC

// The sum is taken over the body alone, without the dollar sign, as NMEA defines it. A test that
// wants a corrupt sentence has to change a character after this call, or the sum would match
// again.
std::string with_sum(const std::string& body) { return "$" + body + sim_nmea_checksum(body); }

std::string rmc(const std::string& status = "A", const std::string& knots = "10.0",
                const std::string& clock = "120000.000", const std::string& date = "110626") {
  return with_sum("GPRMC," + clock + "," + status + ",3733.9900,N,12658.6800,E," + knots + ",90.0," + date + ",,,A");
}

// Only the two fields that decide whether a fix counts can be varied: the quality, field 6, and
// the HDOP, field 8.
std::string gga(const std::string& quality = "1", const std::string& hdop = "0.9") {
  return with_sum("GPGGA,120000.000,3733.9900,N,12658.6800,E," + quality + ",08," + hdop + ",38.0,M,17.0,M,,");
}

// A block as the port delivers it: CR turned into LF.
std::string block(const std::string& a, const std::string& b) { return a + "\n\n" + b + "\n\n"; }

TEST(Nmea, ChecksumAndFields) {
  EXPECT_TRUE(nmea_checksum_ok(rmc()));
  std::string corrupt = rmc();
  // Index 10 is the second minute digit, so 120000 turns into 120900 while the old sum stays.
  corrupt[10] = '9';
  EXPECT_FALSE(nmea_checksum_ok(corrupt));
  // No asterisk at all here, and in the next line a first sum character that is not a hex digit.
  EXPECT_FALSE(nmea_checksum_ok("$GPRMC,1,2"));
  EXPECT_FALSE(nmea_checksum_ok("$GPRMC*Z1"));
  EXPECT_EQ(nmea_field(gga(), 6), "1");
  // Field 14 is the last one and the asterisk follows it directly, so an empty result shows that
  // the sum is not taken as field text. Field 40 lies past the end and also reads as empty.
  EXPECT_EQ(nmea_field(gga(), 14), "");
  EXPECT_EQ(nmea_field(gga(), 40), "");
}

TEST(GpsCutter, BlocksStartAtEachRmcAndTheRestWaits) {
  std::string buffer;
  const std::string next = "$GPRMC,1200";
  // The start of the next RMC is what completes the first block. The unfinished sentence has to
  // stay in the buffer so that the next read can continue it.
  auto blocks = gps_receive(buffer, block(rmc(), gga()) + next);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], block(rmc(), gga()));
  EXPECT_EQ(buffer, next);
}

TEST(GpsCutter, LongTextWithoutRmcIsCutBeforeItsLastLineBreak) {
  std::string buffer;
  // The text is 700 characters long: 697 go out with the first line break, and the second break
  // stays with "ab" as the remaining 3, so nothing is lost.
  const std::string text = std::string(696, 'x') + "\n\nab";
  auto blocks = gps_receive(buffer, text);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], std::string(696, 'x') + "\n");
  EXPECT_EQ(buffer, "\nab");
}

TEST(GpsCutter, LineNoiseNeverOutgrowsTheReceiveBuffer) {
  std::string buffer;
  // A fixed seed makes a failing read number come up again on the next run.
  srand(7);
  for (int read = 0; read < 2000; ++read) {
    std::string noise(GPS_READ_MAX, 'x');
    // The nine characters include all those of "$GPRMC", so the noise can also form parts of a
    // sentence start.
    for (char& c : noise) c = "x$\n,GPRMC"[rand() % 9];
    if (read % 7 == 0) noise.assign(GPS_READ_MAX, 'y');  // no line break at all
    if (read % 11 == 0) noise = "\n" + std::string(GPS_READ_MAX - 1, 'z');
    // The noise is cut to the room the buffer has left, because gps_receive appends to what
    // earlier rounds kept.
    gps_receive(buffer, noise.substr(0, gps_read_room(buffer.size())));
    ASSERT_LT(buffer.size(), GPS_RX_BUFFER_SIZE);
    ASSERT_LE(buffer.size(), GPS_CUT_LENGTH + 6) << read;
  }
}

TEST(GpsStamp, LinesGetTheStampInTheirLayout) {
  // The stamp is 15 characters: 13 digits and two brackets. The first case therefore grows from 6
  // characters to 21, which is also the length inserttime must return.
  const std::string S = "[1234567890123]";
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {"A\n\nB\n\n", "A\n\n" + S + "B\n\n"},
      {"\n\nA\n\nB\n\n", "\n\n" + S + "A\n\n" + S + "B\n\n"},
      {"\nA\n\nB", "\n" + S + "A\n\n" + S + "B"},
      {"\n\n", "\n\n" + S},
      {"\n", "\n" + S},
      {"A\n\n", "A\n\n"},  // one line: nothing stamped after the first
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(inserttime(out, c.input, S), c.text.size());
    EXPECT_EQ(out, c.text) << c.input;
  }
}

// The stamp carries local wall time as if it were UTC: 12:00 UTC is 21:00 in Seoul, so 32,400,000
// ms are added and the 250 ms are kept.
TEST(GpsStamp, LocalTimeCountedAsUtc) {
  setenv("TZ", "Asia/Seoul", 1);
  tzset();
  EXPECT_EQ(gps_stamp(kEpochMs + 250), "[" + std::to_string(kEpochMs + 250 + 9 * 3600 * 1000LL) + "]");
  // The zone belongs to the whole process, so it is put back for the tests that run later.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(GpsValidity, FixQualityHdopStatusAndChecksum) {
  std::string corrupt = gga();
  // The hour becomes 13 under the old sum, so this GGA has good quality and HDOP and can fail by
  // its checksum alone.
  corrupt[8] = '3';
  struct Case {
    std::string block;
    int valid;
  } cases[] = {
      {block(rmc(), gga()), 1},
      {block(rmc(), gga("2", "2.9")), 1},
      {block(rmc(), gga("0")), 0},
      {block(rmc(), gga("1", "3.5")), 0},
      {block(rmc(), gga("1", "10.5")), 0},  // a one-character test would take this for 1.x
      {block(rmc(), gga("1", "")), 0},
      {block(rmc("V"), gga()), 0},
      {block(rmc(), corrupt), 0},
      {gga() + "\n\n" + rmc() + "\n\n", 0},  // the GGA must follow a line break
  };
  for (const Case& c : cases) EXPECT_EQ(isvalid_gps_data(c.block), c.valid) << c.block;
}

TEST(GpsFields, RmcFieldsAreBoundedAndEmptyOnesCount) {
  const std::string with_empty_course = with_sum("GPRMC,120000.000,A,3733.9900,N,12658.6800,E,10.0,,110626,,,A");
  // Eight bytes hold seven characters and the terminating zero, which is why the ten-character
  // time below is cut to "120000.".
  char out[8];
  // Selector 1 asks for the date and 0 for the time. The empty course stands right before the
  // date, so a splitter that skips empty fields would miscount here. A block without an RMC gives
  // -1.
  EXPECT_EQ(Get_gps_data(with_empty_course + "\n\n", 1, out, sizeof out), 6);
  EXPECT_STREQ(out, "110626");
  EXPECT_EQ(Get_gps_data(with_empty_course, 0, out, sizeof out), 7);  // cut to the room given
  EXPECT_STREQ(out, "120000.");
  EXPECT_EQ(Get_gps_data(gga(), 0, out, sizeof out), -1);
}

// The result is cut, not rounded: 10 knots are 18.52 km/h and give 18, or 11.5 mph and give 11.
// The 26.998 knots are just over 50 km/h. Empty and negative text gives 0, and a huge number in
// plain digits stops at 999.
TEST(GpsFields, SpeedInTheConfiguredUnit) {
  EXPECT_EQ(gps_speed("10.0", 0), 18);
  EXPECT_EQ(gps_speed("10.0", 1), 11);
  EXPECT_EQ(gps_speed("26.998", 0), 50);
  EXPECT_EQ(gps_speed("", 0), 0);
  EXPECT_EQ(gps_speed("-5", 0), 0);
  EXPECT_EQ(gps_speed("1e300", 0), 0);
  EXPECT_EQ(gps_speed("99999999999999", 0), 999);
}

TEST(GpsFields, ReceiverTimeIsRangeChecked) {
  // The fraction of a second is dropped.
  EXPECT_EQ(gps_utc_time("120000.250", "110626"), kEpochMs / 1000);
  // In order: hour 99, minute 60, month 13, 31 June, day 0, a time one digit short, a letter in
  // the time, a date one digit short. 31 June needs a check of its own, since the C time functions
  // would turn it into 1 July.
  for (auto [clock, date] : {std::pair{"990000.000", "110626"}, {"126000.000", "110626"}, {"120000.000", "111326"},
                             {"120000.000", "310626"}, {"120000.000", "001226"}, {"12000.000", "110626"},
                             {"12a000.000", "110626"}, {"120000.000", "11062"}}) {
    EXPECT_EQ(gps_utc_time(clock, date), -1) << clock << " " << date;
  }
}

// Feeds blocks straight into insert_gps_data_at, without the serial thread, and looks at the
// result in the ring, the globals and the logs of the simulated LED and RTC. The receiver state is
// global, so SetUp has to reset it before each test.
class GpsBlocks : public testing::Test {
 protected:
  void SetUp() override {
    root_.write("dev/gpio_drv", "");
    root_.write("dev/rtc", "");
    root_.write("sim/rtc", "0\n");
    setenv("TZ", "UTC", 1);
    tzset();
    gps_reset_state();
    main_rk = MainRK{};
    LED_flag = 0;
    // None of the tests expects -2, so a -1 or 18 found later must have been written by the code
    // under test.
    overlay_speed = -2;
  }
  // The clock is set to the block's own arrival time first, so both agree and a test controls the
  // spacing of blocks through at_ms.
  void feed(const std::string& text, int64_t at_ms) {
    clock_use_scaled(clock_params_starting_now(0, kEpochMs + at_ms));
    insert_gps_data_at(text.data(), text.size(), uint64_t(kEpochMs + at_ms));
  }
  // The LED commands logged so far, in order.
  std::string leds() const {
    std::string all = root_.read("sim/gpio_drv.log"), out;
    // Takes the one character after each space, so log lines ending in " 5" and " 2" give "52".
    for (size_t at = 0; (at = all.find(' ', at)) != std::string::npos; ++at) out += all.substr(at + 1, 1);
    return out;
  }
  TestRoot root_;
};

// Six good blocks light the LED with one command, as it is sent only on a change. Three invalid
// blocks already blank the speed but leave the LED. The fourth, invalid for a different reason,
// switches it.
TEST_F(GpsBlocks, LedShowsTheFixAndNoFixAfterFourInvalidBlocks) {
  for (int i = 0; i < 6; ++i) feed(block(rmc(), gga()), i * 1000);
  EXPECT_EQ(leds(), "5");
  for (int i = 6; i < 9; ++i) feed(block(rmc("V"), gga()), i * 1000);
  EXPECT_EQ(leds(), "5");
  EXPECT_EQ(overlay_speed, -1);
  feed(block(rmc(), gga("0")), 9000);
  EXPECT_EQ(leds(), "52");
}

TEST_F(GpsBlocks, RtcIsWrittenAtMostEveryTenSecondsFromValidUtcFields) {
  // Writes fall at 0 s and 11 s: at 10 s the gap is not yet more than ten seconds, and the third
  // would come at 22 s, just after the loop ends.
  for (int i = 0; i <= 21; ++i) {
    const std::string clock = std::to_string(120000 + i) + ".000";
    feed(block(rmc("A", "10.0", clock), gga()), i * 1000);
  }
  const std::string log = root_.read("sim/rtc.log");
  EXPECT_NE(log.find("set 2026-06-11 12:00:00"), std::string::npos) << log;
  EXPECT_NE(log.find("set 2026-06-11 12:00:11"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(overlay_speed, 18);
}

TEST_F(GpsBlocks, BadReceiverTimeNeverReachesTheRtc) {
  // Hour 25 and day 32 spoil only the time. The fix itself is valid, so the LED still lights.
  feed(block(rmc("A", "10.0", "250000.000", "320626"), gga()), 0);
  EXPECT_EQ(root_.read("sim/rtc.log"), "");
  EXPECT_EQ(leds(), "5");
}

TEST_F(GpsBlocks, RingHoldsTheStampedBlockWithoutCorruptSentences) {
  std::string corrupt = gga();
  corrupt[12] = '7';
  feed(block(rmc(), gga()) + corrupt + "\n\n", 0);
  const std::string S = "[" + std::to_string(kEpochMs) + "]";
  ASSERT_EQ(gps_buf[0].buffer_status, 1);
  EXPECT_EQ(std::string(gps_buf[0].axisData, gps_buf[0].size),
            S + rmc() + "\n\n" + S + gga() + "\n\n");
  EXPECT_EQ(gps_buf[0].timeStamp, uint64_t(kEpochMs));
  EXPECT_EQ(gpsBufIdx, 1);
  EXPECT_EQ(currGPSBufIdx, 1);
}

TEST_F(GpsBlocks, SingleSentenceBlocksAndPureNoiseAreDropped) {
  feed(rmc() + "\n\n", 0);
  feed(rmc(), 1000);
  feed("garbage\n\n$GPxyz*00\n\n", 2000);
  EXPECT_EQ(gpsBufIdx, 0);
  EXPECT_EQ(gps_buf[0].buffer_status, 0);
}

TEST_F(GpsBlocks, LateBlockIsStampedOneSecondAfterThePrevious) {
  feed(block(rmc(), gga()), 0);
  // The stamp does not follow the arrival here: it is set 1.5 s before it, which keeps the track
  // at one block a second.
  feed(block(rmc(), gga()), 2500);  // arrives 2.5 s later
  EXPECT_EQ(gps_buf[1].timeStamp, uint64_t(kEpochMs + 1000));
}

// The serial thread on a pseudo-terminal: blocks reach the ring, and a
// hang-up of the feeding side makes the thread set the port up again.
TEST(GpsThread, ReadsThePortAndReopensAfterAHangUp) {
  TestRoot root;
  root.write("dev/gpio_drv", "");
  root.write("dev/rtc", "");
  root.write("sim/rtc", "0\n");
  main_rk = MainRK{};
  closeapp_flag = 0;
  SimGpsFeed feed;
  std::string error;
  ASSERT_TRUE(feed.open(root.path(), &error)) << error;
  clock_use_scaled(clock_params_starting_now(10, kEpochMs));
  ASSERT_EQ(GPS_Start(&main_rk), 0);
  // Real time, not the scaled clock, and one limit shared by all the waits below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto wait_for = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return root.day_logs().find("GPS Start") != std::string::npos; }));
  DrivePlan plan;
  plan.speed_kmh = 50;
  int64_t second = 0;
  // Each poll sends a further second, because a block is complete only once the RMC of the next
  // one has arrived.
  ASSERT_TRUE(wait_for([&] {
    feed.send(sim_nmea_second(kEpochMs + 1000 * second++, 37.5, 127.0, 50, GpsPhase::Fix));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return gpsBufIdx >= 2;
  }));
  EXPECT_EQ(overlay_speed, 50);
  feed.close();
  SimGpsFeed second_feed;  // the receiver comes back on a new terminal
  ASSERT_TRUE(second_feed.open(root.path(), &error)) << error;
  ASSERT_TRUE(wait_for([&] {
    const std::string logs = root.day_logs();
    // The log keeps the first start, so two different positions mean a second one was written.
    return logs.find("GPS Start") != logs.rfind("GPS Start");
  })) << root.day_logs();
  closeapp_flag = 1;
  ASSERT_TRUE(wait_for([&] { return root.day_logs().find("Serial end.") != std::string::npos; }));
  // The flag may be cleared only after the thread has ended, or the thread could miss the request
  // to stop.
  ASSERT_TRUE(wait_for([] { return gps_thread_ended(); }));
  closeapp_flag = 0;
}

}  // namespace
