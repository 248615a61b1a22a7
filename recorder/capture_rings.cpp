#include "capture_rings.h"

#include <cerrno>
#include <ctime>
#include <semaphore.h>

#include "board_paths.h"
#include "clock.h"
#include "main_app.h"

// Zero-filled static mutexes are valid unlocked mutexes on Linux
// (PTHREAD_MUTEX_INITIALIZER is all zeros), so every slot mutex exists
// before any thread starts.
VcaptBuf video_buf[VIDEO_BUF_COUNT];
AcaptBuf audio_buf[AUDIO_BUF_COUNT];
Sen3GBuf sen_3g_buf[SEN3G_BUF_COUNT];
GPSBuf gps_buf[GPS_BUF_COUNT];
pthread_mutex_t video_mutex[VIDEO_BUF_COUNT];
pthread_mutex_t audio_mutex[AUDIO_BUF_COUNT];
pthread_mutex_t sen_3g_mutex[SEN3G_BUF_COUNT];
pthread_mutex_t gps_mutex[GPS_BUF_COUNT];

std::atomic<long> currVideoBufIdx{0};
std::atomic<long> currAudioBufIdx{0};
std::atomic<long> curr3GBufIdx{0};
std::atomic<long> gpsBufIdx{0};
std::atomic<long> currGPSBufIdx{0};
std::atomic<int32_t> captureV_stop_flag{0};
std::atomic<int32_t> captureA_stop_flag{0};
int32_t tstamp_revision = 0;
int32_t tstampgps_revision = 0;
std::atomic<uint64_t> bootingskip_t{0};

namespace {

constexpr uint32_t kBusyRetryMs = 10;
constexpr uint64_t kGpsReportRepeatMs = 1200000;

struct StreamRule {
  int32_t step;          // nominal distance D between samples
  int32_t large_gap;     // gaps beyond this are answered with `gap_rev`
  bool gap_inclusive;    // the large gap starts at `large_gap` itself
  int32_t gap_rev;
  bool keep_deep_rev;    // a correction at or below gap_rev is kept
  bool restart_on_back;  // a sample behind the previous one restarts at prev + D
};

constexpr StreamRule rule_of(StampedStream stream) {
  switch (stream) {
    case StampedStream::G726Audio:
      return {64, 256, false, -192, false, true};
    case StampedStream::AacAudio:
      return {128, 384, true, -256, true, true};
    case StampedStream::Gps:
      return {1000, 4000, false, -3000, true, false};
  }
  return {};
}

BusyAction slot_busy(std::atomic<int32_t>& own, int32_t other, int32_t limit, const char* format, long position) {
  BusyAction action = busy_slot_step(own, other, limit);
  log_write(format, position);
  if (action == BusyAction::Retry) {
    clock_sleep_ms(kBusyRetryMs);
  } else {
    board_sync();
    set_stop_code(CLOSEAPP_OVERRUN);
  }
  return action;
}

// The writer's wake-up: a semaphore counts the wake-ups not yet seen by a
// wait. A wake-up that comes while the writer is busy keeps its count, so
// the next wait ends at once; a producer makes a system call only when the
// writer is blocked in a wait.
struct WriterBell {
  sem_t rung;
  WriterBell() { sem_init(&rung, 0, 0); }
};
WriterBell g_writer_bell;

}  // namespace

void wake_writer() { sem_post(&g_writer_bell.rung); }

bool wait_for_writer_work(uint32_t ms) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  const uint64_t ns = uint64_t(until.tv_nsec) + clock_real_us(uint64_t(ms) * 1000) * 1000;
  until.tv_sec += time_t(ns / 1000000000);
  until.tv_nsec = long(ns % 1000000000);
  int rc;
  while ((rc = sem_clockwait(&g_writer_bell.rung, CLOCK_MONOTONIC, &until)) != 0 && errno == EINTR) {
  }
  // Wake-ups that came together are one: the writer's next pass sees all
  // that they brought.
  while (sem_trywait(&g_writer_bell.rung) == 0) {
  }
  return rc == 0;
}

uint8_t capture_slot_status() { return recording_type != 0 ? 1 : 0; }

long ring_next(long index, long used) { return index + 1 >= used ? 0 : index + 1; }

long ring_prev(long index, long used) { return index <= 0 ? used - 1 : index - 1; }

uint64_t video_time_stamp(uint64_t now, uint64_t prev_slot_time, bool* stepped_back) {
  *stepped_back = prev_slot_time > now;
  return *stepped_back ? prev_slot_time + 1 : now;
}

uint64_t corrected_time_stamp(StampedStream stream, uint64_t now, uint64_t prev, int32_t& rev, bool first,
                              bool* stepped_back) {
  *stepped_back = false;
  if (first) return now + int64_t(rev);
  const StreamRule rule = rule_of(stream);
  // The rule works on the low 32 bits of the times, as signed values.
  int32_t d = int32_t(uint32_t(now) + uint32_t(rev) - uint32_t(prev));
  int32_t to_next = int32_t(uint32_t(prev) + uint32_t(rule.step) - uint32_t(now));
  if (d < 0 && rule.restart_on_back) {
    *stepped_back = true;
    rev = 0;
    return prev + rule.step;
  }
  // GPS takes the distance as unsigned: a step back is a large gap.
  uint32_t gap = uint32_t(d);
  bool large = rule.gap_inclusive ? gap >= uint32_t(rule.large_gap) : gap > uint32_t(rule.large_gap);
  if (large) {
    rev = rule.gap_rev;
  } else if (d > rule.step) {
    if (!(rule.keep_deep_rev && rev <= rule.gap_rev)) rev = to_next;
  } else if (d < rule.step) {
    rev = to_next > 0 ? 0 : to_next;
  }
  return now + int64_t(rev);
}

BusyAction busy_slot_step(std::atomic<int32_t>& own, int32_t other, int32_t limit) {
  if (own + other > limit) return BusyAction::Overrun;
  ++own;
  return BusyAction::Retry;
}

BusyAction video_slot_busy(long position, int32_t limit) {
  return slot_busy(captureV_stop_flag, captureA_stop_flag, limit, "%ld is too fast\n", position);
}

BusyAction audio_slot_busy(long position, int32_t limit) {
  return slot_busy(captureA_stop_flag, captureV_stop_flag, limit, "%ld A is too fast\n", position);
}

bool gps_busy_report_to_day_log(uint64_t block_time, uint64_t& remembered) {
  if (remembered == 0) {
    remembered = block_time;
    return true;
  }
  if (block_time > remembered + kGpsReportRepeatMs) {
    remembered = 0;
    return true;
  }
  return false;
}
