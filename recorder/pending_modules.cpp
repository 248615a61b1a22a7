// Weak stand-ins for the recorder modules the main loop calls. Each does
// the least that keeps the recorder's life running (start-up, main loop,
// end path) and is replaced by the module's real definition at link time.

#include <pthread.h>

#include "capture_rings.h"
#include "clock.h"
#include "main_app.h"
#include "pending_modules.h"

#define STAND_IN __attribute__((weak))

STAND_IN std::atomic<uint32_t> recording_type{0};

namespace {

constexpr uint32_t kWriterIdleMs = 10;

template <typename Slot, long N>
void drain(Slot (&ring)[N], pthread_mutex_t (&mutexes)[N]) {
  for (long i = 0; i < N; ++i) {
    pthread_mutex_lock(&mutexes[i]);
    ring[i].buffer_status = 0;
    pthread_mutex_unlock(&mutexes[i]);
  }
}

// Takes every ring slot like a writer would, and ends the run the way the
// writer does once power is lost.
void* ring_drain_main(void*) {
  while (closeapp_flag == 0) {
    drain(video_buf, video_mutex);
    drain(audio_buf, audio_mutex);
    drain(sen_3g_buf, sen_3g_mutex);
    drain(gps_buf, gps_mutex);
    if (power_status_flag == 1) closeapp_flag = CLOSEAPP_NORMAL;
    clock_sleep_ms(kWriterIdleMs);
  }
  return nullptr;
}

}  // namespace

STAND_IN int qvr_start(MainRK* main_rk) {
  if (pthread_create(&main_rk->qvr_thread, nullptr, ring_drain_main, nullptr) != 0) return -1;
  pthread_detach(main_rk->qvr_thread);
  return 0;
}
