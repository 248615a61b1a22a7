#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

// The four capture rings between the capture side and the writer thread.
// Each slot has its own mutex; its status byte is the hand-off: a producer
// fills a slot only while the status is 0, the writer clears it after
// taking the slot.

inline constexpr long VIDEO_BUF_COUNT = 390;
inline constexpr long AUDIO_BUF_COUNT = 390;
inline constexpr long SEN3G_BUF_COUNT = 130;
inline constexpr long GPS_BUF_COUNT = 13;
inline constexpr uint32_t GPS_TEXT_SIZE = 2048;
inline constexpr uint32_t AUDIO_G726_FRAME_BYTES = 256;
inline constexpr uint32_t AUDIO_AAC_SLOT_BYTES = 512;

struct VcaptBuf {
  uint8_t* pVideoData;
  uint64_t timeStamp;   // ms since 1970 UTC
  uint32_t frame_size;  // payload bytes (no leading start code)
  uint8_t buffer_status;
};

struct AcaptBuf {
  uint8_t* pAudioData;
  uint64_t timeStamp;
  uint8_t buffer_status;
  uint32_t frame_size;  // AAC mode only; a G.726 frame is 256 bytes
};

struct Sen3GBuf {
  uint8_t axisData[6];  // x, y, z as signed 16-bit big-endian
  uint64_t timeStamp;
  uint8_t buffer_status;
};

struct GPSBuf {
  char axisData[GPS_TEXT_SIZE];  // stamped NMEA text; use `size`, not a NUL
  uint64_t timeStamp;
  uint8_t buffer_status;
  uint32_t size;
};

extern VcaptBuf video_buf[VIDEO_BUF_COUNT];
extern AcaptBuf audio_buf[AUDIO_BUF_COUNT];
extern Sen3GBuf sen_3g_buf[SEN3G_BUF_COUNT];
extern GPSBuf gps_buf[GPS_BUF_COUNT];

// Slot mutexes: valid and unlocked from program start.
extern pthread_mutex_t video_mutex[VIDEO_BUF_COUNT];
extern pthread_mutex_t audio_mutex[AUDIO_BUF_COUNT];
extern pthread_mutex_t sen_3g_mutex[SEN3G_BUF_COUNT];
extern pthread_mutex_t gps_mutex[GPS_BUF_COUNT];

// Slot written last (GPS: the next slot to write).
extern std::atomic<long> currVideoBufIdx;
extern std::atomic<long> currAudioBufIdx;
extern std::atomic<long> curr3GBufIdx;
extern std::atomic<long> gpsBufIdx;
extern std::atomic<long> currGPSBufIdx;

// Busy-slot counters of the video and audio producers.
extern std::atomic<int32_t> captureV_stop_flag;
extern std::atomic<int32_t> captureA_stop_flag;
// Time corrections of the audio and GPS stamps (never positive).
extern int32_t tstamp_revision;
extern int32_t tstampgps_revision;
// Time of the first stored video frame + 1000 ms; 0 until then.
extern std::atomic<uint64_t> bootingskip_t;

// Kind of recording being written (0 none, 1 normal, 2 parking, 3 manual,
// 4 event); written by the writer thread only.
extern std::atomic<uint32_t> recording_type;

// The writer's wake-up. A producer wakes the writer after it published a
// slot, and so does a stop code or a loss of power. The writer, after a pass
// that wrote nothing, waits for the next wake-up, at most `ms` milliseconds
// of the recorder's clock, so flags set without one are still seen. A wake-up
// that came since the last wait ended, while the writer was busy, ends the
// next wait at once. Gives true when a wake-up ended the wait.
void wake_writer();
bool wait_for_writer_work(uint32_t ms);

// Status a video or audio producer gives a new slot: 1 while a recording
// is being written, else 0 (pre-roll).
uint8_t capture_slot_status();

// Ring positions.
long ring_next(long index, long used);
long ring_prev(long index, long used);

// Video stamp: the clock reading, or the previous slot's time + 1 when that
// is later (`stepped_back` then tells the caller to log "V time crazy").
uint64_t video_time_stamp(uint64_t now, uint64_t prev_slot_time, bool* stepped_back);

// Audio and GPS stamps: the correction table of each stream. `rev` is the
// stream's correction, updated in place; `first` is the first sample after
// the producer started. `stepped_back` is set for the audio "A time crazy"
// case.
enum class StampedStream { G726Audio, AacAudio, Gps };
uint64_t corrected_time_stamp(StampedStream stream, uint64_t now, uint64_t prev, int32_t& rev,
                              bool first, bool* stepped_back);

// Busy-slot policy of the video and audio producers.
inline constexpr int32_t BUSY_LIMIT_G726 = 200;
inline constexpr int32_t BUSY_LIMIT_AAC = 100;
enum class BusyAction { Retry, Overrun };
// One busy slot: counts it on `own` and gives Retry (sleep 10 ms, try the
// same slot again) while own + other stays within `limit`, else Overrun.
BusyAction busy_slot_step(std::atomic<int32_t>& own, int32_t other, int32_t limit);
// Video side of the policy, logging as the ring does: Retry logs
// "%ld is too fast" and sleeps 10 ms; Overrun syncs and sets stop code 4.
BusyAction video_slot_busy(long position, int32_t limit);
// Audio side: "%ld A is too fast", same limits.
BusyAction audio_slot_busy(long position, int32_t limit);

// GPS busy report: true when this dropped block goes to the day log (the
// first report, or 1200000 ms after the remembered one); `remembered`
// holds the report time (0 = none).
bool gps_busy_report_to_day_log(uint64_t block_time, uint64_t& remembered);
