/*
 * Turns camera frames into entries of the shared video ring. video_init opens camera and codec,
 * sizes and allocates the ring and starts the stream; each video_get call then takes one frame
 * through rate limiting, motion test, time stamp and encoder into the slot at videoBufIdx, and
 * video_close releases everything. Slots are shared with the code that empties them, so their
 * fields are written under the slot's own mutex and a slot is filled only when its buffer_status
 * is 0. The file's private state lives in step, whose flags record what is open.
 */
#include "video_capture.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "board_devices.h"
#include "board_paths.h"
#include "camera.h"
#include "capture_rings.h"
#include "clock.h"
#include "drawtime.h"
#include "main_app.h"
#include "motion_detect.h"

std::atomic<int32_t> overlay_speed{-2};
std::atomic<uint8_t> mod_status_flag{0};
std::atomic<uint8_t> bootingafter_1sec{0};

namespace {

constexpr int kStampLeft = 10;
constexpr int kStampRowsAboveBottom = 20;
constexpr uint64_t kMotionTestIntervalMs = 100;
constexpr uint64_t kBootSkipMs = 1000;
// Keeps the saved-up credit well inside int32_t however long the gap between two frames was.
constexpr int32_t kMaxCredit = INT32_MAX / 2;

// State of the video step, owned by the main thread.
struct VideoStep {
    FrameRateLimiter limiter{frameRateinterval[0], 0, 0};
    uint64_t motion_t = 0;
    timeval tv_old{};
    bool capture_open = false;
    bool capture_streaming = false;
    bool encoder_open = false;
    bool codec_open = false;
    bool failed = false;
    bool slots_allocated = false;
    FILE* trace_log = nullptr;
    FILE* trace_stream = nullptr;
    // After a frame that did not fit its slot: the rest of its GOP is not
    // stored (it would reference the lost frame) until the next IDR.
    bool skip_to_next_gop = false;
};

VideoStep step;

// Each flag is cleared even when its call failed, so a later video_close does not repeat the
// shutdown after fail_step. The camera stops first, then the encoder, then the codec beneath it.
void close_devices(MainRK* main_rk) {
    if (step.capture_streaming && mv_capture_stop(&main_rk->capture) < 0) {
        capture_console("[ET] : mv_capture_stop() failed\n");
    }
    step.capture_streaming = false;
    if (step.encoder_open && mvcodec_encode_exit(main_rk->config) < 0) capture_console("[ET] : mvcodec_encode_exit()\n");
    step.encoder_open = false;
    if (step.codec_open && mvcodec_exit() < 0) capture_console("[ET] : mvcodec_exit() failed\n");
    step.codec_open = false;
}

// Kept apart from close_devices because fail_step only stops the stream; the mappings and the
// descriptor last until video_close.
void close_capture(MainRK* main_rk) {
    if (step.capture_open && mv_capture_uninit(&main_rk->capture) < 0) {
        capture_console("error: mv_capture_uninit() failed\n");
    }
    step.capture_open = false;
}

int fail_init(MainRK* main_rk, const char* message) {
    capture_console("%s\n", message);
    close_devices(main_rk);
    close_capture(main_rk);
    return -1;
}

void fill_encoder_settings(MainRK* main_rk, const VideoSettings& s) {
    stream_encoder& e = main_rk->encoder;
    e = stream_encoder{};
    e.width = s.width;
    e.height = s.height;
    e.frame_rate = s.fps;
    e.encode_mode = 2;
    // A GOP as long as the frame rate means one intra frame per second at the nominal rate: 30
    // frames at 30 fps, 5 at 5 fps.
    e.gop_size = s.fps;
    e.bit_rate = s.bit_rate;
    e.quant_param = 20;
    e.rc_intra_qp = -1;
    e.fmo_slice_num = 8;
    // mv_capture_init reads these two, so the settings have to be filled in before the camera is
    // opened.
    main_rk->capture.width = s.width;
    main_rk->capture.height = s.height;
}

void fill_encode_config(MainRK* main_rk, encode_config* c) {
    const stream_encoder& e = main_rk->encoder;
    c->rot_enable = c->rot_angle = c->mir_dir = 0;
    c->gop_size = e.gop_size;
    c->encode_mode = e.encode_mode;
    c->width = e.width;
    c->height = e.height;
    c->bit_rate = e.bit_rate;
    c->frame_rate = e.frame_rate;
    c->preview_enable = e.preview_enable;
    c->rc_intra_qp = e.rc_intra_qp;
    c->quant_param = e.quant_param;
    c->fmo_enable = e.fmo_enable;
    c->fmo_type = e.fmo_type;
    c->fmo_slice_num = e.fmo_slice_num;
    c->frame_index = 0;
    main_rk->config = c;
    main_rk->encoder.config = c;
    main_rk->image_config.bit_rate = uint32_t(e.bit_rate) * 1024;
    main_rk->image_config.width = uint32_t(e.width);
    main_rk->image_config.height = uint32_t(e.height);
}

// The first slot of every GOP gets the large block for an intra frame, the rest the smaller one.
// With a GOP of 30, slots 0, 30, 60 and so on are large, which relies on ring position and GOP
// position moving together.
uint32_t slot_block_size(const MainRK* main_rk, uint32_t slot) {
    uint32_t gop = uint32_t(std::max(main_rk->encoder.gop_size, 1));
    return slot % gop == 0 ? main_rk->maxIFrameSize : main_rk->maxPFrameSize;
}

bool allocate_slots(MainRK* main_rk) {
    for (uint32_t i = 0; i < main_rk->maxVidFrameBufCnt; ++i) {
        pthread_mutex_lock(&video_mutex[i]);
        video_buf[i].pVideoData = static_cast<uint8_t*>(std::malloc(slot_block_size(main_rk, i)));
        video_buf[i].frame_size = 0;
        video_buf[i].timeStamp = 0;
        video_buf[i].buffer_status = 0;
        bool ok = video_buf[i].pVideoData != nullptr;
        pthread_mutex_unlock(&video_mutex[i]);
        if (!ok) {
            std::printf("[QVR] : %s:%d not enough memory\n", __FILE__, __LINE__);
            return false;
        }
    }
    step.slots_allocated = true;
    std::printf("[VIDEO] : %s:%d Buffer Cnt = %ld\n", __FILE__, __LINE__, long(main_rk->maxVidFrameBufCnt));
    return true;
}

void free_slots(MainRK* main_rk) {
    if (!step.slots_allocated) return;
    for (uint32_t i = 0; i < main_rk->maxVidFrameBufCnt; ++i) {
        pthread_mutex_lock(&video_mutex[i]);
        std::free(video_buf[i].pVideoData);
        video_buf[i].pVideoData = nullptr;
        video_buf[i].frame_size = 0;
        pthread_mutex_unlock(&video_mutex[i]);
    }
    step.slots_allocated = false;
}

// The sim board's camera is a driver in this process; the board's is the
// kernel's "/dev/video".
void select_capture_device() {
    v4l_set_syscalls(board_is_sim() ? &camera_syscalls() : nullptr);
    v4l_set_device_path(board_path("/dev/video").c_str());
}

// After a run-time failure video_get answers -1 on every call until video_init builds a fresh
// step.
int fail_step(MainRK* main_rk, const char* message) {
    capture_console("%s\n", message);
    std::fflush(stdout);
    close_devices(main_rk);
    step.failed = true;
    return -1;
}

void format_date_time(const timeval& tv, char* out, size_t size) {
    time_t seconds = tv.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
}

void motion_test(MainRK* main_rk, const uint8_t* luma, uint64_t now) {
    // The test needs the mode switched on, a sensitivity other than 0 and more than 100 ms since
    // the last one.
    if (mod_mode_flag != 1 || main_rk->rk_config.mod_sensitivity == 0 || now <= step.motion_t + kMotionTestIntervalMs) {
        return;
    }
    // Once the flag is set the detector is not run again until other code clears it, though
    // motion_t still moves on.
    if (mod_status_flag == 0 && MotionDetectFrame(luma) == 1) {
        pthread_mutex_lock(&mod_status_flag_mutex);
        mod_status_flag = 1;
        pthread_mutex_unlock(&mod_status_flag_mutex);
    }
    step.motion_t = now;
}

void stamp_text(MainRK* main_rk, uint8_t* luma, const char* date_time) {
    char text[64];
    const RKConfig& cfg = main_rk->rk_config;
    // A result of 0 or less means there is nothing to draw and the picture stays unmarked. The
    // text lands 20 rows above the bottom edge, row 460 of a 480-row frame.
    if (build_stamp_text(text, sizeof text, date_time, overlay_speed, cfg.no_overlay_text, cfg.speed_type) > 0) {
        DrawTime8(text, luma, main_rk->encoder.width, main_rk->encoder.height, kStampLeft,
                  main_rk->encoder.height - kStampRowsAboveBottom);
    }
}

// Logs a frame larger than the block of its kind; such a frame is not stored.
bool frame_fits(const MainRK* main_rk, const encode_config* config, uint32_t slot) {
    int32_t size = config->encode_frame_size;
    if (config->frame_type == 0 && size > int32_t(main_rk->maxIFrameSize)) {
        log_write("Video I frame buffer over flow (%ld, %d)", long(main_rk->maxIFrameSize), size);
        return false;
    }
    if (config->frame_type == 1 && size > int32_t(main_rk->maxPFrameSize)) {
        log_write("Video P frame buffer over flow (%ld, %d)", long(main_rk->maxPFrameSize), size);
        return false;
    }
    // The size includes the 4-byte start code, which is not stored, so anything up to 4 bytes
    // holds no payload. The slot's own block is checked besides the limit for the frame kind,
    // because an intra frame may meet a slot with a small block.
    return size > 4 && uint32_t(size - 4) <= slot_block_size(main_rk, slot);
}

// On a simulated board whose camera script asks for it, every stored slot
// is traced for the harness (the stream starts with the stream header).
void open_ring_trace(const encode_config* config) {
    if (!board_is_sim() || !camera_traces_ring()) return;
    step.trace_log = std::fopen(sim_path("video_ring.log").c_str(), "w");
    step.trace_stream = std::fopen(sim_path("video_ring.h264").c_str(), "wb");
    // The ring holds no stream header, so it is written once at the start to make the traced file
    // decodable.
    if (step.trace_stream) std::fwrite(config->encode_header, 1, size_t(config->encode_header_size), step.trace_stream);
}

void trace_slot(uint32_t p, const uint8_t* payload, uint32_t size, uint64_t time) {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    if (step.trace_log) {
        std::fprintf(step.trace_log, "%u %llu %u %02x\n", p, (unsigned long long)time, size, payload ? payload[0] : 0);
    }
    // Stored payloads lack their start code; it is put back here so that the trace is a plain
    // H.264 byte stream.
    if (step.trace_stream && payload) {
        std::fwrite(kStartCode, 1, sizeof kStartCode, step.trace_stream);
        std::fwrite(payload, 1, size, step.trace_stream);
    }
}

void close_ring_trace() {
    if (step.trace_log) std::fclose(step.trace_log);
    if (step.trace_stream) std::fclose(step.trace_stream);
    step.trace_log = step.trace_stream = nullptr;
}

// Stores the encoded frame (or, with `payload` null, an empty slot that the
// writer skips) and advances the ring.
void store_frame(MainRK* main_rk, uint32_t p, const uint8_t* payload, uint32_t size, uint64_t now) {
    pthread_mutex_lock(&video_mutex[p]);
    // The first slot filled after video_init starts the boot period: bootingskip_t is set one
    // second after that frame's time.
    if (bootingafter_1sec == 0) {
        bootingskip_t = now + kBootSkipMs;
        bootingafter_1sec = 1;
    }
    if (payload) std::memcpy(video_buf[p].pVideoData, payload, size);
    // Even an empty slot gets a time and a status, so the ring order and the next stamp_time
    // comparison stay intact while size 0 marks it as having no data.
    video_buf[p].frame_size = payload ? size : 0;
    video_buf[p].timeStamp = now;
    video_buf[p].buffer_status = capture_slot_status();
    pthread_mutex_unlock(&video_mutex[p]);
    trace_slot(p, payload, size, now);
    // Published only after the slot is complete and unlocked, and before wake_writer, so the woken
    // side finds the new index in place.
    currVideoBufIdx = long(p);
    wake_writer();
    main_rk->videoBufIdx = uint32_t(ring_next(long(p), long(main_rk->maxVidFrameBufCnt)));
}

uint64_t stamp_time(MainRK* main_rk, uint32_t p, uint64_t now, const timeval& tv) {
    long prev = ring_prev(long(p), long(main_rk->maxVidFrameBufCnt));
    bool stepped_back = false;
    // The time comes from the wall clock, which can be set back; the helper compares it with the
    // previous slot's time and reports such a step, which is then logged with both clock readings.
    uint64_t stamp = video_time_stamp(now, video_buf[prev].timeStamp, &stepped_back);
    if (stepped_back) {
        log_write("V time crazy %d %llu -> %ld %llu\n", int(prev), (unsigned long long)video_buf[prev].timeStamp,
                  long(p), (unsigned long long)stamp);
        log_write("V last %lu %lu, new %lu %lu\n", (unsigned long)step.tv_old.tv_sec,
                  (unsigned long)step.tv_old.tv_usec, (unsigned long)tv.tv_sec, (unsigned long)tv.tv_usec);
    }
    step.tv_old = tv;
    return stamp;
}

// Encodes the frame, or skips it while the GOP after a lost frame runs out.
// Returns -1 on an encoder failure, 0 with `stored` set when the frame is
// kept, 0 with `stored` clear when its slot stays empty.
int encode_frame(MainRK* main_rk, uint32_t p, bool* stored) {
    encode_config* config = main_rk->config;
    uint32_t gop = uint32_t(std::max(config->gop_size, 1));
    *stored = false;
    // With a GOP of 30 and frame_index at 43 after a lost frame, calls for 43 to 59 are skipped
    // and encoding resumes at 60, where a new GOP begins.
    if (step.skip_to_next_gop && config->frame_index % gop != 0) {
        // The index must advance here because the encoder is not called; otherwise the remainder
        // would never reach 0 and skipping would not end.
        config->frame_index += 1;
        return 0;
    }
    step.skip_to_next_gop = false;
    if (mvcodec_encode(config) < 0) return -1;
    *stored = frame_fits(main_rk, config, p);
    // A frame that was encoded but did not fit starts the skipping with the next call.
    step.skip_to_next_gop = !*stored;
    return 0;
}

}  // namespace

// Maps configuration codes to settings, with a fallback for each unknown code: 320x240 for the
// resolution, a bit rate of 0 for "not set", and 30 fps with index 0.
VideoSettings video_settings(int video_resolution, int video_bitrate, int video_fps) {
    static const int kRates[6] = {30, 25, 20, 15, 10, 5};
    VideoSettings s{320, 240, 0, 30, 0};
    if (video_resolution == 0) s.width = 640, s.height = 480;
    if (video_resolution == 2) s.width = 720, s.height = 480;
    // Codes 0, 1 and 2 give 2048, 1536 and 1024.
    if (video_bitrate >= 0 && video_bitrate <= 2) s.bit_rate = 2048 - 512 * video_bitrate;
    if (video_fps >= 0 && video_fps <= 5) s.fps = kRates[video_fps], s.fps_index = video_fps;
    return s;
}

// Returns 0 to keep a frame and 1 to drop it. Late frames earn credit that lets following early
// ones through. With an interval of 100 and a reference of 1000, a call at 1350 finds 350 elapsed,
// earns 2 credits and moves the reference to 1300; a call at 1360 is 60 after that and passes by
// spending one credit.
int frame_rate_step(FrameRateLimiter& limiter, uint64_t now_ms) {
    // An interval of 0 would divide by zero below.
    uint64_t interval = std::max<uint32_t>(limiter.interval_ms, 1);
    // A time before the reference counts as no time passed, which avoids a huge unsigned
    // difference.
    uint64_t elapsed = now_ms >= limiter.reference_ms ? now_ms - limiter.reference_ms : 0;
    if (elapsed < interval && limiter.reference_ms != 0) {
        if (limiter.credit == 0) return 1;
        limiter.credit -= 1;
        return 0;
    }
    // A reference of 0 means no frame has been seen yet: the first one passes and only sets the
    // starting point.
    if (limiter.reference_ms == 0) {
        limiter.reference_ms = now_ms;
        return 0;
    }
    // One interval pays for the frame being kept now, so only the further whole ones become
    // credit.
    uint64_t earned = elapsed / interval - 1;
    limiter.credit = int32_t(std::min<uint64_t>(uint64_t(limiter.credit) + earned, kMaxCredit));
    // The reference stays on the interval grid instead of jumping to now, so the leftover part
    // counts towards the next frame and the average rate does not drift.
    limiter.reference_ms = now_ms - elapsed % interval;
    return 0;
}

VideoRingSizes video_ring_sizes(int fps, int bit_rate) {
    bool high = bit_rate >= 2048;
    // Room for 13 seconds at the nominal rate, 390 slots at 30 fps. As the GOP equals the frame
    // rate this is a whole number of GOPs, so unless dynamic_buf_size_cal caps it, the wrap to
    // slot 0 falls on a GOP boundary.
    VideoRingSizes sizes{uint32_t(fps) * 13, 0, 0};
    if (fps <= 14) {
        sizes.max_i_frame = high ? 500000 : 400000;
        sizes.max_p_frame = high ? 80000 : 100000;
    } else if (fps <= 24) {
        sizes.max_i_frame = high ? 250000 : 200000;
        sizes.max_p_frame = high ? 48000 : 44000;
    } else {
        sizes.max_i_frame = high ? 250000 : 200000;
        sizes.max_p_frame = high ? 32000 : 30000;
    }
    return sizes;
}

void dynamic_buf_size_cal(MainRK* main_rk) {
    VideoRingSizes sizes = video_ring_sizes(main_rk->encoder.frame_rate, main_rk->encoder.bit_rate);
    // The shared slot and mutex arrays have a fixed size, so the count is capped at it.
    main_rk->maxVidFrameBufCnt = std::min<uint32_t>(sizes.slots, VIDEO_BUF_COUNT);
    main_rk->maxIFrameSize = sizes.max_i_frame;
    main_rk->maxPFrameSize = sizes.max_p_frame;
    std::printf("VideoBufCnt = %ld     MaxIFrameSize = %ld   MaxPFrameSize = %ld \n", long(main_rk->maxVidFrameBufCnt),
                long(main_rk->maxIFrameSize), long(main_rk->maxPFrameSize));
}

int control_frame_rate2(MainRK* main_rk) {
    int fps = main_rk->rk_config.video_fps;
    // Read again for every frame, so a changed setting affects the limiter at once; an index
    // outside 0 to 5 falls back to the first interval.
    step.limiter.interval_ms = frameRateinterval[fps >= 0 && fps <= 5 ? fps : 0];
    // Monotonic time: a step of the wall clock cannot upset the limiter.
    if (frame_rate_step(step.limiter, clock_mono_ms()) == 0) return 0;
    clock_sleep_ms(1);
    return 1;
}

int video_init(MainRK* main_rk) {
    overlay_speed = -2;
    bootingafter_1sec = 0;
    bootingskip_t = 0;
    mod_status_flag = 0;
    // Clears the open flags and trace handles, so an earlier run must have been ended with
    // video_close or its resources are lost.
    step = VideoStep{};
    const RKConfig& cfg = main_rk->rk_config;
    VideoSettings settings = video_settings(cfg.video_resolution, cfg.video_bitrate, cfg.video_fps);
    fill_encoder_settings(main_rk, settings);
    if (settings.bit_rate == 0) {
        std::printf("video bit rate not set: the encoder uses %d kbit/s\n", int(kMvcodecDefaultBitRate));
    }
    step.limiter.interval_ms = frameRateinterval[settings.fps_index];

    select_capture_device();
    // Each flag is set only after its step succeeded, which lets fail_init release just what is
    // open. A failed mv_capture_init cleans up after itself, so capture_open is still false here.
    if (mv_capture_init(&main_rk->capture) < 0) return fail_init(main_rk, "[ET] : mv_capture_init() failed");
    step.capture_open = true;
    if (mvcodec_init() < 0) return fail_init(main_rk, "[ET] : mvcodec_init() failed");
    step.codec_open = true;
    if (mvcodec_encode_init(settings.width, settings.height) < 0) {
        return fail_init(main_rk, "[ET] : mvcodec_encode_init() failed");
    }
    encode_config* config = mvcodec_get_encode_config();
    if (!config) return fail_init(main_rk, "[ET] : mvcodec_get_encode_config() failed");
    fill_encode_config(main_rk, config);
    if (mvcodec_encode_configure() < 0) return fail_init(main_rk, "[ET] : mvcodec_encode_configure()");
    step.encoder_open = true;
    if (mv_capture_start(&main_rk->capture, cfg.avout_type) < 0) {
        return fail_init(main_rk, "[ET] : capture_start() failed");
    }
    step.capture_streaming = true;

    dynamic_buf_size_cal(main_rk);
    if (!allocate_slots(main_rk)) {
        free_slots(main_rk);
        return fail_init(main_rk, "[ET] : video ring allocation failed");
    }
    // Ring position 0 goes with the frame_index of 0 set by fill_encode_config, which starts slots
    // and GOPs in step.
    main_rk->videoBufIdx = 0;
    open_ring_trace(config);
    mod_rk_fill(settings.width, settings.height, cfg.mod_sensitivity);
    std::printf("mod_rk.sensitivity : %d, mod_rk.threshold : %d\n", mod_rk.sensitivity, mod_rk.threshold);
    captureV_stop_flag = 0;
    mv_set_gmenable(0);
    clock_sleep_ms(1000);
    mv_set_gmenable(1);
    return 0;
}

int video_get(MainRK* main_rk) {
    if (step.failed || !step.encoder_open) return -1;
    uint32_t p = main_rk->videoBufIdx;
    timeval tv{};
    pthread_mutex_lock(&video_mutex[p]);
    // Taken before the wait for the camera, so the stamp marks the start of this call. The visible
    // text and the slot time both derive from this one reading.
    clock_gettimeofday(&tv);
    char date_time[80];
    format_date_time(tv, date_time, sizeof date_time);
    if (captureA_stop_flag > 1) {
        log_write("[too fast] video(%d) : %llu - state %d", int(p), (unsigned long long)video_buf[p].timeStamp,
                  int(video_buf[p].buffer_status));
    }
    // The slot still holds a frame nobody has taken. No camera frame is fetched and the index
    // stays, so the next call tries the same slot again.
    if (video_buf[p].buffer_status != 0) {
        pthread_mutex_unlock(&video_mutex[p]);
        video_slot_busy(long(p), BUSY_LIMIT_G726);
        return 0;
    }
    captureV_stop_flag = 0;
    pthread_mutex_unlock(&video_mutex[p]);
    uint64_t now = uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;

    image_addr* image = mv_capture_get_image(&main_rk->capture);
    if (!image || !image->va.y) return fail_step(main_rk, "[ET] : mv_capture_get_image() failed");
    main_rk->config->yuv_frame.pa = {image->pa.y, image->pa.u, image->pa.v};
    main_rk->config->yuv_frame.va = {image->va.y, image->va.u, image->va.v};
    // A dropped frame goes straight back to the camera, and slot p remains free for the next call.
    if (control_frame_rate2(main_rk) == 1) {
        mv_capture_end_image(&main_rk->capture);
        return 0;
    }
    now = stamp_time(main_rk, p, now, tv);
    // Must run before stamp_text: both work on the same luma plane, and the changing digits could
    // otherwise count as motion.
    motion_test(main_rk, image->va.y, now);
    stamp_text(main_rk, image->va.y, date_time);

    bool stored = false;
    if (encode_frame(main_rk, p, &stored) < 0) return fail_step(main_rk, "[ET] : mvcodec_encode() failed");
    // Only now may the driver reuse the buffer, because the encoder reads the picture through the
    // addresses put into yuv_frame.
    mv_capture_end_image(&main_rk->capture);
    const encode_config* config = main_rk->config;
    if (stored) {
        // Skips the 4-byte start code; frame_fits has already made sure that the size is above 4
        // and that the remainder fits the slot.
        store_frame(main_rk, p, config->encode_frame + 4, uint32_t(config->encode_frame_size - 4), now);
    } else {
        store_frame(main_rk, p, nullptr, 0, now);
    }
    return 0;
}

// Also works after fail_step, since the cleared flags make close_devices pass over what is already
// shut down.
void video_close(MainRK* main_rk) {
    mv_set_gmenable(0);
    free_slots(main_rk);
    close_devices(main_rk);
    close_capture(main_rk);
    close_ring_trace();
}
