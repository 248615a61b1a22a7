#pragma once

// The G-sensor's shock judge: a sample against the previous 20 samples,
// with thresholds in raw counts from the configured sensitivities. It needs
// nothing of the recorder's state, so a recording's ".3gf" samples can be
// judged by the same code.

#include <cstdint>

inline constexpr int kGSensorHistory = 20;
inline constexpr int32_t kMovingCounts = 10;

// Threshold of a sensitivity 0..100: (int)((100 - s) * 1.28 + 12).
int32_t g3_threshold(int32_t sensitivity);

struct GSample {
    int16_t x, y, z;
};

// Comparison of a sample with the history (index 0 the newest).
struct GSampleVerdict {
    bool moving;  // more than 10 counts off some history entry on some axis
    bool shock;   // over a threshold against some history entry
};
GSampleVerdict g3_judge_history(const int32_t hx[kGSensorHistory], const int32_t hy[kGSensorHistory],
                                const int32_t hz[kGSensorHistory], const GSample& sample, const int32_t thr[3]);
