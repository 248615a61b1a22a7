// G-sensor: thresholds, the shock and movement judgement, automatic
// parking, and the step on a simulated board's acceleration file.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "3g.h"
#include "bytes_be.h"
#include "capture_rings.h"
#include "clock.h"
#include "file_format.h"
#include "main_app.h"
#include "sim_sensors.h"
#include "spine_test_root.h"

namespace {

constexpr int64_t kEpochMs = int64_t(1'700'000'000) * 1000;

TEST(GSensorThresholds, SensitivityGivesRawCounts) {
  const std::pair<int, int> table[] = {{0, 140}, {10, 127}, {20, 114}, {30, 101}, {40, 88},  {50, 76},
                                       {60, 63}, {70, 50},  {80, 37},  {90, 24},  {100, 12}};
  for (auto [sensitivity, threshold] : table) EXPECT_EQ(g3_threshold(sensitivity), threshold) << sensitivity;
}

MainRK history_of(GSample sample) {
  MainRK rk{};
  for (int i = 0; i < kGSensorHistory; ++i) g3_push_history(&rk, sample);
  return rk;
}

TEST(GSensorJudge, MovementAndShockAgainstTheHistory) {
  const int32_t thr[3] = {76, 76, 76};
  struct Case {
    GSample sample;
    bool moving;
    bool shock;
  } cases[] = {
      {{10, 0, 256}, false, false},   // 10 counts is not moving
      {{11, 0, 256}, true, false},    // 11 is
      {{0, -11, 256}, true, false},   // any axis, either sign
      {{76, 0, 256}, true, false},    // at the threshold: no shock
      {{77, 0, 256}, true, true},     // over it
      {{0, 0, 256 + 77}, true, true},
  };
  const MainRK rk = history_of({0, 0, 256});
  for (const Case& c : cases) {
    const GSampleVerdict v = g3_judge(rk, c.sample, thr);
    EXPECT_EQ(v.moving, c.moving) << c.sample.x << "," << c.sample.y << "," << c.sample.z;
    EXPECT_EQ(v.shock, c.shock) << c.sample.x << "," << c.sample.y << "," << c.sample.z;
  }
}

TEST(GSensorJudge, OneOldEntryIsEnoughAndTheHistoryShifts) {
  MainRK rk = history_of({0, 0, 256});
  g3_push_history(&rk, {0, 0, 256});
  rk.normalized_x[19] = -77;  // only the oldest entry differs
  const int32_t thr[3] = {76, 76, 76};
  EXPECT_TRUE(g3_judge(rk, {1, 0, 256}, thr).shock);
  g3_push_history(&rk, {5, 0, 256});
  EXPECT_EQ(rk.normalized_x[0], 5);
  EXPECT_EQ(rk.normalized_x[19], 0);  // the -77 entry dropped out
  EXPECT_FALSE(g3_judge(rk, {1, 0, 256}, thr).shock);
}

// Runs the parking state over samples 100 ms apart; `moving(i)` says
// whether sample i moves. Gives the index of the first change, or -1.
template <typename Moving>
int first_change(AutoParking& state, bool& parking, int samples, Moving moving, ParkingChange* change) {
  for (int i = 0; i < samples; ++i) {
    const uint64_t now = 1'000'000 + uint64_t(i) * 100;
    ParkingChange c = auto_parking_window(state, now, parking);
    if (c == ParkingChange::None) c = auto_parking_count(state, now, parking, moving(i));
    if (c != ParkingChange::None) {
      parking = c == ParkingChange::Enter;
      *change = c;
      return i;
    }
  }
  return -1;
}

TEST(AutoParking, AStillWindowEntersParkingMode) {
  AutoParking state;
  bool parking = false;
  ParkingChange change{};
  // 179 moving samples in the window still count as standing.
  const int at = first_change(state, parking, 7000, [](int i) { return i < 179; }, &change);
  EXPECT_EQ(change, ParkingChange::Enter);
  EXPECT_EQ(at, 6001);  // the first sample more than 600000 ms after the window start
}

TEST(AutoParking, DrivingRestartsTheWindowAndNeverParks) {
  AutoParking state;
  bool parking = false;
  ParkingChange change = ParkingChange::None;
  // Bursts of 180 moving samples every 500 s: each burst restarts the window.
  EXPECT_EQ(first_change(state, parking, 20000, [](int i) { return i % 5000 < 180; }, &change), -1);
  EXPECT_FALSE(parking);
}

TEST(AutoParking, OneHundredEightyMovingSamplesLeaveParkingMode) {
  AutoParking state;
  bool parking = true;
  ParkingChange change{};
  EXPECT_EQ(first_change(state, parking, 1000, [](int) { return true; }, &change), 179);
  EXPECT_EQ(change, ParkingChange::Leave);
}

class GSensorStep : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() + "/proc/smb380");
    for (const char* f : {"bandwidth", "range"}) root_.write(std::string("proc/smb380/") + f, "");
    set_acceleration({0, 0, 256});
    g3_reset_state();
    main_rk = MainRK{};
    default_config(&main_rk.rk_config);
    main_rk.rk_config.alert_record_mod_event = 0;  // no prompt threads in-process
    mod_mode_flag = 0;
    for (long i = 0; i < SEN3G_BUF_COUNT; ++i) sen_3g_buf[i] = Sen3GBuf{};
    curr3GBufIdx = 0;
    at(0);
    RKFileFormat ff;
    ASSERT_EQ(set_3g_gfactor(&main_rk, &ff), 0);
  }
  void TearDown() override {
    mod_mode_flag = 0;
    sen_3g_event_flag = 0;
  }
  void at(int64_t ms) { clock_use_scaled(clock_params_starting_now(0, kEpochMs + ms)); }
  void set_acceleration(Acceleration a) { ASSERT_TRUE(sim_write_acceleration(root_.path(), a)); }

  TestRoot root_;
};

TEST_F(GSensorStep, TakesOneSamplePer100MsIntoTheRingBigEndian) {
  at(1000);
  set_acceleration({-2, 300, 256});
  ASSERT_EQ(insert_3g_data(&main_rk), 0);
  at(1050);  // 50 ms later: no sample
  ASSERT_EQ(insert_3g_data(&main_rk), 0);
  EXPECT_EQ(main_rk.sen3gBufIdx, 1u);
  EXPECT_EQ(sen_3g_buf[0].buffer_status, 1);
  EXPECT_EQ(sen_3g_buf[0].timeStamp, uint64_t(kEpochMs + 1000));
  EXPECT_EQ(GetINT16(sen_3g_buf[0].axisData), -2);
  EXPECT_EQ(GetINT16(sen_3g_buf[0].axisData + 2), 300);
  EXPECT_EQ(GetINT16(sen_3g_buf[0].axisData + 4), 256);
  at(1100);
  ASSERT_EQ(insert_3g_data(&main_rk), 0);
  EXPECT_EQ(main_rk.sen3gBufIdx, 2u);
  EXPECT_EQ(curr3GBufIdx, 1);
}

TEST_F(GSensorStep, ShockRaisesTheFlagAndThresholdsLeaveTheConfigurationAlone) {
  at(1000);
  set_acceleration({76, 0, 256});
  insert_3g_data(&main_rk);
  EXPECT_EQ(sen_3g_event_flag, 0);
  at(1100);
  set_acceleration({77, 0, 256});  // 1 off the newest entry, 77 off the older ones
  insert_3g_data(&main_rk);
  EXPECT_EQ(sen_3g_event_flag, 1);
  EXPECT_EQ(main_rk.rk_config.g3_sensitivity_x, 50);
  EXPECT_EQ(g3_thresholds.normal[0], 76);
  EXPECT_EQ(g3_thresholds.parking[0], 37);
}

TEST_F(GSensorStep, ShortOrMissingReadingIsAnErrorAndStoresNothing) {
  at(1000);
  root_.write("proc/smb380/acceleration", std::string("\x01\x02\x03\x04\x05", 5));
  EXPECT_EQ(insert_3g_data(&main_rk), -1);
  std::filesystem::remove(root_.path() + "/proc/smb380/acceleration");
  at(1100);
  EXPECT_EQ(insert_3g_data(&main_rk), -1);
  EXPECT_EQ(main_rk.sen3gBufIdx, 0u);
  EXPECT_EQ(sen_3g_buf[0].buffer_status, 0);
}

TEST_F(GSensorStep, FailedSetUpReadStillGivesThresholdsAndNoShockFromRoadNoise) {
  // The sensor cannot be read at set-up; later it reads a drive's road noise.
  std::filesystem::remove(root_.path() + "/proc/smb380/acceleration");
  g3_thresholds = GSensorThresholds{};
  main_rk = MainRK{};
  default_config(&main_rk.rk_config);
  main_rk.rk_config.alert_record_mod_event = 0;
  RKFileFormat ff;
  EXPECT_EQ(set_3g_gfactor(&main_rk, &ff), -1);
  EXPECT_EQ(g3_thresholds.normal[0], 76);
  EXPECT_EQ(g3_thresholds.parking[2], 37);

  DrivePlan plan;
  plan.speed_kmh = 50;
  int64_t t = 1000;
  for (; t < 1000 + 60 * 100; t += 100) {
    at(t);
    set_acceleration(sim_acceleration_at(plan, t));
    ASSERT_EQ(insert_3g_data(&main_rk), 0);
    ASSERT_EQ(sen_3g_event_flag, 0) << "shock without a knock at " << t;
  }
  plan.shock_at_s = double(t) / 1000;
  at(t);
  set_acceleration(sim_acceleration_at(plan, t));
  insert_3g_data(&main_rk);
  EXPECT_EQ(sen_3g_event_flag, 1);
}

TEST_F(GSensorStep, FullRingDropsTheSampleButTheHistoryMoves) {
  for (long i = 0; i < SEN3G_BUF_COUNT; ++i) sen_3g_buf[i].buffer_status = 1;
  at(1000);
  set_acceleration({40, 0, 256});
  ASSERT_EQ(insert_3g_data(&main_rk), 0);
  EXPECT_EQ(main_rk.sen3gBufIdx, 0u);
  EXPECT_EQ(main_rk.normalized_x[0], 40);
}

TEST_F(GSensorStep, AutoParkingFollowsTheStepsAndButtonResetsTheWindow) {
  int64_t t = 1000;
  int moving_samples = 0;
  auto step_until = [&](int64_t end, bool move) {
    for (; t < end; t += 100) {
      at(t);
      // Alternating 0 and 30 counts: every sample moves, none is a shock.
      if (move) set_acceleration({int16_t(moving_samples++ % 2 ? 0 : 30), 0, 256});
      insert_3g_data(&main_rk);
    }
  };
  step_until(1000 + 300000, false);
  reset_auto_parking();  // the driver toggled: the window starts again
  step_until(1000 + 600200, false);
  EXPECT_EQ(mod_mode_flag, 0);
  step_until(1000 + 900200, false);
  EXPECT_EQ(mod_mode_flag, 1);
  step_until(t + 179 * 100, true);
  EXPECT_EQ(mod_mode_flag, 1);
  step_until(t + 100, true);
  EXPECT_EQ(mod_mode_flag, 0);
}

TEST_F(GSensorStep, NoAutoParkingKeepsTheModeButNotTheShock) {
  main_rk.rk_config.no_auto_parking = 1;
  for (int64_t t = 1000; t < 1000 + 700000; t += 1000) {
    at(t);
    insert_3g_data(&main_rk);
  }
  EXPECT_EQ(mod_mode_flag, 0);
  at(1000 + 700100);
  set_acceleration({1200, 0, 256});
  insert_3g_data(&main_rk);
  EXPECT_EQ(sen_3g_event_flag, 1);
}

// The harness's drive loop held up from 950 ms to 1400 ms, past the whole
// planned knock (1000-1300 ms): the knock is put up once when the loop gets
// there, the recorder reads it as a shock, and it stays 300 ms from then, or
// until the recorder has read it twice when the recorder is slower.
TEST_F(GSensorStep, LateHarnessLoopGivesTheKnockOnceForItsWholeLength) {
  DrivePlan plan;
  plan.speed_kmh = 50;
  plan.shock_at_s = 1.0;
  for (const bool recorder_reads : {true, false}) {
    SCOPED_TRACE(recorder_reads ? "recorder reads" : "recorder stands");
    sen_3g_event_flag = 0;
    SimDrive drive(plan);
    SimGSensor sensor;
    ASSERT_TRUE(sensor.open(root_.path()));
    auto step = [&](int64_t t) {
      EXPECT_FALSE(drive.advance(t).park);
      return sensor.drive(drive.given(), t);
    };
    // Looking at the file is a reading too.
    auto knock_shown = [&] { return root_.read("proc/smb380/acceleration") == std::string("\xb0\x04\x7c\xfc\xdc\x05", 6); };
    EXPECT_FALSE(step(950));
    EXPECT_TRUE(step(1400));
    if (recorder_reads) {
      for (int64_t t : {1400, 1500}) {
        at(t);
        insert_3g_data(&main_rk);
      }
      EXPECT_EQ(sen_3g_event_flag, 1);
      EXPECT_FALSE(step(1650));
      EXPECT_TRUE(knock_shown()) << "held 300 ms from when it was given";
      EXPECT_FALSE(step(1700));
      EXPECT_FALSE(knock_shown());
    } else {
      EXPECT_FALSE(step(1700));
      EXPECT_TRUE(knock_shown()) << "read once";
      EXPECT_FALSE(step(1750));
      EXPECT_TRUE(knock_shown()) << "read twice";
      EXPECT_FALSE(step(1800));
      EXPECT_FALSE(knock_shown());
    }
    for (int64_t t = 1900; t < 5000; t += 50) {
      EXPECT_FALSE(step(t)) << "a second knock at " << t;
      EXPECT_FALSE(knock_shown());
    }
  }
}

// A park the loop reaches late begins when reached, once, for its whole
// planned length; the GPS speed and the G-sensor follow it.
TEST(SimDrive, LateParkBeginsWhenReachedAndLastsItsWholeLength) {
  DrivePlan plan;
  plan.speed_kmh = 30;
  plan.park_from_s = 2;
  plan.park_to_s = 3;
  SimDrive drive(plan);
  EXPECT_FALSE(drive.advance(1950).park);
  EXPECT_TRUE(drive.advance(2600).park);
  EXPECT_FALSE(drive.advance(2650).park);
  EXPECT_FALSE(drive.advance(9000).park);
  const DrivePlan& given = drive.given();
  EXPECT_TRUE(given.driving_at(2.55));
  EXPECT_FALSE(given.driving_at(2.6));
  EXPECT_FALSE(given.driving_at(3.55));
  EXPECT_TRUE(given.driving_at(3.6));
  const Acceleration still = sim_acceleration_at(given, 3550);
  EXPECT_EQ(still.x, 0);
  EXPECT_EQ(still.z, 256);

  plan.park_to_s = -1;  // parked to the end
  SimDrive to_the_end(plan);
  EXPECT_TRUE(to_the_end.advance(2600).park);
  EXPECT_FALSE(to_the_end.given().driving_at(1e6));
}

}  // namespace
