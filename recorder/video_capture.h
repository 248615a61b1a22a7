#pragma once

#include <atomic>
#include <cstdint>

#include "mvcodec.h"
#include "v4l_capture.h"

// The video step: capture, frame-rate limit, time stamp, motion test in
// parking mode, text stamp, encoding and the hand-off into the video ring.
//
// Slot i of the video ring holds an IDR frame exactly when i % GOP == 0. A
// frame larger than its slot is never stored cut: that slot and the rest of
// its GOP are stored with frame_size 0 (no data, with their time stamps) and
// the next GOP starts with an IDR on the grid; the writer skips such slots.

struct MainRK;

// Encoder settings derived from the configuration record (MainRK.encoder).
struct stream_encoder {
    capture_info capture;  // not used
    encode_config* config;
    int32_t frame_num;
    int32_t width;
    int32_t height;
    int32_t frame_rate;
    int32_t encode_mode;  // 2 = H.264
    int32_t gop_size;     // = frame_rate: one IDR frame per second
    int32_t preview_enable;
    int32_t bit_rate;  // kbit/s
    int32_t quant_step;
    int32_t quant_param;
    int32_t rc_intra_qp;
    int32_t fmo_enable;
    int32_t fmo_type;
    int32_t fmo_slice_num;
};

// Stream parameters for the recording writer (MainRK.image_config).
struct IMAGE_CONFIG {
    uint32_t bit_rate;  // kbit/s x 1024
    uint32_t width;
    uint32_t height;
    uint8_t sps[32];
    uint32_t sps_size;
    uint8_t pps[32];
    uint32_t pps_size;
};

// Settings maps of the configuration record's video fields.
struct VideoSettings {
    int width;
    int height;
    int bit_rate;  // kbit/s, 0 = not set
    int fps;
    int fps_index;  // index into the limiter's interval table
};
VideoSettings video_settings(int video_resolution, int video_bitrate, int video_fps);

// Frame-rate limiter: pure step on an explicit monotonic time in ms.
struct FrameRateLimiter {
    uint32_t interval_ms;
    int32_t credit;        // frameRateneed
    uint64_t reference_ms; // vidCurrTime, 0 = none yet
};
inline constexpr uint32_t frameRateinterval[6] = {33, 40, 50, 66, 100, 200};
// 0 keeps the frame, 1 drops it (the caller then waits 1 ms).
int frame_rate_step(FrameRateLimiter& limiter, uint64_t now_ms);

// Ring sizes for a frame rate and bit rate (kbit/s).
struct VideoRingSizes {
    uint32_t slots;
    uint32_t max_i_frame;
    uint32_t max_p_frame;
};
VideoRingSizes video_ring_sizes(int fps, int bit_rate);

// Speed shown in the stamp: -2 no GPS speed, -1 no valid fix, else the
// speed in the configured unit (written by the GPS thread).
extern std::atomic<int32_t> overlay_speed;
// 1 = motion seen in parking mode and not yet taken by the writer; set
// under mod_status_flag_mutex.
extern std::atomic<uint8_t> mod_status_flag;
// 1 once the first frame of the run is stored.
extern std::atomic<uint8_t> bootingafter_1sec;

int video_init(MainRK* main_rk);
int video_get(MainRK* main_rk);
int control_frame_rate2(MainRK* main_rk);
void dynamic_buf_size_cal(MainRK* main_rk);
void video_close(MainRK* main_rk);
int sensor_init(MainRK* main_rk);
