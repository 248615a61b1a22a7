#pragma once

// The recorder's writer: the thread qvr_main that drains the capture rings
// into segmented recordings, the QVR container and its write path, and the
// ".3gf" / ".gps" side files written beside every recording.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/types.h>
#include <string>
#include <vector>

#include "mp4_recording.h"
#include "qvr_header.h"

struct MainRK;
struct RKConfig;

// Recording kinds of the writer (the recorder global recording_type).
enum RecordingKind : int {
    REC_NONE = 0,
    REC_NORMAL = 1,
    REC_PARKING = 2,
    REC_MANUAL = 3,
    REC_EVENT = 4,
};

// QVR layout constants.
constexpr uint32_t QVR_WRITE_BUF_SIZE = 100000;
constexpr uint32_t QVR_3G_BUF_SIZE = 30000;
constexpr uint32_t QVR_RECORD_HEADER_SIZE = kQvrRecordHeaderSize;
constexpr uint32_t QVR_G726_PAYLOAD = 256;
constexpr uint16_t QVR_STREAM_VIDEO = 1;
constexpr uint16_t QVR_STREAM_AUDIO = 2;
constexpr uint32_t SEN3G_RECORD_SIZE = 10;

struct RKFileFormat {
    int curr_fp = -1;
    uint32_t DurationOffset = 0;
    uint32_t DATAStartOffset = 0;
    QvrIndex rk_video_idx;  // key-frame index of the open file

    int32_t vid_bitrate = 0;  // bit/s
    uint32_t vid_width = 0;
    uint32_t vid_height = 0;
    int32_t vid_fps = 0;
    std::vector<uint8_t> sps_data;  // without start codes
    std::vector<uint8_t> pps_data;
    uint32_t aud_bitrate = 32768;
    uint32_t aud_num_channel = 1;
    uint32_t aud_sampling_rate = 8000;
    uint32_t aud_bits_per_sample = 16;

    uint8_t normal_recording = 0;  // 1 = continuous recording on
    int32_t normal_recording_filesize = 1;
    int32_t g3_event_recording_filesize = 1;
    uint8_t storage_shortage = 0;
    uint8_t Event_alarm = 0;
    uint8_t overwrite = 0;
    std::string serial_num;   // header texts, taken from the configuration
    std::string device_name;
    // RKConfig.recording_type 1: MP4 with AAC sound; else QVR with G.726.
    bool mp4_layout = false;

    std::string root;       // board root, e.g. "/mnt/mmc/Quorvane"
    std::string file_date;  // base path of the current or last recording
    uint32_t rk_file_idx = 0;
    uint64_t video_start_time = 0;
    uint64_t ull_3g_start_time = 0;
    uint32_t file_start_time = 0;
    uint64_t vidLasttimeStamp = 1;
    uint64_t sen3gLasttimeStamp = 0;
    uint64_t gpsLasttimeStamp = 0;
    uint64_t curr_file_end_time = 0;
    uint32_t vid_buff_idx = 0;
    uint32_t aud_buff_idx = 0;
    uint32_t sen3g_buff_idx = 0;
    uint32_t gps_buff_idx = 0;
    uint32_t maxVidFrameBufCnt = 0;
    Mp4WriterState mp4;

    int fp_3g = -1;
    int fp_gps = -1;

    std::vector<uint8_t> write_buf = std::vector<uint8_t>(QVR_WRITE_BUF_SIZE);
    uint32_t writebuf_idx = 0;
    std::vector<uint8_t> write_3g_buf = std::vector<uint8_t>(QVR_3G_BUF_SIZE);
    uint32_t write3gbuf_idx = 0;
    uint64_t t_filewriteterm = 0;
};

extern RKFileFormat rk_ff;

// --- Full writes and write errors ------------------------------------------

// Write until every byte is written, going on after short writes and
// interruptions: 0, or the errno of the failing call.
int write_all(int fd, const void* data, size_t size);
int pwrite_all(int fd, const void* data, size_t size, off_t offset);
// Logs a failed write of a recording file in both stages and sets the stop
// code its error calls for (EROFS 3, ENOSPC 5, EIO 6).
void classify_both(const char* op, int site, int err);

// --- Names, header and the container write path ---------------------------

// Class letter of a kind, or 0 for kinds that never name a file.
char recording_letter(int kind);
// "<root>/Record/YYYYMMDD_HHMMSS_<letter>" from the local time of start_seconds.
std::string recording_base_name(const std::string& root, uint32_t start_seconds, int kind);
// Offset of local time from UTC at that moment, in seconds.
long local_utc_offset(time_t when);

struct QvrHeaderFields {
    std::string serial;
    std::string name;
    uint64_t start_local_ms = 0;  // local wall-clock ms counted as UTC
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t video_bitrate = 0;
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
};
// The QVR header from "QVR1" to the DATA chunk header inclusive, with the
// offsets its close patches.
QvrHeader build_qvr_header(const QvrHeaderFields& fields);

// True when the access unit (without its first start code) is an IDR
// picture: its first slice is an IDR slice.
bool is_idr_access_unit(const uint8_t* data, size_t size);

// Finds the SPS and PPS NAL units of an Annex B stream header (3- or 4-byte
// start codes, in any order, other NAL units skipped).
bool parse_parameter_sets(const uint8_t* header, size_t size, std::vector<uint8_t>& sps,
                          std::vector<uint8_t>& pps);

int recfile_start(RKFileFormat* ff, int minutes);
int qvr_file_open(RKFileFormat* ff);
int qvr_open(RKFileFormat* ff);
int fflushwritebuf(int is3g, const uint8_t* data, uint32_t size, RKFileFormat* ff);
int closewritebuf(RKFileFormat* ff);
int qvr_close(RKFileFormat* ff);
int modify_ftime(RKFileFormat* ff);
// Appends one video or audio record (header and payload) to the open QVR file.
int qvr_write_record(RKFileFormat* ff, uint16_t stream_id, uint64_t time_ms, const uint8_t* payload,
                     uint32_t size);
// Adds a key-frame index entry for the record that is appended next.
void qvr_add_index_entry(RKFileFormat* ff, uint64_t time_ms);

// --- Side files ----------------------------------------------------------------

int fflushwrite3gbuf(RKFileFormat* ff);
int fflushwritegpsbuf(RKFileFormat* ff, const char* data, uint32_t size);
// Buffers one G-sensor record; axis holds x, y, z big-endian.
int append_3g_record(RKFileFormat* ff, uint64_t time_ms, const uint8_t axis[6]);
int open_3g(RKFileFormat* ff);
int close_3g(RKFileFormat* ff);
int open_GPS(RKFileFormat* ff);
int close_GPS(RKFileFormat* ff);

// Owned by the G-sensor module (shock flag under its mutex, set-up of the
// G-sensor ring); the writer reads and clears the flag.
extern uint8_t sen_3g_event_flag;
extern pthread_mutex_t sen_3g_event_mutex;
int set_3g_gfactor(MainRK* main_rk, RKFileFormat* ff);

// --- Card-space hooks: the card-space manager ----------------------------------

#include "card_space.h"

// --- Writer thread ------------------------------------------------------------
// The recording kind lives in capture_rings.h (recording_type), written by
// the writer only.

// Writer-local state kept across passes.
struct WriterPassState {
    int length_minutes = 0;
    bool waiting_for_idr = false;
    int previous_shock = 0;
    bool written = false;
};

enum class PassResult { Continue, NormalExit, ErrorExit };

int qvr_start(MainRK* main_rk);
int qvr_parameter_init(MainRK* main_rk, RKFileFormat* ff);
void* qvr_main(void* arg);
int check_nextrec(const RKFileFormat* ff, uint64_t video_head, uint64_t audio_head);
int qvr_event_buff_reposition(RKFileFormat* ff);
int qvr_stop(RKFileFormat* ff);

// The writer's pieces, callable one pass at a time by tests.
void qvr_writer_begin(RKFileFormat* ff, WriterPassState* st);
PassResult qvr_writer_pass(RKFileFormat* ff, WriterPassState* st);
void qvr_writer_end(RKFileFormat* ff, PassResult how);
// Clamps a configured recording length to the minutes the settings offer.
int clamp_recording_minutes(int minutes, int max_minutes);
