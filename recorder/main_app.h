#pragma once

#include <atomic>
#include <cstdint>
#include <linux/videodev2.h>
#include <pthread.h>

#include "rk_config.h"

// The encoder library's configuration record (video encoder module).
struct encode_config;

// Addresses of the three planes of one planar 4:2:0 frame.
struct yuv_planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
};

// One capture buffer: physical addresses (for the hardware encoder) and
// virtual addresses (for the stamp and the motion test).
struct image_addr {
  yuv_planes pa;
  yuv_planes va;
};

// The camera capture state.
struct capture_info {
  int32_t fd;
  int32_t width;
  int32_t height;
  image_addr* buffers;
  int32_t buffers_size;
  int32_t buffers_index;
  int32_t n_buffers;
  v4l2_buffer buf;
};

// Encoder settings derived from the configuration record.
struct stream_encoder {
  capture_info capture;
  encode_config* config;
  int32_t frame_num;
  int32_t width;
  int32_t height;
  int32_t frame_rate;
  int32_t encode_mode;
  int32_t gop_size;
  int32_t preview_enable;
  int32_t bit_rate;
  int32_t quant_step;
  int32_t quant_param;
  int32_t rc_intra_qp;
  int32_t fmo_enable;
  int32_t fmo_type;
  int32_t fmo_slice_num;
};

// Stream parameters handed to the writer.
struct IMAGE_CONFIG {
  uint32_t bit_rate;  // bit/s (kbit/s value * 1024)
  uint32_t width;
  uint32_t height;
  uint8_t sps[32];
  uint32_t sps_size;
  uint8_t pps[32];
  uint32_t pps_size;
};

// The recorder's state record; one instance, zero at start.
struct MainRK {
  encode_config* config;
  capture_info capture;
  stream_encoder encoder;
  IMAGE_CONFIG image_config;
  uint32_t videoBufIdx;
  RKConfig rk_config;
  uint32_t sen3gBufIdx;
  int32_t normalized_x[20];
  int32_t normalized_y[20];
  int32_t normalized_z[20];
  pthread_t qvr_thread;
  pthread_t cardspace_thread;
  pthread_t gps_thread;
  uint32_t curr_night_mode_flag;
  uint32_t maxVidFrameBufCnt;
  uint32_t maxIFrameSize;
  uint32_t maxPFrameSize;
};

extern MainRK main_rk;

// Stop codes in closeapp_flag.
enum : uint32_t {
  CLOSEAPP_RUN = 0,
  CLOSEAPP_NORMAL = 1,
  CLOSEAPP_SD_CARD = 3,
  CLOSEAPP_OVERRUN = 4,
  CLOSEAPP_DISK_FULL = 5,
  CLOSEAPP_IO_ERROR = 6,
  CLOSEAPP_UPGRADE_FAIL = 18,
};

// Flags shared between the recorder's threads (single words).
extern std::atomic<uint32_t> closeapp_flag;      // stop code, 0 while running
extern std::atomic<uint32_t> power_status_flag;  // 1 = external power lost
extern std::atomic<uint8_t> mod_mode_flag;       // 1 = parking (motion) mode
extern std::atomic<uint32_t> aud_enable;         // 1 = microphone recorded
extern std::atomic<int32_t> LED_flag;            // 1 = LED commands suppressed

extern pthread_mutex_t rtc_rw_flag_mutex;
extern pthread_mutex_t log_write_flag_mutex;  // innermost lock of the recorder
extern pthread_mutex_t power_status_mutex;
extern pthread_mutex_t play_wav_flag_mutex;

// Day-log line: "[hh:mm:ss]" and the message to standard output, and the
// same plus CR LF appended to "<card>/System/YYYYMMDD.log".
void log_write(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The recorder's whole life: start-up, main loop, end path. Never returns
// on the board; on a simulated board the reset request ends the process.
int stavik_main(int argc, char** argv);
