/*
 * Detects motion by comparing a sparse grid of samples in each frame with a stored reference plane
 * and counting the differing ones in boxes of 16 columns by 32 lines. mod_rk_fill computes the
 * settings, MotionDetectInit copies them into MOD_struct, and MotionDetectFrame then tests frame
 * after frame. The box of the last detection is tried first, then its band, then the whole frame.
 * Reference plane, counts and box are globals without a lock, so the tests must run on one thread
 * at a time.
 */
#include "motion_detect.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

ModRK mod_rk;
MOD_STRUCT MOD_struct;
MOD_BOX startPoint;

namespace {

constexpr int kGrid = 4;         // every 4th pixel of every 4th line
constexpr int kBinWidth = 16;    // columns per bin
// A full bin holds 4 by 8 samples, so a count reaches at most 32.
constexpr int kBandHeight = 32;  // lines per band
constexpr int kMaxBins = (kModMaxWidth + kBinWidth - 1) / kBinWidth;

uint8_t prev_frm[kModMaxWidth * kModMaxHeight];
int32_t countWhite[kMaxBins];
uint8_t prevMotionFlag;
// 0 until prev_frm holds a frame to compare with.
int32_t bNotFirst;
bool initialised;
// Set by MotionDetectStop from any thread; the video step resets the
// detector before its next test, so the detector state has one owner.
std::atomic<bool> stop_requested;

int width() { return int(MOD_struct.ORGwidth); }
int height() { return int(MOD_struct.ORGheight); }
size_t plane_size() { return size_t(width()) * height(); }

bool differs(const uint8_t* cur, int x, int y) {
    size_t at = size_t(y) * width() + x;
    return std::abs(int(prev_frm[at]) - int(cur[at])) > int(MOD_struct.sensitivity);
}

void clear_bins() { std::memset(countWhite, 0, sizeof countWhite); }

void count_row(const uint8_t* cur, int y) {
    for (int x = 0; x < width(); x += kGrid) {
        if (differs(cur, x, y)) ++countWhite[x / kBinWidth];
    }
}

// First bin over the threshold, or -1.
int bin_over_threshold() {
    // Rounded up: a width of 1000 gives 63 bins, the last covering only 8 columns.
    int bins = (width() + kBinWidth - 1) / kBinWidth;
    for (int i = 0; i < bins; ++i) {
        if (countWhite[i] > int32_t(MOD_struct.threshold)) return i;
    }
    return -1;
}

void reset_detector() {
    clear_bins();
    bNotFirst = 0;
    prevMotionFlag = 0;
}

void set_window(int top, int bottom, int bin) {
    startPoint.top = uint16_t(top);
    startPoint.bottom = uint16_t(bottom);
    startPoint.left = uint16_t(bin * kBinWidth);
    startPoint.right = uint16_t(bin * kBinWidth + kBinWidth);
    prevMotionFlag = 1;
}

// Scans the frame band by band; a detection sets the window.
int band_scan(const uint8_t* cur) {
    for (int y = 0; y < height(); y += kGrid) {
        count_row(cur, y);
        if (y == 0 || (y + kGrid) % kBandHeight != 0) continue;
        int bin = bin_over_threshold();
        clear_bins();
        if (bin >= 0) {
            set_window(y + kGrid - kBandHeight, y + kGrid, bin);
            return 1;
        }
    }
    prevMotionFlag = 0;
    clear_bins();
    return 0;
}

int window_count(const uint8_t* cur) {
    int count = 0;
    int bottom = std::min<int>(startPoint.bottom, height());
    // The last bin may reach past the frame's right edge.
    int right = std::min<int>(startPoint.right, width());
    for (int y = startPoint.top; y < bottom; y += kGrid) {
        for (int x = startPoint.left; x < right; x += kGrid) count += differs(cur, x, y);
    }
    return count;
}

// Re-tests the band of the last detection across the full width.
int window_band_scan(const uint8_t* cur) {
    int bottom = std::min<int>(startPoint.bottom, height());
    clear_bins();
    for (int y = startPoint.top; y < bottom; y += kGrid) count_row(cur, y);
    int bin = bin_over_threshold();
    clear_bins();
    if (bin < 0) return 0;
    set_window(startPoint.top, startPoint.bottom, bin);
    return 1;
}

}  // namespace

int mod_sample_sensitivity(int m) { return int((100 - m) / 7.6 + 23.0); }
// Runs from 13 at m = 100 to 31 at m = 1, where all 32 samples of a bin must differ.
int mod_bin_threshold(int m) { return int((100 - m) / 5.5 + 13.0); }

void mod_rk_fill(int frame_width, int frame_height, int m) {
    m = std::clamp(m, 1, 100);
    mod_rk = ModRK{1, mod_sample_sensitivity(m), mod_bin_threshold(m), 2, frame_width, frame_height};
}

int MotionDetectInit() {
    MOD_struct = MOD_STRUCT{};
    // A negative setting becomes 0 here instead of a huge unsigned number.
    MOD_struct.ORGwidth = uint32_t(std::max(mod_rk.width, 0));
    MOD_struct.ORGheight = uint32_t(std::max(mod_rk.height, 0));
    MOD_struct.sensitivity = uint32_t(std::max(mod_rk.sensitivity, 0));
    MOD_struct.threshold = uint32_t(std::max(mod_rk.threshold, 0));
    MOD_struct.oneFrmPixels = MOD_struct.ORGwidth * MOD_struct.ORGheight * 3 / 2;
    reset_detector();
    stop_requested = false;
    // The reference plane is sized for the largest camera frame.
    initialised = mod_rk.width > 0 && mod_rk.height > 0 && mod_rk.width <= kModMaxWidth &&
                  mod_rk.height <= kModMaxHeight;
    std::printf("******** Mod Initialzing done - MOD_struct.sensitivity : %d, MOD_struct.threshold : %d***********\n",
                int(MOD_struct.sensitivity), int(MOD_struct.threshold));
    return initialised ? 1 : 0;
}

void MotionDetectStop() { stop_requested = true; }

int MotionDetectFrame(const uint8_t* curFrame) {
    if (!initialised || !curFrame) return 0;
    // The exchange takes the request and clears it in one step; after the reset this frame becomes
    // the new reference and reports no motion.
    if (stop_requested.exchange(false)) reset_detector();
    if (!bNotFirst) {
        std::memcpy(prev_frm, curFrame, plane_size());
        bNotFirst = 1;
        return 0;
    }
    int motion = LineBased_MoD_Windows(curFrame);
    MOD_struct.motion_occur_flag = uint32_t(motion);
    // Without motion the old reference stays, so a slow change adds up over several frames until
    // it passes the threshold.
    if (motion) std::memcpy(prev_frm, curFrame, plane_size());
    return motion;
}

int LineBased_MoD_Windows(const uint8_t* curFrame) {
    if (!initialised || !curFrame) return 0;
    if (prevMotionFlag) {
        // The box covers the same samples as one bin, so the same threshold fits; startPoint stays
        // as it was.
        if (window_count(curFrame) > int(MOD_struct.threshold)) return 1;
        if (window_band_scan(curFrame)) return 1;
    }
    clear_bins();
    return band_scan(curFrame);
}
