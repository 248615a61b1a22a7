/*
 * Tests the V4L capture layer against the simulated camera, with a thin layer of system calls in
 * between that can falsify single answers. The fixture installs that layer, a scaled clock and a
 * default script; a test then opens the capture, starts it, and takes and returns images. The
 * global tweaks steer the layer and also record what the driver was asked. Tweaks that concern
 * opening must be set before open(), those that concern waiting or dequeuing once the stream runs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "camera.h"
#include "clock.h"
#include "v4l_capture.h"

namespace {

// Test doubles wrap the simulated camera driver and change one answer.
struct DriverTweaks {
    int fmt_width_delta = 0;
    uint32_t dq_index_offset = 0;
    bool board_driver = false;
    int interrupted_waits = 0;
    bool phantom_frames = false;  // ready every 10 ms, yet no frame to dequeue
    int streamon_argument = -1;
    // The default of -1 matches no call, because controls_seen counts up from 0.
    int failing_control = -1;  // index of the S_CTRL call that fails
    int controls_seen = 0;
};
// Global because the replacement calls below receive no context argument; SetUp resets it for each
// test.
DriverTweaks tweaks;

int tweaked_ioctl(int fd, unsigned long request, void* arg) {
    const V4lSyscalls& cam = camera_syscalls();
    if (request == MVIOC_GET_BUF_INFO && tweaks.board_driver) {
        // Answers in place of the camera with two made-up physical addresses, 1 MiB apart. The
        // tests only do arithmetic on them and never dereference them.
        auto* info = static_cast<mv_buf_info*>(arg);
        info->count = 1;
        info->pa[0] = 0x80000000u;
        info->pa[1] = 0x80100000u;
        return 0;
    }
    if (request == VIDIOC_STREAMON) {
        tweaks.streamon_argument = *static_cast<int*>(arg);
        // The recorded argument may be a video-out mode such as 3, so the camera is started with
        // the standard buffer type instead.
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return cam.ioctl(fd, request, &type);
    }
    // The request is compared first, so only S_CTRL calls advance the counter. With
    // failing_control 2 the third call fails and never reaches the camera.
    if (request == VIDIOC_S_CTRL && tweaks.controls_seen++ == tweaks.failing_control) {
        errno = EIO;
        return -1;
    }
    if (request == VIDIOC_DQBUF && tweaks.phantom_frames) {
        errno = EAGAIN;
        return -1;
    }
    int result = cam.ioctl(fd, request, arg);
    // The width is altered after the camera has answered, so the camera keeps its own format and
    // only the caller sees the difference.
    if (request == VIDIOC_S_FMT) static_cast<v4l2_format*>(arg)->fmt.pix.width += tweaks.fmt_width_delta;
    if (request == VIDIOC_DQBUF && result == 0) static_cast<v4l2_buffer*>(arg)->index += tweaks.dq_index_offset;
    return result;
}

int tweaked_wait(int fd, int timeout_ms) {
    if (tweaks.interrupted_waits > 0) {
        // Each interruption uses up one count, after which waits go to the camera again; INT_MAX
        // is endless in practice.
        --tweaks.interrupted_waits;
        errno = EINTR;
        return -1;
    }
    if (tweaks.phantom_frames) {
        // Reports a ready frame at a 10 ms pace; together with the EAGAIN from VIDIOC_DQBUF this
        // makes the caller wait again and again.
        clock_sleep_ms(10);
        return 1;
    }
    return camera_syscalls().wait_readable(fd, timeout_ms);
}

V4lSyscalls tweaked_syscalls() {
    V4lSyscalls calls = camera_syscalls();
    calls.ioctl = tweaked_ioctl;
    calls.wait_readable = tweaked_wait;
    return calls;
}

class VideoV4l : public testing::Test {
protected:
    void SetUp() override {
        tweaks = DriverTweaks{};
        calls_ = tweaked_syscalls();
        // The capture layer is given the address of a fixture member, so TearDown must withdraw it
        // before the fixture is destroyed.
        v4l_set_syscalls(&calls_);
        v4l_set_device_path("/dev/video");
        clock_use_scaled(clock_params_starting_now(50.0, 1'700'000'000'000));
        camera_set_script(CameraScript{});
        // Value initialisation leaves fd at 0, a valid descriptor, and TearDown would then close a
        // capture that was never opened.
        capture_.fd = -1;
    }
    void TearDown() override {
        // Runs while the replacement calls and the script are still in place, so the device is
        // closed through the same calls that opened it.
        if (capture_.fd >= 0) mv_capture_uninit(&capture_);
        camera_clear_script();
        v4l_set_syscalls(nullptr);
        clock_use_real();
    }
    bool open(int width, int height, const CameraScript& script = CameraScript{}) {
        // The script is set before init because it also decides what init sees, such as the number
        // of buffers.
        camera_set_script(script);
        capture_.width = width;
        capture_.height = height;
        return mv_capture_init(&capture_) == 0;
    }
    std::string open_failure(int width, int height, const CameraScript& script = CameraScript{}) {
        testing::internal::CaptureStdout();
        bool opened = open(width, height, script);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(opened);
        // A failed init must leave nothing open or allocated; fd -1 also tells TearDown that there
        // is nothing to close.
        EXPECT_EQ(capture_.fd, -1);
        EXPECT_EQ(capture_.buffers, nullptr);
        return out;
    }
    V4lSyscalls calls_{};
    capture_info capture_{};
};

}  // namespace

TEST_F(VideoV4l, PlanesOfA720x480FrameAndPacedFrames) {
    ASSERT_TRUE(open(720, 480));
    ASSERT_EQ(capture_.n_buffers, 2);
    for (int i = 0; i < 2; ++i) {
        const image_addr& b = capture_.buffers[i];
        EXPECT_EQ(b.va.u - b.va.y, 720 * 480);
        // U starts at 345600 and V a quarter of that later, at 432000, out of 518400 bytes in all.
        EXPECT_EQ(b.va.v - b.va.y, 720 * 480 + 720 * 480 / 4);
    }
    ASSERT_EQ(mv_capture_start(&capture_, 0), 0);
    EXPECT_EQ(tweaks.streamon_argument, int(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    std::vector<uint8_t> expected(720 * 480 * 3 / 2);
    uint32_t last_sequence = 0;
    for (int i = 0; i < 4; ++i) {
        image_addr* image = mv_capture_get_image(&capture_);
        ASSERT_NE(image, nullptr);
        uint32_t sequence = capture_.buf.sequence;
        if (i > 0) {
            EXPECT_GT(sequence, last_sequence);
        }
        last_sequence = sequence;
        // The expected picture is built from the sequence number of the dequeued buffer, not from
        // i, so frames skipped on a slow machine do not fail the comparison.
        camera_fill_pattern(expected.data(), 720, 480, sequence, false);
        EXPECT_EQ(std::memcmp(image->va.y, expected.data(), expected.size()), 0);
        EXPECT_EQ(mv_capture_end_image(&capture_), 0);
    }
    EXPECT_EQ(mv_capture_stop(&capture_), 0);
    EXPECT_EQ(mv_capture_uninit(&capture_), 0);
    // A second uninit finds the capture closed and must report that.
    EXPECT_EQ(mv_capture_uninit(&capture_), -1);
}

TEST_F(VideoV4l, InitRefusesWhatThePlanePointersCannotCover) {
    CameraScript one_buffer;
    one_buffer.buffers = 1;
    EXPECT_NE(open_failure(640, 480, one_buffer).find("error: Insufficient buffer memory on /dev/video\n"),
              std::string::npos);
    tweaks.fmt_width_delta = 16;
    EXPECT_NE(open_failure(640, 480).find("VIDIOC_S_FMT gave 656x480"), std::string::npos);
}

TEST_F(VideoV4l, BoardDriverGivesPhysicalAddressesAndReadsTheVideoOutMode) {
    tweaks.board_driver = true;
    ASSERT_TRUE(open(640, 480));
    EXPECT_EQ(capture_.board_driver, 1);
    EXPECT_EQ(capture_.buffers[1].pa.y, reinterpret_cast<uint8_t*>(uintptr_t(0x80100000u)));
    // V follows 307200 luma bytes and 76800 U bytes, an offset of 384000.
    EXPECT_EQ(capture_.buffers[1].pa.v - capture_.buffers[1].pa.y, 640 * 480 * 5 / 4);
    ASSERT_EQ(mv_capture_start(&capture_, 3), 0);
    // With the board driver the mode itself reaches STREAMON, whereas the plain driver gets the
    // buffer type.
    EXPECT_EQ(tweaks.streamon_argument, 3);
}

TEST_F(VideoV4l, WaitTimeoutInterruptionAndBadBufferIndex) {
    CameraScript stalled;
    // Frames stop from 0.5 s to 10 s, which leaves room for one good image before a gap longer
    // than the wait.
    stalled.no_feed.push_back({0.5, 10.0});
    ASSERT_TRUE(open(320, 240, stalled));
    ASSERT_EQ(mv_capture_start(&capture_, 0), 0);
    tweaks.interrupted_waits = 2;  // an interrupted wait is retried
    ASSERT_NE(mv_capture_get_image(&capture_), nullptr);
    EXPECT_EQ(tweaks.interrupted_waits, 0);
    ASSERT_EQ(mv_capture_end_image(&capture_), 0);
    // Skip to the stall: frames stop for longer than the 2 s wait.
    clock_sleep_ms(600);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mv_capture_get_image(&capture_), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("error: Capture timeout"), std::string::npos);

    mv_capture_uninit(&capture_);
    // Opening again without a script argument installs the default script and so ends the stall.
    ASSERT_TRUE(open(320, 240));
    ASSERT_EQ(mv_capture_start(&capture_, 0), 0);
    // The two buffers have indexes 0 and 1, so the offset gives 2 or 3, both past the end of the
    // buffer array.
    tweaks.dq_index_offset = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(mv_capture_get_image(&capture_), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("VIDIOC_DQBUF gave buffer"), std::string::npos);
}

// However the device misbehaves, the wait for a frame ends after the 2 s
// capture time-out, so the video step can fail and the recorder stop.
TEST_F(VideoV4l, WaitForAFrameThatNeverComesEnds) {
    struct Case { const char* name; bool phantom_frames; int interrupted_waits; };
    for (Case c : {Case{"ready without a frame", true, 0}, Case{"interrupted for ever", false, INT_MAX}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(open(320, 240));
        ASSERT_EQ(mv_capture_start(&capture_, 0), 0);
        tweaks.phantom_frames = c.phantom_frames;
        tweaks.interrupted_waits = c.interrupted_waits;
        uint64_t start = clock_mono_ms();
        testing::internal::CaptureStdout();
        EXPECT_EQ(mv_capture_get_image(&capture_), nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_GE(clock_mono_ms() - start, 2000u);
        EXPECT_NE(out.find("error: Capture timeout"), std::string::npos);
        // Checks both directions: the wait message must appear for false wake-ups and must be
        // absent for plain interruptions.
        EXPECT_EQ(out.find("mv_capture_get_image : wait") != std::string::npos, c.phantom_frames);
        // Reset before closing, so that the next round opens and starts an undisturbed device.
        tweaks = DriverTweaks{};
        mv_capture_uninit(&capture_);
    }
}

TEST_F(VideoV4l, SensorControlWords) {
    auto ids = [](std::vector<std::pair<int, int>> pairs) {
        std::vector<uint32_t> out;
        // Packs the register into bits 8 to 15 and the value from bit 16 up, over a low byte of
        // 0xFF: {0x26, 0x41} becomes 0x4126FF.
        for (auto [reg, value] : pairs) out.push_back(0xFFu | uint32_t(reg) << 8 | uint32_t(value) << 16);
        return out;
    };
    // These five are expected first and in this order, whatever the brightness; two more that
    // depend on it follow.
    const std::vector<std::pair<int, int>> fixed = {{0x26, 0x41}, {0x24, 0x60}, {0x25, 0xF0}, {0x30, 0x60}, {0x31, 0x50}};
    struct Case { int brightness; std::pair<int, int> first, second; };
    for (Case c : {Case{0, {0x9B, 0x12}, {0x9C, 0x20}}, Case{3, {0x9B, 0x30}, {0x9C, 0x30}},
                   Case{4, {0x9B, 0x34}, {0x9C, 0x34}}, Case{9, {0x31, 0x50}, {0x31, 0x50}}}) {
        SCOPED_TRACE(c.brightness);
        ASSERT_TRUE(open(320, 240));
        ASSERT_EQ(sensor_write_registers(capture_.fd, c.brightness), 0);
        auto expected = fixed;
        expected.push_back(c.first);
        expected.push_back(c.second);
        EXPECT_EQ(camera_control_log(), ids(expected));
        mv_capture_uninit(&capture_);
    }
    ASSERT_TRUE(open(320, 240));
    // Counting restarts here so that index 2 refers to the calls of the next line alone, whatever
    // was counted before.
    tweaks.controls_seen = 0;
    tweaks.failing_control = 2;
    EXPECT_EQ(sensor_write_registers(capture_.fd, 3), -1);
    EXPECT_EQ(camera_control_log().size(), 2u);  // stops at the first failure
}

TEST(VideoCameraScript, ParsesSettingsAndIgnoresNoise) {
    // An unknown word and a box with too few numbers are mixed in; both must be skipped without
    // disturbing the lines around them.
    CameraScript s = camera_parse_script(
        "# camera\nfps 15\nstill\nbox 2 4.5 10 20 16 32 200\nnofeed 7 9.5\nbuffers 1\nbogus 1 2\nbox 1 2\n"
        "raw /tmp/frames.yuv\n");
    EXPECT_EQ(s.fps, 15);
    EXPECT_TRUE(s.still);
    ASSERT_EQ(s.boxes.size(), 1u);
    EXPECT_EQ(s.boxes[0].x, 10);
    EXPECT_DOUBLE_EQ(s.boxes[0].end_s, 4.5);
    EXPECT_EQ(s.boxes[0].luma, 200);
    ASSERT_EQ(s.no_feed.size(), 1u);
    EXPECT_EQ(s.buffers, 1);
    EXPECT_EQ(s.raw_file, "/tmp/frames.yuv");
    // A rate of zero is raised to 1.
    EXPECT_EQ(camera_parse_script("fps 0").fps, 1);
}

TEST_F(VideoV4l, RawFramesAreLoopedFromAFile) {
    std::string path = testing::TempDir() + "video_v4l_raw.yuv";
    {
        // Two 64x32 frames of 3072 bytes each, the first filled with 11 and the second with 22.
        std::vector<uint8_t> frames(2 * 64 * 32 * 3 / 2);
        std::fill(frames.begin(), frames.begin() + long(frames.size() / 2), 11);
        std::fill(frames.begin() + long(frames.size() / 2), frames.end(), 22);
        FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(frames.data(), 1, frames.size(), out);
        std::fclose(out);
    }
    CameraScript script;
    script.raw_file = path;
    ASSERT_TRUE(open(64, 32, script));
    ASSERT_EQ(mv_capture_start(&capture_, 0), 0);
    for (int i = 0; i < 4; ++i) {
        image_addr* image = mv_capture_get_image(&capture_);
        ASSERT_NE(image, nullptr);
        // With two frames in the loop, even sequence numbers show the first and odd ones the
        // second, even if some are skipped.
        EXPECT_EQ(image->va.y[0], capture_.buf.sequence % 2 ? 22 : 11);
        // Index 511 is the last byte of the V plane, so a frame that was only partly read would
        // show here.
        EXPECT_EQ(image->va.v[64 * 32 / 4 - 1], capture_.buf.sequence % 2 ? 22 : 11);
        mv_capture_end_image(&capture_);
    }
    std::remove(path.c_str());
}
