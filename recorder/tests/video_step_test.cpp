#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "board_paths.h"
#include "camera.h"
#include "capture_rings.h"
#include "clock.h"
#include "main_app.h"
#include "motion_detect.h"
#include "video_capture.h"
#include "video_test_support.h"

namespace {

struct StoredFrame {
    uint32_t slot;
    uint64_t time;
    std::vector<uint8_t> payload;
};

// Runs the video step of the recorder on the simulated camera with a scaled
// clock and collects what reaches the video ring.
class VideoStep : public testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("video_step_" + std::to_string(getpid()));
        std::filesystem::create_directories(root_);
        set_board_root(root_.string());
        setenv("TZ", "UTC", 1);
        tzset();
        clock_use_scaled(clock_params_starting_now(scale_, 1'797'000'000'000));
        CameraScript script;
        script.still = true;
        camera_set_script(script);
        main_rk = MainRK{};
        default_config(&main_rk.rk_config);
        recording_type = 0;
        mod_mode_flag = 0;
    }
    void TearDown() override {
        video_close(&main_rk);
        camera_clear_script();
        clock_use_real();
        set_board_root("");
        std::filesystem::remove_all(root_);
    }
    void configure(int resolution, int fps_index, int bitrate_index) {
        main_rk.rk_config.video_resolution = resolution;
        main_rk.rk_config.video_fps = fps_index;
        main_rk.rk_config.video_bitrate = bitrate_index;
    }
    // Steps until `count` frames are stored; returns them in ring order.
    std::vector<StoredFrame> run(int count) {
        std::vector<StoredFrame> frames;
        for (int guard = 0; int(frames.size()) < count && guard < count * 20; ++guard) {
            uint32_t before = main_rk.videoBufIdx;
            EXPECT_EQ(video_get(&main_rk), 0);
            if (main_rk.videoBufIdx == before) continue;
            const VcaptBuf& slot = video_buf[before];
            frames.push_back({before, slot.timeStamp,
                              std::vector<uint8_t>(slot.pVideoData, slot.pVideoData + slot.frame_size)});
        }
        return frames;
    }
    std::vector<uint8_t> header() const {
        return std::vector<uint8_t>(main_rk.config->encode_header,
                                    main_rk.config->encode_header + main_rk.config->encode_header_size);
    }
    static std::vector<uint8_t> access_unit(const StoredFrame& f, const std::vector<uint8_t>& prefix) {
        std::vector<uint8_t> unit = prefix;
        unit.insert(unit.end(), {0, 0, 0, 1});
        unit.insert(unit.end(), f.payload.begin(), f.payload.end());
        return unit;
    }
    static std::string date_time_of(uint64_t ms) {
        time_t seconds = time_t(ms / 1000);
        tm local{};
        localtime_r(&seconds, &local);
        char text[40];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return text;
    }

    double scale_ = 10.0;
    std::filesystem::path root_;
};

}  // namespace

TEST_F(VideoStep, SettingsMapsAndRingSizes) {
    struct Case { int res, br, fps; VideoSettings expected; };
    const Case cases[] = {
        {0, 0, 0, {640, 480, 2048, 30, 0}}, {1, 1, 1, {320, 240, 1536, 25, 1}}, {2, 2, 3, {720, 480, 1024, 15, 3}},
        {9, 7, 5, {320, 240, 0, 5, 5}},     {0, -1, 7, {640, 480, 0, 30, 0}},
    };
    for (const Case& c : cases) {
        VideoSettings s = video_settings(c.res, c.br, c.fps);
        EXPECT_EQ(s.width, c.expected.width);
        EXPECT_EQ(s.height, c.expected.height);
        EXPECT_EQ(s.bit_rate, c.expected.bit_rate);
        EXPECT_EQ(s.fps, c.expected.fps);
        EXPECT_EQ(s.fps_index, c.expected.fps_index);
    }
    struct Sizes { int fps, bit_rate; VideoRingSizes expected; };
    const Sizes sizes[] = {
        {30, 2048, {390, 250000, 32000}}, {30, 1536, {390, 200000, 30000}}, {25, 1024, {325, 200000, 30000}},
        {20, 2048, {260, 250000, 48000}}, {15, 1536, {195, 200000, 44000}}, {10, 2048, {130, 500000, 80000}},
        {5, 1024, {65, 400000, 100000}},  {5, 0, {65, 400000, 100000}},
    };
    for (const Sizes& c : sizes) {
        VideoRingSizes s = video_ring_sizes(c.fps, c.bit_rate);
        EXPECT_EQ(s.slots, c.expected.slots) << c.fps;
        EXPECT_EQ(s.max_i_frame, c.expected.max_i_frame) << c.fps << " " << c.bit_rate;
        EXPECT_EQ(s.max_p_frame, c.expected.max_p_frame) << c.fps << " " << c.bit_rate;
    }
}

TEST_F(VideoStep, FrameRateLimiter) {
    // (arrival ms, kept?) sequences on one limiter each.
    struct Case { uint32_t interval; std::vector<std::pair<uint64_t, int>> steps; int credit_after; };
    const Case cases[] = {
        // First frame only sets the reference; 100 ms late earns 2 credits
        // and moves the reference to 1 ms before; two early frames pass.
        {33, {{1000, 0}, {1100, 0}, {1110, 0}, {1120, 0}, {1125, 1}}, 0},
        // 30 frames/s camera into a 15 frames/s limiter: every other frame.
        {66, {{1000, 0}, {1033, 1}, {1067, 0}, {1100, 1}, {1133, 0}, {1167, 1}}, 0},
        // 5 frames/s from a 30 frames/s camera.
        {200, {{1000, 0}, {1033, 1}, {1167, 1}, {1200, 0}, {1233, 1}, {1400, 0}}, 0},
        // A long stall earns credit without overflowing.
        {33, {{1000, 0}, {1000 + 33ull * 1000001, 0}}, 1000000},
    };
    for (const Case& c : cases) {
        FrameRateLimiter limiter{c.interval, 0, 0};
        for (auto [now, keep] : c.steps) EXPECT_EQ(frame_rate_step(limiter, now), keep) << c.interval << " @" << now;
        EXPECT_EQ(limiter.credit, c.credit_after);
    }
    FrameRateLimiter limiter{33, 0, 0};
    frame_rate_step(limiter, 1000);
    frame_rate_step(limiter, 1100);
    EXPECT_EQ(limiter.reference_ms, 1099u);
}

// What reaches the ring decodes strictly, IDR frames sit exactly at the
// slots k x fps, and the time stamps follow the configured rate.
TEST_F(VideoStep, RingHoldsDecodableGopAlignedFramesAtTheConfiguredRate) {
    struct Case { int fps_index, fps; };
    clock_use_scaled(clock_params_starting_now(2.0, 1'797'000'000'000));
    for (Case c : {Case{0, 30}, Case{3, 15}, Case{5, 5}}) {
        SCOPED_TRACE(c.fps);
        configure(1, c.fps_index, 2);
        ASSERT_EQ(video_init(&main_rk), 0);
        EXPECT_EQ(main_rk.maxVidFrameBufCnt, uint32_t(13 * c.fps));
        std::vector<StoredFrame> frames = run(2 * c.fps + 2);
        ASSERT_EQ(frames.size(), size_t(2 * c.fps + 2));
        StrictH264Decoder decoder;
        for (size_t i = 0; i < frames.size(); ++i) {
            const StoredFrame& f = frames[i];
            EXPECT_EQ(f.slot, i);
            ASSERT_FALSE(f.payload.empty());
            EXPECT_EQ(f.payload[0], f.slot % c.fps == 0 ? 0x65 : 0x41) << f.slot;
            ASSERT_TRUE(decoder.decode(access_unit(f, i == 0 ? header() : std::vector<uint8_t>{}).data(),
                                       access_unit(f, i == 0 ? header() : std::vector<uint8_t>{}).size(), nullptr))
                << decoder.error;
            if (i > 0) {
                EXPECT_GE(f.time, frames[i - 1].time);
            }
        }
        // Never faster than configured; a loaded machine may lose frames.
        double mean = double(frames.back().time - frames.front().time) / double(frames.size() - 1);
        EXPECT_GE(mean, 1000.0 / c.fps * 0.9);
        EXPECT_LE(mean, 1000.0 / c.fps * 3);
        EXPECT_EQ(bootingskip_t, frames.front().time + 1000);
        video_close(&main_rk);
    }
}

// The stamp reads back from decoded frames for each case of the text table.
TEST_F(VideoStep, StampReadsBackFromDecodedFrames) {
    struct Case { int no_text, speed_type, speed; std::string suffix; bool date; };
    const Case cases[] = {
        {0, 0, -2, "", true},
        {0, 0, 18, ", 018 km/h", true},
        {0, 1, 61, ", 061 MPH", true},
        {0, 1, -1, ", --- MPH", true},
        {1, 0, 42, "042 km/h", false},
        {1, 0, -2, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        configure(0, 5, 0);
        main_rk.rk_config.no_overlay_text = uint8_t(c.no_text);
        main_rk.rk_config.speed_type = c.speed_type;
        ASSERT_EQ(video_init(&main_rk), 0);
        overlay_speed = c.speed;
        std::vector<StoredFrame> frames = run(2);
        ASSERT_EQ(frames.size(), 2u);
        StrictH264Decoder decoder;
        for (size_t i = 0; i < frames.size(); ++i) {
            DecodedFrame decoded;
            auto unit = access_unit(frames[i], i == 0 ? header() : std::vector<uint8_t>{});
            ASSERT_TRUE(decoder.decode(unit.data(), unit.size(), &decoded)) << decoder.error;
            std::string expected = (c.date ? date_time_of(frames[i].time) : "") + c.suffix;
            for (char& ch : expected) ch = ch == ',' ? ' ' : ch;
            if (expected.empty()) expected = std::string(29, ' ');
            EXPECT_EQ(read_stamp(decoded, 10, 480 - 20, int(expected.size())), expected) << i;
        }
        video_close(&main_rk);
    }
}

// A frame larger than its slot is not stored cut: its slot stays empty, the
// rest of its GOP is left out, and the GOP restarts with an IDR on the grid.
TEST_F(VideoStep, OversizedFrameIsDroppedUntilTheNextIdr) {
    configure(1, 5, 2);  // 5 frames/s: GOP 5
    ASSERT_EQ(video_init(&main_rk), 0);
    std::vector<StoredFrame> frames = run(2);
    ASSERT_EQ(frames.size(), 2u);
    main_rk.maxPFrameSize = 8;  // every P frame now overflows its slot
    testing::internal::CaptureStdout();
    std::vector<StoredFrame> later = run(6);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Video P frame buffer over flow (8, "), std::string::npos);
    ASSERT_EQ(later.size(), 6u);
    for (const StoredFrame& f : later) {
        bool idr_slot = f.slot % 5 == 0;
        EXPECT_EQ(f.payload.empty(), !idr_slot) << f.slot;
        if (idr_slot) {
            ASSERT_FALSE(f.payload.empty());
            EXPECT_EQ(f.payload[0], 0x65);
        }
    }
    EXPECT_EQ(main_rk.config->frame_index, 8u);  // encoder index and ring stay in step

    main_rk.maxIFrameSize = 8;  // now the IDR frames overflow too: nothing is stored
    testing::internal::CaptureStdout();
    std::vector<StoredFrame> none = run(7);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Video I frame buffer over flow (8, "), std::string::npos);
    for (const StoredFrame& f : none) EXPECT_TRUE(f.payload.empty()) << f.slot;
}

TEST_F(VideoStep, BusySlotIsRetriedWithoutTakingAFrame) {
    configure(1, 0, 2);
    ASSERT_EQ(video_init(&main_rk), 0);
    video_buf[0].buffer_status = 1;
    captureV_stop_flag = 0;
    captureA_stop_flag = 0;
    EXPECT_EQ(video_get(&main_rk), 0);
    EXPECT_EQ(main_rk.videoBufIdx, 0u);
    EXPECT_EQ(captureV_stop_flag, 1);
    video_buf[0].buffer_status = 0;
    EXPECT_EQ(run(1).size(), 1u);
    EXPECT_EQ(captureV_stop_flag, 0);
}

// In parking mode a scripted box in the picture raises the motion flag;
// the test runs on the frame before the stamp is drawn, and not at all with
// motion sensitivity 0.
TEST_F(VideoStep, ParkingModeTurnsMotionIntoTheFlag) {
    for (int sensitivity : {50, 0}) {
        SCOPED_TRACE(sensitivity);
        CameraScript script;
        script.still = true;
        // The box comes well after the first frame, so that a loaded machine
        // that is slow to deliver it still sees a still picture first.
        script.boxes.push_back({6.0, 100.0, 96, 64, 32, 48, 230});
        camera_set_script(script);
        clock_use_scaled(clock_params_starting_now(2.0, 1'797'000'000'000));
        configure(1, 4, 2);  // 10 frames/s
        main_rk.rk_config.mod_sensitivity = sensitivity;
        ASSERT_EQ(video_init(&main_rk), 0);
        ASSERT_EQ(MotionDetectInit(), 1);
        mod_mode_flag = 1;
        uint64_t first = run(1).at(0).time;
        for (uint64_t t = first; t < first + 1500;) t = run(1).at(0).time;
        EXPECT_EQ(mod_status_flag, 0);  // a still picture
        for (uint64_t t = first; t < first + 9000 && mod_status_flag == 0;) t = run(1).at(0).time;
        EXPECT_EQ(mod_status_flag, sensitivity ? 1 : 0);
        mod_mode_flag = 0;
        video_close(&main_rk);
    }
}

// A camera that stops delivering fails the step; the closed capture and
// encoder are never touched again.
TEST_F(VideoStep, FailedStepFailsAtOnceAfterwards) {
    CameraScript script;
    script.no_feed.push_back({0.5, 1000.0});
    camera_set_script(script);
    configure(1, 0, 2);
    ASSERT_EQ(video_init(&main_rk), 0);
    testing::internal::CaptureStdout();
    int result = 0;
    for (int i = 0; i < 40 && result == 0; ++i) result = video_get(&main_rk);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    EXPECT_NE(out.find("error: Capture timeout"), std::string::npos);
    EXPECT_NE(out.find("[ET] : mv_capture_get_image() failed"), std::string::npos);
    uint32_t position = main_rk.videoBufIdx;
    EXPECT_EQ(video_get(&main_rk), -1);
    EXPECT_EQ(main_rk.videoBufIdx, position);
}
