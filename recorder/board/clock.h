#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

// The recorder's one clock. Wall time, monotonic time and every sleep of the
// recorder go through here so that a simulated board can run faster than
// real time:
//   virtual wall = epoch + scale * (monotonic now - monotonic start) + offset
// with every sleep divided by the scale. The parameters come from the
// environment (STAVIK_CLOCK_SCALE, STAVIK_CLOCK_EPOCH_MS,
// STAVIK_CLOCK_MONO_NS), so a harness process computes the same virtual time
// as the recorder it drives. Without them the clock is the real one.

struct ScaledClockParams {
  double scale = 1.0;          // virtual seconds per real second
  int64_t epoch_ms = 0;        // virtual wall time at mono_start_ns
  int64_t mono_start_ns = 0;   // CLOCK_MONOTONIC reading at the start
};

// Installs the scaled clock from the environment, if it is set there.
void clock_init_from_env();
// Installs a scaled clock explicitly (tests and harnesses). A scale of 0
// stands the virtual time still; sleeps then return at once.
void clock_use_scaled(const ScaledClockParams& params);
// Back to the real clock.
void clock_use_real();
bool clock_is_scaled();
double clock_scale();

// Stand-ins for gettimeofday/settimeofday/time. On a scaled clock setting
// the time only moves the clock's own offset; the host clock is never set.
int clock_gettimeofday(struct timeval* tv);
int clock_settimeofday(const struct timeval* tv);
time_t clock_time();
// The wall time of the underlying time base, not moved by
// clock_settimeofday: what a simulated board's own RTC crystal counts.
time_t clock_base_time();

// Wall time in milliseconds since 1970 (seconds * 1000 + microseconds / 1000).
uint64_t clock_now_ms();
// Monotonic virtual milliseconds (never steps back, not moved by settimeofday).
uint64_t clock_mono_ms();

void clock_sleep_ms(uint32_t ms);
void clock_sleep_us(uint64_t us);

// Real-time length of a virtual duration (for select/poll timeouts).
uint64_t clock_real_us(uint64_t virtual_us);

// The environment lines a harness passes to the recorder so that both share
// one scaled clock ("STAVIK_CLOCK_SCALE=...", ...). Returns the number written.
int clock_export_env(const ScaledClockParams& params, char out[3][64]);
// A scaled clock that starts now at the given virtual wall time.
ScaledClockParams clock_params_starting_now(double scale, int64_t epoch_ms);
// Virtual wall milliseconds of the given parameters at this instant.
int64_t clock_params_now_ms(const ScaledClockParams& params);
