#pragma once

#include <ctime>
#include <sys/time.h>

// The board's battery-backed real-time clock (UTC) and the clock checks.
// On a simulated board the RTC is "<root>/sim/rtc" (UTC seconds = the
// clock's base time + the offset kept in that file) and every set is logged to
// "<root>/sim/rtc.log"; the device names under "<root>/dev" decide which of
// "/dev/rtc", "/dev/rtc0", "/dev/misc/rtc" answers.

// Opens the first RTC device that opens with `flags`; -1 when none does.
int xopen_rtc(int flags);
// Seconds since 1970, or 0 when the RTC cannot be read.
time_t read_rtc();
// Sets the RTC to `t`, broken down as UTC when `utc` is non-zero, else as
// local time (the GPS reader's form).
void write_rtc(time_t t, int utc);

// The program's build date and time as seconds since 1970.
time_t GetBuildTime();
// Parses the compiler's date ("Mmm dd yyyy") and time ("hh:mm:ss") texts
// as local time; -1 when they do not parse.
time_t parse_build_time(const char* date_text, const char* time_text);

// Start-up check: a clock older than the build is set to the build time.
int check_RTC();
// Running check, every fifth main-loop pass: 0, or -1 when it rewrote the RTC.
int check_rtc();

// One running check on given values. `sys` is moved 10 ms toward the RTC
// when its seconds are behind; `rewrite` is set when the clock is more
// than a day ahead of the RTC. Gives true when `sys` was moved.
bool rtc_check_step(time_t rtc_time, struct timeval& sys, bool& rewrite);
