/*
 * Turns sensitivities into thresholds and compares a sample with its history, each axis on its
 * own, so small changes on several axes do not add up.
 */
#include "g3_judge.h"

#include <cstdlib>

// A higher sensitivity gives a lower threshold: 40 gives 88 (88.8 cut), 100 gives 12.
int32_t g3_threshold(int32_t sensitivity) { return int32_t((100 - sensitivity) * 1.28 + 12.0); }

GSampleVerdict g3_judge_history(const int32_t hx[kGSensorHistory], const int32_t hy[kGSensorHistory],
                                const int32_t hz[kGSensorHistory], const GSample& s, const int32_t thr[3]) {
    GSampleVerdict verdict{false, false};
    for (int i = 0; i < kGSensorHistory; ++i) {
        const int32_t dx = std::abs(s.x - hx[i]);
        const int32_t dy = std::abs(s.y - hy[i]);
        const int32_t dz = std::abs(s.z - hz[i]);
        // Tested before the shock, whose break would otherwise skip it.
        if (dx > kMovingCounts || dy > kMovingCounts || dz > kMovingCounts) verdict.moving = true;
        if (dx > thr[0] || dy > thr[1] || dz > thr[2]) {
            verdict.shock = true;
            break;
        }
    }
    return verdict;
}
