#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "rk_config.h"
#include "video_capture.h"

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

// Sets the stop code and wakes the writer thread, which ends on it.
void set_stop_code(uint32_t code);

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
