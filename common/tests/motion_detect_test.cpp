/*
 * Feeds the motion detector hand-made planes of one byte per pixel and checks when it reports a
 * change and where. The detector keeps its settings, reference frame and last window in global
 * state between calls, so the tests set it up in a fixed order: mod_rk_fill, MotionDetectInit,
 * then frames. The first frame after that becomes the reference and returns 0; later ones return 1
 * when a bin of 16 by 32 pixels has changed enough.
 */
#include <gtest/gtest.h>

#include <vector>

#include "motion_detect.h"

namespace {

// The default of 100 leaves room for the changes the tests add: two steps of 40 give 180 and one
// of -40 gives 60, so no pixel wraps around.
std::vector<uint8_t> flat(int width, int height, uint8_t value = 100) {
    return std::vector<uint8_t>(size_t(width) * height, value);
}

// Adds to what is already there, so repeated calls on the same block add up. The block must lie
// inside the plane; nothing is clipped.
void add_block(std::vector<uint8_t>& plane, int width, int left, int top, int w, int h, int delta) {
    for (int y = top; y < top + h; ++y)
        for (int x = left; x < left + w; ++x) plane[size_t(y) * width + x] = uint8_t(plane[size_t(y) * width + x] + delta);
}

// A failed assertion here leaves only this helper, not the test that called it.
void start(int width, int height, int m) {
    mod_rk_fill(width, height, m);
    ASSERT_EQ(MotionDetectInit(), 1);
}

}  // namespace

TEST(VideoMotion, SensitivityAndThresholdFormulas) {
    struct Case { int m, s, t; };
    for (Case c : {Case{1, 36, 31}, Case{20, 33, 27}, Case{40, 30, 23}, Case{60, 28, 20}, Case{80, 25, 16},
                   Case{100, 23, 13}}) {
        EXPECT_EQ(mod_sample_sensitivity(c.m), c.s) << c.m;
        EXPECT_EQ(mod_bin_threshold(c.m), c.t) << c.m;
    }
    mod_rk_fill(640, 480, 250);  // out of range: clamped to the most sensitive
    // The same pair as for 100 in the table above.
    EXPECT_EQ(mod_rk.sensitivity, 23);
    EXPECT_EQ(mod_rk.threshold, 13);
}

TEST(VideoMotion, AlignedBlockIsDetectedShiftedBlockIsNot) {
    struct Case { int left, top; bool motion; };
    // Bins start at multiples of 16 across and 32 down. A block at 72 puts 8 of its 16 columns
    // into each of two bins, and one at top 48 puts half its rows into each of two bands; a
    // half-changed bin is not enough.
    for (Case c : {Case{64, 32, true}, Case{72, 32, false}, Case{0, 0, true}, Case{64, 48, false}}) {
        SCOPED_TRACE(testing::Message() << c.left << "," << c.top);
        start(640, 480, 40);
        auto reference = flat(640, 480);
        EXPECT_EQ(MotionDetectFrame(reference.data()), 0);  // only stores the reference
        auto moved = reference;
        add_block(moved, 640, c.left, c.top, 16, 32, 40);
        EXPECT_EQ(MotionDetectFrame(moved.data()), c.motion ? 1 : 0);
        if (c.motion) {
            // Right and bottom are exclusive: a block at 64 ends at 80.
            EXPECT_EQ(startPoint.left, c.left);
            EXPECT_EQ(startPoint.right, c.left + 16);
            EXPECT_EQ(startPoint.top, c.top);
            EXPECT_EQ(startPoint.bottom, c.top + 32);
        }
    }
}

TEST(VideoMotion, SmallFrameTestsSevenBandsOnly) {
    struct Case { int top; bool motion; };
    // 240 rows hold seven full bands of 32, up to row 223. The block at 192 fills the last of
    // them; the 16 rows from 224 on are not tested.
    for (Case c : {Case{192, true}, Case{224, false}}) {
        start(320, 240, 40);
        auto reference = flat(320, 240);
        MotionDetectFrame(reference.data());
        auto moved = reference;
        add_block(moved, 320, 304, c.top, 16, c.top == 224 ? 16 : 32, 40);
        EXPECT_EQ(MotionDetectFrame(moved.data()), c.motion ? 1 : 0) << c.top;
    }
}

// After a detection the window is re-tested first; the reference is only
// replaced on a detection, so slow changes add up; a stop starts over.
TEST(VideoMotion, WindowRetestReferenceAndStop) {
    start(640, 480, 40);
    auto frame0 = flat(640, 480);
    MotionDetectFrame(frame0.data());
    auto frame1 = frame0;
    add_block(frame1, 640, 128, 64, 16, 32, 40);
    ASSERT_EQ(MotionDetectFrame(frame1.data()), 1);

    // The detection made frame1 the reference, so this frame differs from it by 40, not 80.
    auto frame2 = frame1;  // the same window changes again
    add_block(frame2, 640, 128, 64, 16, 32, 40);
    EXPECT_EQ(MotionDetectFrame(frame2.data()), 1);

    auto frame3 = frame2;  // same band, another bin: found by the band re-scan
    add_block(frame3, 640, 320, 64, 16, 32, -40);
    EXPECT_EQ(MotionDetectFrame(frame3.data()), 1);
    EXPECT_EQ(startPoint.left, 320);
    EXPECT_EQ(startPoint.top, 64);

    auto frame4 = frame3;  // no change: full scan finds nothing
    EXPECT_EQ(MotionDetectFrame(frame4.data()), 0);

    auto step = frame4;  // 20 levels twice against the same reference
    // The sensitivity for 40 is 30: a step of 20 stays below it, and since no detection replaced
    // the reference, the second step is measured as 40.
    add_block(step, 640, 400, 128, 16, 32, 20);
    EXPECT_EQ(MotionDetectFrame(step.data()), 0);
    add_block(step, 640, 400, 128, 16, 32, 20);
    EXPECT_EQ(MotionDetectFrame(step.data()), 1);

    MotionDetectStop();
    // Against the old reference a level of 200 would differ nearly everywhere, so a 0 shows that
    // the stop dropped it.
    auto other = flat(640, 480, 200);
    EXPECT_EQ(MotionDetectFrame(other.data()), 0);  // new reference after the stop
    EXPECT_EQ(MotionDetectFrame(other.data()), 0);
}

TEST(VideoMotion, SensitivityDecidesBorderlineChanges) {
    for (int m : {1, 100}) {
        start(640, 480, m);
        auto reference = flat(640, 480);
        MotionDetectFrame(reference.data());
        auto moved = reference;
        add_block(moved, 640, 32, 96, 16, 32, 30);  // 30 levels: > 23, not > 36
        EXPECT_EQ(MotionDetectFrame(moved.data()), m == 100 ? 1 : 0) << m;
    }
}

TEST(VideoMotion, OversizedFrameIsRefused) {
    // Set up by hand because start() expects the initialisation to succeed.
    mod_rk_fill(1280, 720, 50);
    EXPECT_EQ(MotionDetectInit(), 0);
    auto plane = flat(1280, 720);
    EXPECT_EQ(MotionDetectFrame(plane.data()), 0);
}
