#pragma once

#include <cstdint>

// Motion detection on the luma plane while the car is parked: the frame is
// compared with a reference on a 4-pixel grid, changes are counted in
// 16-column bins per 32-line band, and a detection's window is re-tested
// first on the next frame.

struct ModRK {
    int32_t type;
    int32_t sensitivity;  // a sample differs when |difference| > sensitivity
    int32_t threshold;    // a bin or window shows motion with more differing samples
    int32_t history;
    int32_t width;
    int32_t height;
};

struct MOD_STRUCT {
    uint32_t motion_occur_flag;
    uint32_t ORGwidth;
    uint32_t ORGheight;
    uint32_t sensitivity;
    uint32_t threshold;
    uint32_t oneFrmPixels;
    uint32_t enable_mod;
};

struct MOD_BOX {
    uint16_t top;
    uint16_t left;
    uint16_t right;
    uint16_t bottom;
};

inline constexpr int kModMaxWidth = 720;
inline constexpr int kModMaxHeight = 480;

extern ModRK mod_rk;
extern MOD_STRUCT MOD_struct;
extern MOD_BOX startPoint;

// Sample and bin thresholds for a motion sensitivity m (1..100).
int mod_sample_sensitivity(int m);
int mod_bin_threshold(int m);
// Fills mod_rk for a frame size and sensitivity m.
void mod_rk_fill(int width, int height, int m);

int MotionDetectInit();
void MotionDetectStop();
int MotionDetectFrame(const uint8_t* curFrame);
int LineBased_MoD_Windows(const uint8_t* curFrame);
