#pragma once

// The G-sensor (3-axis accelerometer read through "/proc/smb380"): one step
// per main-loop pass takes a sample at most every 100 ms, raises the shock
// flag for the writer, switches parking mode on after a still window and
// off again when the car is driven, and puts the sample into the G-sensor
// ring for the ".3gf" side file.

#include <cstdint>

#include "g3_judge.h"

struct MainRK;
struct RKConfig;
struct RKFileFormat;

inline constexpr uint64_t kGSensorPeriodMs = 100;
inline constexpr uint64_t kAutoParkingWindowMs = 600000;
inline constexpr uint32_t kAutoParkingLimit = 179;

// Shock thresholds in raw counts, for normal driving and for parking mode.
// Kept apart from the configuration record, which keeps its sensitivities.
struct GSensorThresholds {
    int32_t normal[3];
    int32_t parking[3];
};
extern GSensorThresholds g3_thresholds;

GSensorThresholds g3_thresholds_of(const RKConfig& config);

// The 6 little-endian bytes of the acceleration file.
GSample g3_sample_from_le(const uint8_t bytes[6]);
// The same sample as the ring keeps it: x, y, z big-endian.
void g3_sample_to_be(const GSample& sample, uint8_t out[6]);

// The judge over the recorder's own history.
GSampleVerdict g3_judge(const MainRK& main_rk, const GSample& sample, const int32_t thr[3]);
// Drops the oldest history entry and stores the sample as entry 0.
void g3_push_history(MainRK* main_rk, const GSample& sample);

// Automatic parking: a window of 600000 ms with at most 179 moving samples
// enters parking mode; more than 179 moving samples in one window leave it.
struct AutoParking {
    uint64_t window_start = 0;  // 0 = no window yet
    uint32_t count = 0;         // moving samples in the window
};
enum class ParkingChange { None, Enter, Leave };
// Window check before the sample is read.
ParkingChange auto_parking_window(AutoParking& state, uint64_t now, bool parking);
// Counting after the sample was judged.
ParkingChange auto_parking_count(AutoParking& state, uint64_t now, bool parking, bool moving);

// Set-up, called by the writer's start before its thread runs: 0 or -1.
int set_3g_gfactor(MainRK* main_rk, RKFileFormat* rk_ff);
// One G-sensor step of the main loop: 0, or -1 when the sensor cannot be read.
int insert_3g_data(MainRK* main_rk);
// Forgets the auto-parking window (the driver toggled parking mode with the
// button). Safe from any thread: the main loop's next step applies it.
void reset_auto_parking();
// Step state, for tests that drive the step on a fresh recorder state.
void g3_reset_state();
