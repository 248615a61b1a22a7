/*
 * Checks how captured data gets its time stamps and what producers do when the ring is full. The
 * stamp functions are pure apart from a correction that the caller keeps and passes back in, so
 * those tests need no clock. Ring positions, busy counters and report intervals are tested at
 * their exact limits. The overrun and writer-wait tests use the real shared flags, wake-up and
 * clock, and put back what they change so that later tests start from a known state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include "capture_rings.h"
#include "clock.h"
#include "main_app.h"
#include "spine_test_root.h"
#include "thread_waits.h"

namespace {

// rev is the running correction in milliseconds, zero or negative: a stamp is normally now + rev.
// prev is the previous stamp, not the previous arrival time.
struct StampCase {
  const char* what;
  StampedStream stream;
  uint64_t prev;
  uint64_t now;
  int32_t rev_before;
  uint64_t stamp;
  int32_t rev_after;
  bool stepped_back;
};

constexpr uint64_t T = 1'700'000'000'000;

// D is the nominal spacing. A late sample is stamped prev + D and the excess goes into rev: T +
// 100 gives T + 64 and -36. rev stops at -192 for G.726, -256 for AAC and -3000 for GPS, so a 300
// ms gap gives 300 - 192 = 108. A clock step back restarts audio at prev + D with rev 0, but GPS
// follows the clock back and reports no step.
TEST(CaptureRings, TimeStampCorrectionTable) {
  const StampCase cases[] = {
      // G.726 audio, D = 64
      {"g726 on time", StampedStream::G726Audio, T, T + 64, 0, T + 64, 0, false},
      {"g726 early", StampedStream::G726Audio, T, T + 40, 0, T + 40, 0, false},
      {"g726 early under correction", StampedStream::G726Audio, T, T + 80, -30, T + 64, -16, false},
      {"g726 late", StampedStream::G726Audio, T, T + 100, 0, T + 64, -36, false},
      {"g726 gap edge 256", StampedStream::G726Audio, T, T + 256, 0, T + 64, -192, false},
      {"g726 300 ms gap", StampedStream::G726Audio, T, T + 300, 0, T + 108, -192, false},
      {"g726 clock back", StampedStream::G726Audio, T, T - 500, -10, T + 64, 0, true},
      // AAC audio, D = 128
      {"aac on time", StampedStream::AacAudio, T, T + 128, 0, T + 128, 0, false},
      {"aac late", StampedStream::AacAudio, T, T + 200, 0, T + 128, -72, false},
      {"aac deep correction kept", StampedStream::AacAudio, T, T + 456, -256, T + 200, -256, false},
      {"aac gap edge 384", StampedStream::AacAudio, T, T + 384, 0, T + 128, -256, false},
      {"aac gap edge 383", StampedStream::AacAudio, T, T + 383, 0, T + 128, -255, false},
      {"aac clock back", StampedStream::AacAudio, T, T - 1, 0, T + 128, 0, true},
      // GPS blocks, D = 1000
      {"gps on time", StampedStream::Gps, T, T + 1000, 0, T + 1000, 0, false},
      {"gps late", StampedStream::Gps, T, T + 1500, 0, T + 1000, -500, false},
      {"gps deep correction kept", StampedStream::Gps, T, T + 5000, -3000, T + 2000, -3000, false},
      {"gps gap", StampedStream::Gps, T, T + 4001, 0, T + 1001, -3000, false},
      {"gps earlier than previous", StampedStream::Gps, T, T - 2000, 0, T - 5000, -3000, false},
      {"gps early", StampedStream::Gps, T, T + 900, 0, T + 900, 0, false},
  };
  for (const StampCase& c : cases) {
    // Passed by reference and updated, so each case starts from its own value.
    int32_t rev = c.rev_before;
    bool stepped_back = false;
    EXPECT_EQ(corrected_time_stamp(c.stream, c.now, c.prev, rev, false, &stepped_back), c.stamp) << c.what;
    EXPECT_EQ(rev, c.rev_after) << c.what;
    EXPECT_EQ(stepped_back, c.stepped_back) << c.what;
  }
}

TEST(CaptureRings, FirstSampleIsStampedWithThePlainClock) {
  int32_t rev = 0;
  // Starts as true to show that the call clears it rather than leaving it untouched.
  bool stepped_back = true;
  EXPECT_EQ(corrected_time_stamp(StampedStream::G726Audio, T + 5000, T, rev, true, &stepped_back), T + 5000);
  EXPECT_EQ(rev, 0);
  EXPECT_FALSE(stepped_back);
}

// Each stamp becomes the next prev and rev carries over, as in a running capture. After arrivals
// at 64 and 124, the third at 194 is stamped 124 + 64 = 188 with rev -6. The 300 ms stall drives
// rev to its lowest value, and the 10 ms burst works it off again.
TEST(CaptureRings, AudioStampsNeverGoBackOrRunAheadOfTheClock) {
  // Jittered arrivals around 64 ms, with a stall and a burst.
  const int arrivals[] = {64, 60, 70, 64, 300, 10, 10, 10, 64, 128, 1, 64, 64};
  uint64_t now = T;
  uint64_t prev = T;
  int32_t rev = 0;
  for (int step : arrivals) {
    now += uint64_t(step);
    bool stepped_back = false;
    uint64_t stamp = corrected_time_stamp(StampedStream::G726Audio, now, prev, rev, false, &stepped_back);
    EXPECT_GE(stamp, prev);
    EXPECT_LE(stamp, now);
    EXPECT_LE(rev, 0);
    prev = stamp;
  }
}

TEST(CaptureRings, VideoStampKeepsOrderAcrossAClockStepBack) {
  bool stepped_back = false;
  EXPECT_EQ(video_time_stamp(T + 33, T, &stepped_back), T + 33);
  EXPECT_FALSE(stepped_back);
  EXPECT_EQ(video_time_stamp(T, T, &stepped_back), T) << "equal times stay equal";
  EXPECT_FALSE(stepped_back);
  // A clock behind the previous stamp gives prev + 1, the smallest step that keeps frames in
  // order.
  EXPECT_EQ(video_time_stamp(T - 1000, T, &stepped_back), T + 1);
  EXPECT_TRUE(stepped_back);
}

TEST(CaptureRings, PositionsWrapAtTheUsedLength) {
  // 325 slots are in use, so the last index is 324 and the one after it is 0.
  const long used_25fps = 25 * 13;
  EXPECT_EQ(ring_next(323, used_25fps), 324);
  EXPECT_EQ(ring_next(324, used_25fps), 0);
  EXPECT_EQ(ring_prev(0, used_25fps), 324);
  EXPECT_EQ(ring_prev(0, GPS_BUF_COUNT), 12);
}

// The sum has to exceed the limit: 199 + 1 = 200 still retries, 200 + 1 overruns. Only a retry
// raises the producer's own counter; an overrun leaves it unchanged. The other producer's count
// alone can be enough.
TEST(CaptureRings, BusyPolicyCountsBothProducersAgainstOneLimit) {
  struct Case {
    int32_t own;
    int32_t other;
    int32_t limit;
    BusyAction action;
  } cases[] = {
      {0, 0, BUSY_LIMIT_G726, BusyAction::Retry},   {199, 1, BUSY_LIMIT_G726, BusyAction::Retry},
      {200, 1, BUSY_LIMIT_G726, BusyAction::Overrun}, {100, 0, BUSY_LIMIT_AAC, BusyAction::Retry},
      {60, 41, BUSY_LIMIT_AAC, BusyAction::Overrun},  {0, 201, BUSY_LIMIT_G726, BusyAction::Overrun},
  };
  for (const Case& c : cases) {
    std::atomic<int32_t> own{c.own};
    EXPECT_EQ(busy_slot_step(own, c.other, c.limit), c.action) << c.own << "+" << c.other;
    EXPECT_EQ(own, c.action == BusyAction::Retry ? c.own + 1 : c.own);
  }
}

TEST(CaptureRings, VideoOverrunStopsTheRecorderAfterTheCombinedLimit) {
  TestRoot root;
  clock_use_scaled(clock_params_starting_now(1000, 0));
  closeapp_flag = CLOSEAPP_RUN;
  // Both counters start at 0 so that the number of retries is exact: sums 0 to 200 retry, which
  // makes 201, and the next call overruns.
  captureV_stop_flag = 0;
  captureA_stop_flag = 0;
  int retries = 0;
  while (video_slot_busy(7, BUSY_LIMIT_G726) == BusyAction::Retry) ++retries;
  EXPECT_EQ(retries, 201);
  EXPECT_EQ(closeapp_flag, CLOSEAPP_OVERRUN);
  EXPECT_NE(root.day_logs().find("7 is too fast"), std::string::npos);
  // The overrun has asked the whole recorder to stop through a shared flag, so it is cleared for
  // the tests that follow.
  closeapp_flag = CLOSEAPP_RUN;
  captureV_stop_flag = 0;
}

TEST(CaptureRings, FullGpsRingReportsToTheDayLogOncePerTwentyMinutes) {
  uint64_t remembered = 0;
  EXPECT_TRUE(gps_busy_report_to_day_log(T, remembered));
  EXPECT_EQ(remembered, T);
  EXPECT_FALSE(gps_busy_report_to_day_log(T + 1000, remembered));
  // Exactly 1200000 ms after the report is still silent; one millisecond more reports again.
  EXPECT_FALSE(gps_busy_report_to_day_log(T + 1200000, remembered));
  EXPECT_TRUE(gps_busy_report_to_day_log(T + 1200001, remembered));
  // The report that ends the interval clears the remembered time instead of storing its own. Zero
  // means nothing remembered, so the next call reports at once even though it comes 1 ms later.
  EXPECT_EQ(remembered, 0u);
  EXPECT_TRUE(gps_busy_report_to_day_log(T + 1200002, remembered));
}

// The writer's wait: a wake-up given while the writer was busy ends its next
// wait at once, one from another thread ends a long wait, and without one a
// wait lasts the real time the recorder's clock gives its length.
TEST(CaptureRings, WriterWaitEndsOnAWakeUpOrAfterItsClockTime) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  constexpr uint32_t kHourMs = 3600000;  // a minute of real time at scale 60
  clock_use_scaled(clock_params_starting_now(60.0, int64_t(T)));
  // A zero-length wait uses up a pending wake-up, which would otherwise end the first measured
  // wait for the wrong reason.
  wait_for_writer_work(0);  // a wake-up left by an earlier test

  wake_writer();
  EXPECT_TRUE(wait_for_writer_work(kHourMs));
  const pid_t writer = gettid();
  std::thread producer([writer] {
    // Waits until this thread is asleep, so the wake-up has to end a wait in progress and is not
    // one left in advance. The long limit of the wait turns a lost wake-up into a failure after a
    // minute rather than a hang.
    Eventually([writer] { return ThreadSleeps(writer); });
    wake_writer();
  });
  EXPECT_TRUE(wait_for_writer_work(kHourMs));
  producer.join();

  // At scale 1000 the 60000 ms asked for below last 60 ms of real time. steady_clock is
  // independent of the scaled clock and can measure that; the upper bound is wide to allow for a
  // busy host.
  clock_use_scaled(clock_params_starting_now(1000.0, int64_t(T)));
  const auto start = steady_clock::now();
  EXPECT_FALSE(wait_for_writer_work(60000));
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(60));
  EXPECT_LT(waited, milliseconds(30000));
  clock_use_real();
}

// A slot takes its status from recording_type at the time of the call: 0 means no recording and
// gives 0, while the open type 4 gives 1. The variable is shared, so it goes back to 0 at the end.
TEST(CaptureRings, SlotsAreMarkedForRecordingOnlyWhileARecordingIsOpen) {
  recording_type = 0;
  EXPECT_EQ(capture_slot_status(), 0);
  recording_type = 4;
  EXPECT_EQ(capture_slot_status(), 1);
  recording_type = 0;
}

}  // namespace
