/*
 * Derives all time values from one base, either the host's gettimeofday or an epoch plus scaled
 * CLOCK_MONOTONIC progress, and adds an adjustable offset to get wall time. Monotonic readings and
 * the base time leave the offset out, so a change of the offset moves only the wall readings.
 * Sleeps turn virtual durations into real ones before they reach nanosleep. The parameters are
 * plain shared data behind an atomic flag, so the clock mode has to be chosen before other threads
 * read the time.
 */
#include "clock.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "board_paths.h"
#include "decimal_text.h"

namespace {

ScaledClockParams g_params;
std::atomic<bool> g_scaled{false};
// Microseconds added to the wall time by clock_settimeofday when the host
// clock must not be touched.
std::atomic<int64_t> g_offset_us{0};

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// With scale 10, 2 real seconds give 2e9 * 10 / 1000 = 20,000,000 us, which is 20 virtual seconds.
int64_t scaled_elapsed_us() {
  double elapsed_ns = double(monotonic_ns() - g_params.mono_start_ns);
  return int64_t(elapsed_ns * g_params.scale / 1000.0);
}

int64_t base_us() {
  if (g_scaled) return g_params.epoch_ms * 1000 + scaled_elapsed_us();
  timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t wall_us() { return base_us() + g_offset_us; }

// An unset and an empty variable both count as missing; `out` changes only when a value was
// parsed.
bool parse_env(const char* name, double& out) {
  const char* text = std::getenv(name);
  if (!text || !*text) return false;
  const auto value = ParseDecimal(text);
  if (value) out = *value;
  return value.has_value();
}

}  // namespace

void clock_init_from_env() {
  double scale = 0, epoch = 0, mono = 0;
  // All three variables are needed; if one is missing or the scale is not positive, the clock in
  // force stays.
  if (!parse_env("STAVIK_CLOCK_SCALE", scale) || scale <= 0) return;
  if (!parse_env("STAVIK_CLOCK_EPOCH_MS", epoch) || !parse_env("STAVIK_CLOCK_MONO_NS", mono)) return;
  clock_use_scaled({scale, int64_t(epoch), int64_t(mono)});
}

void clock_use_scaled(const ScaledClockParams& params) {
  g_params = params;
  g_offset_us = 0;
  // The flag goes last, so on a switch from the real clock a reader that sees it set also sees the
  // new parameters.
  g_scaled = true;
}

void clock_use_real() {
  g_scaled = false;
  g_offset_us = 0;
}

bool clock_is_scaled() { return g_scaled; }

double clock_scale() { return g_scaled ? g_params.scale : 1.0; }

int clock_gettimeofday(struct timeval* tv) {
  int64_t us = wall_us();
  tv->tv_sec = time_t(us / 1000000);
  tv->tv_usec = suseconds_t(us % 1000000);
  return 0;
}

int clock_settimeofday(const struct timeval* tv) {
  if (!tv || tv->tv_usec < 0 || tv->tv_usec > 999999) {
    errno = EINVAL;
    return -1;
  }
  // The host clock is set only on the board itself with the real clock.
  if (!board_is_sim() && !g_scaled) return settimeofday(tv, nullptr);
  int64_t wanted = int64_t(tv->tv_sec) * 1000000 + tv->tv_usec;
  // Only the difference goes into the offset: at wall time 100 s a request for 160 s adds
  // 60,000,000 us, and the base runs on undisturbed.
  int64_t step_us = wanted - wall_us();
  g_offset_us += step_us;
  // Clock jumps are logged; the running check's 10-ms creeps are not.
  if (step_us >= 1000000 || step_us <= -1000000) {
    sim_log("clock.log", "settimeofday " + std::to_string(tv->tv_sec) + " step " + std::to_string(step_us / 1000) + " ms");
  }
  return 0;
}

time_t clock_time() { return time_t(wall_us() / 1000000); }

time_t clock_base_time() { return time_t(base_us() / 1000000); }

uint64_t clock_now_ms() {
  timeval tv;
  clock_gettimeofday(&tv);
  return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
}

uint64_t clock_mono_ms() {
  if (g_scaled) return uint64_t(scaled_elapsed_us() / 1000);
  return uint64_t(monotonic_ns() / 1000000);
}

uint64_t clock_real_us(uint64_t virtual_us) {
  if (!g_scaled) return virtual_us;
  // At scale 10 a virtual 500,000 us lasts 50,000 real us; scale 0 must not reach the division.
  return g_params.scale > 0 ? uint64_t(double(virtual_us) / g_params.scale) : 0;
}

void clock_sleep_us(uint64_t us) {
  uint64_t real = clock_real_us(us);
  timespec ts{time_t(real / 1000000), long(real % 1000000) * 1000};
  // nanosleep leaves the remaining time in `ts`, so a signal does not lengthen the sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void clock_sleep_ms(uint32_t ms) { clock_sleep_us(uint64_t(ms) * 1000); }

int clock_export_env(const ScaledClockParams& params, char out[3][64]) {
  char scale[32] = {};
  // to_chars writes no terminator; the zeroed array and the spared last byte supply it.
  std::to_chars(scale, scale + sizeof scale - 1, params.scale);
  snprintf(out[0], 64, "STAVIK_CLOCK_SCALE=%s", scale);
  snprintf(out[1], 64, "STAVIK_CLOCK_EPOCH_MS=%lld", static_cast<long long>(params.epoch_ms));
  snprintf(out[2], 64, "STAVIK_CLOCK_MONO_NS=%lld", static_cast<long long>(params.mono_start_ns));
  return 3;
}

ScaledClockParams clock_params_starting_now(double scale, int64_t epoch_ms) {
  return {scale, epoch_ms, monotonic_ns()};
}

// Works from the given parameters alone, so a process can compute this time without installing the
// clock, but it leaves out any offset.
int64_t clock_params_now_ms(const ScaledClockParams& params) {
  double elapsed_ns = double(monotonic_ns() - params.mono_start_ns);
  return params.epoch_ms + int64_t(elapsed_ns * params.scale / 1e6);
}
