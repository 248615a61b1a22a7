/*
 * Runs the writer thread that empties the video, sound, G-sensor and GPS rings into recording
 * files: a QVR or MP4 container with two side files. qvr_start prepares the state and starts the
 * threads; qvr_main repeats qvr_writer_pass until a pass asks for an exit, then qvr_writer_end
 * finishes what is open. A pass takes at most one video or sound slot in time order, after which
 * kind_logic handles triggers, file ends and the recording kind. QVR bytes gather in `write_buf`,
 * so the next record's file position is `rk_file_idx + writebuf_idx`. Write errors become stop
 * codes, which the passes poll.
 */
#include "file_format.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "board_devices.h"
#include "bytes_be.h"
#include "capture_rings.h"
#include "clock.h"
#include "h264_units.h"
#include "main_app.h"
#include "aplay.h"
#include "3g.h"
#include "GPS.h"
#include "rk_config.h"
#include "video_capture.h"

// The one recorder state: qvr_start hands this same object to the card-space thread and to the
// writer thread.
RKFileFormat rk_ff;
// Kind of the running recording, or of the one that opens at the next IDR frame. REC_NONE sends
// the writer into its idle branch, which empties the rings without writing.
std::atomic<uint32_t> recording_type{REC_NONE};

namespace {

constexpr uint32_t kThrottleWindowMs = 20000;
constexpr uint32_t kThrottleSleepUs = 20000;
// How far before the newest frame a triggered recording tries to begin.
constexpr uint64_t kReachBackMs = 5000;
// Length of the last stretch of a recording in which a trigger is kept for the next recording
// instead of being taken.
constexpr uint64_t kTriggerWindowMs = 10000;
constexpr int kLedRecStop = 6;
constexpr uint32_t kMp43gFlushBytes = 100;
// Longest wait of a pass that wrote nothing: a published slot, a stop code or
// a loss of power ends it sooner; flags set without a wake-up (parking mode
// from the button) are seen at the latest then.
constexpr uint32_t kWriterIdleMs = 50;

int stop_code() { return closeapp_flag; }

// --- Full writes ----------------------------------------------------------

// Repeats a write call until every byte is written, going on after short
// writes and interruptions. write_some(bytes, count, written_so_far) is one
// system call. Returns 0 or the errno of the failing call.
template <typename WriteSome>
int write_fully(const void* data, size_t size, WriteSome write_some) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write_some(p + written, size - written, written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A call that writes nothing and reports no error would repeat forever here, so it is
        // turned into an I/O error.
        if (n == 0) {
            return EIO;
        }
        written += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int write_all(int fd, const void* data, size_t size) {
    return write_fully(data, size, [fd](const uint8_t* p, size_t n, size_t) { return ::write(fd, p, n); });
}

// Leaves the descriptor's own position alone, so patching a header field does not move the place
// where the next write_all continues. The offset advances with the bytes already written, which
// keeps short writes in the right place.
int pwrite_all(int fd, const void* data, size_t size, off_t offset) {
    return write_fully(data, size, [fd, offset](const uint8_t* p, size_t n, size_t written) {
        return ::pwrite(fd, p, n, offset + static_cast<off_t>(written));
    });
}

namespace {

// --- Error classification -------------------------------------------------

void classify_stage1(const char* op, int site, int err) {
    if (err == EROFS) {
        log_write("%s():Please check the SD Card.\n", op);
        set_stop_code(CLOSEAPP_SD_CARD);
    } else if (err == ENOSPC) {
        log_write("%s():No space left on device.\n", op);
        set_stop_code(CLOSEAPP_DISK_FULL);
    } else {
        log_write("[%s : %d] : write() Error(%d)! \n", op, site, err);
    }
}

void classify_stage2(const char* op, int site, int err) {
    switch (err) {
    case EIO:
        printf("[KQ:%s:%d] low-level I/O ERR...\n", op, site);
        set_stop_code(CLOSEAPP_IO_ERROR);
        break;
    case EAGAIN:
        printf("[KQ:%s:%d] O_NONBLOCK??\n", op, site);
        break;
    case ENOSPC:
        printf("[KQ:%s:%d] SD NO space...\n", op, site);
        break;
    case EINVAL:
        printf("[KQ:%s:%d] invalid file desc...\n", op, site);
        break;
    default:
        printf("[KQ:%s:%d] other err....\n", op, site);
        break;
    }
}

}  // namespace

// The two stages complement each other: the first sets the stop code for a read-only or full card,
// the second for a low-level I/O error. Any other errno is reported without a stop code, and the
// caller's return value alone tells of the failure.
void classify_both(const char* op, int site, int err) {
    classify_stage1(op, site, err);
    classify_stage2(op, site, err);
}

namespace {

// --- Time helpers -----------------------------------------------------------

struct tm local_tm(time_t when) {
    struct tm tmv {};
    localtime_r(&when, &tmv);
    return tmv;
}

// Pauses 20 ms when the previous bulk write was less than 20 s ago. With the last one at 100000
// ms, a write at 119999 waits and one at 120000 does not. The time kept for the next comparison is
// the one read before the pause.
void throttle_bulk_write(RKFileFormat* ff) {
    uint64_t now = clock_now_ms();
    if (now < ff->t_filewriteterm + kThrottleWindowMs) {
        clock_sleep_us(kThrottleSleepUs);
    }
    ff->t_filewriteterm = now;
}

std::string container_path(const RKFileFormat* ff) {
    return ff->file_date + (ff->mp4_layout ? ".mp4" : ".qvr");
}

// Opens a recording file for writing from offset 0 (readable too, so that
// an MP4 file's sample table can be mapped). A reused name (same second and
// class after a restart or a clock step) is truncated so no byte of the
// older file survives behind the new one.
int open_recording_file(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// Gives 0 or the errno of the open, so the caller can sort the failure by cause. A failed open
// leaves `curr_fp` at -1, the value that means "no recording open" throughout the writer.
int open_container_once(RKFileFormat* ff) {
    ff->curr_fp = open_recording_file(container_path(ff));
    return ff->curr_fp >= 0 ? 0 : errno;
}

// Names the new recording and shows its class on the LEDs. A kind without
// a class letter names nothing and opens nothing.
bool set_name_and_led(RKFileFormat* ff) {
    // Read once, so the letter in the name and the LED agree even if the kind changes meanwhile.
    int kind = recording_type.load();
    if (recording_letter(kind) == 0) {
        printf("[%s:%d] : Error, Unknown recording type\n", __func__, __LINE__);
        return false;
    }
    ff->file_date = recording_base_name(ff->root, ff->file_start_time, kind);
    // Indexed by kind; recording_letter has refused REC_NONE and unknown kinds by now.
    static const int kLedByKind[] = {0, 12, 15, 13, 14};
    led_set(kLedByKind[kind]);
    return true;
}

// Open failures that stop the recorder at once: a read-only or full card.
bool report_full_or_readonly(int err, const char* op) {
    if (err == EROFS) {
        printf("[%s] : Please check the SD Card.", op);
        log_write("[%s] : Please check the SD Card.\n", op);
        set_stop_code(CLOSEAPP_SD_CARD);
        return true;
    }
    if (err == ENOSPC) {
        log_write("%s():No space left on device.\n", op);
        set_stop_code(CLOSEAPP_DISK_FULL);
        return true;
    }
    return false;
}

}  // namespace

// --- Names and header ---------------------------------------------------------

char recording_letter(int kind) {
    switch (kind) {
    case REC_NORMAL: return 'N';
    case REC_PARKING: return 'P';
    case REC_MANUAL: return 'M';
    case REC_EVENT: return 'E';
    default: return 0;
    }
}

// Seconds east of UTC at that moment, daylight saving included: 3600 for one hour ahead, negative
// west of it.
long local_utc_offset(time_t when) { return local_tm(when).tm_gmtoff; }

// Gives the path without an extension, shared by the container and its side files. The time has a
// resolution of one second, so two recordings of one kind starting in the same second get the same
// name. The kind must have a letter; set_name_and_led checks that first.
std::string recording_base_name(const std::string& root, uint32_t start_seconds, int kind) {
    struct tm t = local_tm(static_cast<time_t>(start_seconds));
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d_%c", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, recording_letter(kind));
    return root + "/Record/" + stamp;
}

// The track numbers given here are the stream ids that write_sample later puts on the records, so
// both places must use the same constants.
QvrHeader build_qvr_header(const QvrHeaderFields& f) {
    QvrInfoFields info;
    info.serial = f.serial;
    info.startLocalMs = f.start_local_ms;
    info.name = f.name;
    QvrTrackFields video;
    video.trackId = QVR_STREAM_VIDEO;
    video.width = f.width;
    video.height = f.height;
    video.bitrate = f.video_bitrate;
    video.config = {f.sps, f.pps};
    QvrTrackFields sound;
    sound.video = false;
    sound.trackId = QVR_STREAM_AUDIO;
    // Five bytes: the four letters and the closing zero.
    std::memcpy(sound.codec, "G726", 5);
    sound.sampleRate = 8000;
    sound.bitrate = 32768;
    info.tracks = {video, sound};
    return BuildQvrHeader(info);
}

// An IDR frame can be decoded without any earlier frame. That is why recordings open on one, end
// just before one, and have their QVR index entries on them.
bool is_idr_access_unit(const uint8_t* data, size_t size) {
    return UT_GetH264RecordType(data, static_cast<uint32_t>(size)) == UT_H264_FRAME_IDR;
}

// Replaces both outputs whatever the result, and is true when neither is empty.
bool parse_parameter_sets(const uint8_t* header, size_t size, std::vector<uint8_t>& sps,
                          std::vector<uint8_t>& pps) {
    const UT_H264_PARAMETER_SETS sets = UT_FindH264ParameterSets(header, static_cast<uint32_t>(size));
    sps.assign(sets.sps, sets.sps + sets.spsLength);
    pps.assign(sets.pps, sets.pps + sets.ppsLength);
    return !sps.empty() && !pps.empty();
}

// --- Container write path -------------------------------------------------

int qvr_file_open(RKFileFormat* ff) {
    if (!set_name_and_led(ff)) {
        return -1;
    }
    int err = open_container_once(ff);
    if (err == 0) {
        return 0;
    }
    if (report_full_or_readonly(err, "qvr_file_open")) {
        return -1;
    }
    if (err == EIO) {
        printf("[KQ:%s:%d] low-level I/O ERR...\n", "qvr_file_open", __LINE__);
        set_stop_code(CLOSEAPP_IO_ERROR);
        return -1;
    }
    // Read-only, full and I/O errors have returned by now. Any other cause gets one more try after
    // a second, and a second failure is final for this recording.
    classify_stage2("qvr_file_open", __LINE__, err);
    clock_sleep_ms(1000);
    err = open_container_once(ff);
    if (err == 0) {
        return 0;
    }
    if (!report_full_or_readonly(err, "qvr_file_open")) {
        log_write("Failed open %s(%d)\n", container_path(ff).c_str(), err);
    }
    classify_stage2("qvr_file_open", __LINE__, err);
    return -1;
}

int qvr_open(RKFileFormat* ff) {
    if (qvr_file_open(ff) < 0) {
        printf("[%s : %d] : Error ! \n", __func__, __LINE__);
        return -1;
    }
    // An MP4 file gets no QVR header; its sample bookkeeping is reset instead and its tables
    // follow at the close.
    if (ff->mp4_layout) {
        ML_MP4_ResetFile(ff);
        return 0;
    }
    QvrHeaderFields f;
    f.serial = ff->serial_num;
    f.name = ff->device_name;
    // The header wants local time in milliseconds, while the start is in UTC. An offset of 3600
    // adds 3600000 ms. A negative offset wraps in the unsigned product, and the sum wraps back, so
    // -18000 correctly subtracts 18000000 ms.
    f.start_local_ms = ff->video_start_time +
                       1000ULL * static_cast<uint64_t>(local_utc_offset(ff->file_start_time));
    f.width = static_cast<uint16_t>(ff->vid_width);
    f.height = static_cast<uint16_t>(ff->vid_height);
    f.video_bitrate = static_cast<uint32_t>(ff->vid_bitrate);
    f.sps = ff->sps_data;
    f.pps = ff->pps_data;
    const QvrHeader header = build_qvr_header(f);
    // Both positions are kept because the duration and the data size are unknown until
    // finish_qvr_file patches them.
    ff->DurationOffset = header.durationOffset;
    ff->DATAStartOffset = header.dataOffset;
    // Goes straight to the file, past `write_buf`, which is why it has to be written before the
    // first record is buffered.
    int err = write_all(ff->curr_fp, header.bytes.data(), header.bytes.size());
    if (err != 0) {
        classify_stage1("qvr_open", __LINE__, err);
        return -1;
    }
    ff->rk_file_idx += static_cast<uint32_t>(header.bytes.size());
    ff->rk_video_idx = QvrIndex{};
    return 0;
}

namespace {

// Writes the held container bytes; on failure they stay held.
int write_out_buffer(RKFileFormat* ff, const char* op, int site, bool throttle) {
    if (ff->writebuf_idx == 0) {
        return 0;
    }
    if (throttle) {
        throttle_bulk_write(ff);
    }
    int err = write_all(ff->curr_fp, ff->write_buf.data(), ff->writebuf_idx);
    if (err != 0) {
        classify_both(op, site, err);
        return -1;
    }
    // The bytes move from one counter to the other, so their sum is unchanged and index positions
    // taken while they were still held stay right.
    ff->rk_file_idx += ff->writebuf_idx;
    ff->writebuf_idx = 0;
    return 0;
}

}  // namespace

// Appends to the G-sensor buffer when `is3g` is set, else to the container buffer, and writes to
// the card when the new bytes do not fit. Free room is computed as capacity minus fill, which
// cannot wrap because the fill stays within the capacity. A return of -1 means the new bytes were
// not accepted.
int fflushwritebuf(int is3g, const uint8_t* data, uint32_t size, RKFileFormat* ff) {
    if (is3g) {
        // A full G-sensor buffer is written out first; when that fails the
        // held records stay and the new one is refused.
        if (QVR_3G_BUF_SIZE - ff->write3gbuf_idx < size &&
            (fflushwrite3gbuf(ff) < 0 || QVR_3G_BUF_SIZE - ff->write3gbuf_idx < size)) {
            return -1;
        }
        memcpy(ff->write_3g_buf.data() + ff->write3gbuf_idx, data, size);
        ff->write3gbuf_idx += size;
        return 0;
    }
    if (QVR_WRITE_BUF_SIZE - ff->writebuf_idx < size) {
        if (write_out_buffer(ff, "fflushwritebuf", __LINE__, true) < 0) {
            return -1;
        }
        // The G-sensor records use the occasion of a container write. Its result is not passed on:
        // a failure is classified there and the records stay held.
        fflushwrite3gbuf(ff);
    }
    if (size <= QVR_WRITE_BUF_SIZE) {
        memcpy(ff->write_buf.data() + ff->writebuf_idx, data, size);
        ff->writebuf_idx += size;
        return 0;
    }
    // A block larger than the whole buffer is written directly. It can never fit in the free room,
    // so the branch above has already written the held bytes and the order in the file is kept.
    throttle_bulk_write(ff);
    int err = write_all(ff->curr_fp, data, size);
    if (err != 0) {
        classify_both("fflushwritebuf", __LINE__, err);
        return -1;
    }
    ff->rk_file_idx += size;
    return 0;
}

// Empties both buffers without the pause of bulk writes. A container failure is returned, while
// one of the G-sensor buffer is left to its stop code.
int closewritebuf(RKFileFormat* ff) {
    if (write_out_buffer(ff, "closewritebuf", __LINE__, false) < 0) {
        return -1;
    }
    fflushwrite3gbuf(ff);
    return 0;
}

// Has to run before the frame's record is appended, so that the position is that of the record
// header. With 1000000 bytes written and 5000 held, the entry points to 1005000. The time is
// counted from the recording's first frame.
void qvr_add_index_entry(RKFileFormat* ff, uint64_t time_ms) {
    ff->rk_video_idx.Add(static_cast<uint32_t>(time_ms - ff->video_start_time), ff->rk_file_idx + ff->writebuf_idx);
}

// Buffers a record header and then its payload; a buffer write may fall between the two. `time_ms`
// must not lie before the recording's start, as the difference is unsigned and would wrap, which
// is why take_audio leaves earlier samples out.
int qvr_write_record(RKFileFormat* ff, uint16_t stream_id, uint64_t time_ms, const uint8_t* payload,
                     uint32_t size) {
    uint8_t header[kQvrRecordHeaderSize];
    PutQvrRecordHeader(header, size, stream_id, static_cast<uint32_t>(time_ms - ff->video_start_time));
    if (fflushwritebuf(0, header, sizeof header, ff) < 0) {
        return -1;
    }
    return fflushwritebuf(0, payload, size, ff);
}

namespace {

// Writes directly at the end of the file, so the buffered records must be on the card first;
// qvr_close sees to that with closewritebuf.
int write_index_chunk(RKFileFormat* ff) {
    const std::vector<uint8_t> indx = ff->rk_video_idx.Chunk();
    return write_all(ff->curr_fp, indx.data(), indx.size());
}

int patch_u32(RKFileFormat* ff, const QvrPatch& patch) {
    uint8_t b[4];
    SetUINT32(b, patch.value);
    return pwrite_all(ff->curr_fp, b, sizeof b, patch.offset);
}

// Leaves `file_date` and `video_start_time` as they are: modify_ftime still needs the name after
// the close, and qvr_event_buff_reposition compares both with the next recording.
void reset_file_state(RKFileFormat* ff) {
    ff->file_start_time = 0;
    ff->rk_file_idx = 0;
    ff->rk_video_idx = QvrIndex{};
    ff->DurationOffset = 0;
    ff->DATAStartOffset = 0;
}

void close_container_fd(RKFileFormat* ff) {
    ::close(ff->curr_fp);
    ff->curr_fp = -1;
}

}  // namespace

namespace {

// Writes the index and patches the duration and the DATA size. The index
// write failing leaves the file open for the writer's exit path.
int finish_qvr_file(RKFileFormat* ff) {
    int err = write_index_chunk(ff);
    if (err != 0) {
        classify_both("qvr_close", __LINE__, err);
        return -1;
    }
    // The index chunk was not added to `rk_file_idx`, so that still marks the end of the records
    // when the data size is patched. The duration runs up to the last slot taken, video or sound.
    const uint32_t last_time = static_cast<uint32_t>(ff->vidLasttimeStamp - ff->video_start_time);
    for (const QvrPatch& patch :
         QvrFinishPatches(ff->DurationOffset, ff->DATAStartOffset, last_time, ff->rk_file_idx)) {
        err = patch_u32(ff, patch);
        if (err != 0) {
            break;
        }
    }
    return err;
}

// Writes moov; a failure is logged and classified there and the close goes
// on, leaving a file the viewer's repair can finish.
int finish_mp4_file(RKFileFormat* ff) {
    // The sample tables are written before their memory is given back for the next file.
    WriteMoovBox(ff);
    ResetFixedSizeTrakMemory(ff);
    return 0;
}

}  // namespace

// Does nothing when no recording is open, so exit paths may call it repeatedly. When the buffer or
// the index cannot be written the file stays open and a later call can try again; when a patch or
// the sync fails it is closed here. Both give -1.
int qvr_close(RKFileFormat* ff) {
    if (ff->curr_fp == -1) {
        return 0;
    }
    if (closewritebuf(ff) < 0) {
        printf("[Error] : SD write (closewritebuf) ");
        return -1;
    }
    // Below 0 the error was already classified and the file stays open; above 0 it is an errno
    // still to be classified below.
    int err = ff->mp4_layout ? finish_mp4_file(ff) : finish_qvr_file(ff);
    if (err < 0) {
        return -1;
    }
    // Waits until the data is on the card, and reports write errors the system had put off until
    // now.
    if (err == 0 && fdatasync(ff->curr_fp) != 0) {
        err = errno;
    }
    if (err != 0) {
        classify_both("qvr_close", __LINE__, err);
        close_container_fd(ff);
        reset_file_state(ff);
        return -1;
    }
    led_set(kLedRecStop);
    close_container_fd(ff);
    log_write("close Dura %lld \n", static_cast<long long>(ff->vidLasttimeStamp - ff->video_start_time));
    reset_file_state(ff);
    return 0;
}

// Opens the container and both side files for a recording that starts with the current video slot.
// A failure after the container was opened leaves it open; the writer then takes its error exit
// and qvr_writer_end deals with the file.
int recfile_start(RKFileFormat* ff, int minutes) {
    if (ff->curr_fp != -1) {
        return 0;
    }
    // Makes room before the new file exists. The result is not used: when the free space cannot be
    // read, the recording is tried all the same.
    card_space_handler(ff);
    // Zero means "no record yet"; append_3g_record then takes the first record's time as its base.
    ff->ull_3g_start_time = 0;
    // Read without a lock because take_video calls this while holding this very slot's mutex.
    // Going through video_slot_time here would lock it a second time.
    ff->video_start_time = video_buf[ff->vid_buff_idx].timeStamp;
    ff->file_start_time = static_cast<uint32_t>(ff->video_start_time / 1000);
    if (qvr_open(ff) < 0) {
        printf("[%s : %d] : Error ! \n", __func__, __LINE__);
        return -1;
    }
    log_write("Vstart %ld  %llu : %s\n", static_cast<long>(ff->vid_buff_idx),
              static_cast<unsigned long long>(ff->video_start_time), ff->file_date.c_str());
    if (open_3g(ff) < 0 || open_GPS(ff) < 0) {
        printf("[%s : %d] : Error ! \n", __func__, __LINE__);
        return -1;
    }
    // A reused name must not keep side-file bytes of the older recording,
    // whichever module opened the files.
    if (ftruncate(ff->fp_3g, 0) != 0 || ftruncate(ff->fp_gps, 0) != 0) {
        classify_both("recfile_start", __LINE__, errno);
        return -1;
    }
    // Three minutes add 180000 ms. This is the earliest end, as kind_logic closes at the first IDR
    // frame after it.
    ff->curr_file_end_time = ff->video_start_time + static_cast<uint64_t>(minutes) * 60000ULL;
    return 0;
}

int modify_ftime(RKFileFormat* ff) {
    if (ff->file_date.empty()) {
        return 0;
    }
    time_t now = clock_time();
    struct tm t = local_tm(now);
    // The files get local clock time as their stamp, not UTC: with an offset of 3600 it lies one
    // hour ahead of `now`.
    time_t stamp = now + t.tm_gmtoff;
    struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    const std::string names[3] = {ff->file_date + ".3gf", ff->file_date + ".gps", container_path(ff)};
    for (const std::string& name : names) {
        utimensat(AT_FDCWD, name.c_str(), times, 0);
        // Once a stop code is set the files still get their times but are no longer listed.
        if (stop_code() == 0) {
            insert_recfilelist(name);
        }
    }
    printf("%s -%04d%02d%02d%02d%02d.%02d\n", names[2].c_str(), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);
    return 0;
}

// --- Side files ----------------------------------------------------------------

int fflushwrite3gbuf(RKFileFormat* ff) {
    // Without an open side file, or with nothing held, this counts as success. Held records are
    // dropped from the buffer after a complete write, not before.
    if (ff->fp_3g < 0 || ff->write3gbuf_idx == 0) {
        return 0;
    }
    int err = write_all(ff->fp_3g, ff->write_3g_buf.data(), ff->write3gbuf_idx);
    if (err != 0) {
        classify_both("fflushwrite3gbuf", __LINE__, err);
        return -1;
    }
    ff->write3gbuf_idx = 0;
    return 0;
}

// A record is the time since the first record of this recording, in 4 bytes, followed by the 6
// axis bytes. Samples at 5000 and 5100 ms are stored with times 0 and 100.
int append_3g_record(RKFileFormat* ff, uint64_t time_ms, const uint8_t axis[6]) {
    if (ff->ull_3g_start_time == 0) {
        ff->ull_3g_start_time = time_ms;
    }
    uint8_t record[SEN3G_RECORD_SIZE];
    SetUINT32(record, static_cast<uint32_t>(time_ms - ff->ull_3g_start_time));
    memcpy(record + 4, axis, 6);
    return fflushwritebuf(1, record, sizeof record, ff);
}

// GPS text is written at once, with no buffer of its own. A read-only or full card stops the
// recorder, while other errors are printed, and take_gps goes on with the next slot.
int fflushwritegpsbuf(RKFileFormat* ff, const char* data, uint32_t size) {
    if (size == 0 || ff->fp_gps < 0) {
        return 0;
    }
    int err = write_all(ff->fp_gps, data, size);
    if (err == 0) {
        return 0;
    }
    const char* op = "fflushwritegpsbuf";
    if (err == EROFS) {
        printf("%s():Please check the SD Card.\n", op);
        set_stop_code(CLOSEAPP_SD_CARD);
    } else if (err == ENOSPC) {
        printf("%s():No space left on device.\n", op);
        set_stop_code(CLOSEAPP_DISK_FULL);
    } else if (err == EIO) {
        printf("[KQ:%s:%d] low-level I/O ERR...\n", op, __LINE__);
    } else {
        classify_stage2(op, __LINE__, err);
    }
    return -1;
}

namespace {

// Failure leaves a negative descriptor, which the flush and close functions take as "no file". A
// stop code is set just for a read-only or full card.
int open_side_file(RKFileFormat* ff, const char* ext, const char* func, const char* tag, int* fd) {
    std::string path = ff->file_date + ext;
    printf("open : %s\n", path.c_str());
    *fd = open_recording_file(path);
    if (*fd >= 0) {
        return 0;
    }
    int err = errno;
    if (!report_full_or_readonly(err, func)) {
        log_write("[%s] Failed open %s(%d)\n", tag, path.c_str(), err);
    }
    return -1;
}

int close_side_file(int* fd, const char* func) {
    if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
    }
    printf("[%s()] %d\n", func, *fd);
    return 0;
}

}  // namespace

// Side-file opens and the G-sensor state for a recorder built without the
// G-sensor and GPS modules; their own definitions take precedence.
__attribute__((weak)) uint8_t sen_3g_event_flag = 0;
__attribute__((weak)) pthread_mutex_t sen_3g_event_mutex = PTHREAD_MUTEX_INITIALIZER;
__attribute__((weak)) int set_3g_gfactor(MainRK*, RKFileFormat* ff) {
    ff->sen3g_buff_idx = 0;
    return 0;
}

__attribute__((weak)) int open_3g(RKFileFormat* ff) { return open_side_file(ff, ".3gf", "open_3g_file", "3G", &ff->fp_3g); }
__attribute__((weak)) int close_3g(RKFileFormat* ff) { return close_side_file(&ff->fp_3g, "close_3g"); }
__attribute__((weak)) int open_GPS(RKFileFormat* ff) { return open_side_file(ff, ".gps", "open_GPS_file", "GPS", &ff->fp_gps); }
__attribute__((weak)) int close_GPS(RKFileFormat* ff) { return close_side_file(&ff->fp_gps, "close_GPS"); }

// --- Writer thread ------------------------------------------------------------

namespace {

constexpr int kAudioEventBeep = 20;
constexpr int kAudioNormalRecord = 1;
constexpr int kAudioNormalRecordOff = 3;
constexpr int kAudioKeySetMotionOn = 10;

// Holds one ring slot's mutex for a scope.
class SlotLock {
public:
    explicit SlotLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~SlotLock() { pthread_mutex_unlock(&m_); }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

private:
    pthread_mutex_t& m_;
};

// A count of 0 means the whole array is in use. Every step through the video ring must use this
// number, or the writer would wrap at another place than the count it was given.
uint32_t video_ring_used(const RKFileFormat* ff) {
    return ff->maxVidFrameBufCnt ? ff->maxVidFrameBufCnt : static_cast<uint32_t>(VIDEO_BUF_COUNT);
}

// The time is copied under the slot's mutex, so a producer holding the same mutex cannot be caught
// halfway through filling it.
uint64_t video_slot_time(long i) {
    SlotLock lock(video_mutex[i]);
    return video_buf[i].timeStamp;
}

uint64_t audio_slot_time(long i) {
    SlotLock lock(audio_mutex[i]);
    return audio_buf[i].timeStamp;
}

bool video_slot_is_idr(long i) {
    SlotLock lock(video_mutex[i]);
    return is_idr_access_unit(video_buf[i].pVideoData, video_buf[i].frame_size);
}

void advance(uint32_t& position, long used) { position = static_cast<uint32_t>(ring_next(position, used)); }

// Appends one video or audio sample to the open container: an MP4 sample
// or a QVR record. A failure has been logged and classified.
int write_sample(RKFileFormat* ff, bool video, uint64_t time_ms, const uint8_t* data, uint32_t size) {
    if (ff->mp4_layout) {
        // An empty MP4 sample is passed over as a success.
        if (size == 0) {
            return 0;
        }
        const uint16_t id = video ? ff->mp4.uwVideoStreamID : ff->mp4.uwAudioStreamID;
        if (mp4_push_sample(ff, id, data, size, time_ms) == 0) {
            return 0;
        }
        printf("[Error] : ML_MP4_PushSample() Fail ");
        return -1;
    }
    if (qvr_write_record(ff, video ? QVR_STREAM_VIDEO : QVR_STREAM_AUDIO, time_ms, data, size) == 0) {
        return 0;
    }
    printf(video ? "[Error] : SD write (video Data) " : "[Error] : SD write (audio Data) ");
    return -1;
}

// Takes the video slot at the writer's position: opens a recording at an
// IDR frame when none is open, appends the frame when one is.
int take_video(RKFileFormat* ff, WriterPassState* st, bool write) {
    const long i = ff->vid_buff_idx;
    SlotLock lock(video_mutex[i]);
    VcaptBuf& slot = video_buf[i];
    // Set even when nothing is written, because check_nextrec measures the next slot against it.
    // take_audio moves the same field, which keeps the two streams in one time order.
    ff->vidLasttimeStamp = slot.timeStamp;
    if (write) {
        // With no file open, other frames are passed over until an IDR frame comes. The file is
        // opened before the index entry, which needs the new start time and file position.
        if (is_idr_access_unit(slot.pVideoData, slot.frame_size)) {
            if (ff->curr_fp == -1 && recfile_start(ff, st->length_minutes) < 0) {
                return -1;
            }
            if (!ff->mp4_layout) {
                qvr_add_index_entry(ff, slot.timeStamp);
            }
        }
        // A slot left empty (a frame dropped for being too large for its
        // slot) holds no picture and is not written.
        if (ff->curr_fp != -1 && slot.frame_size > 0) {
            if (write_sample(ff, true, slot.timeStamp, slot.pVideoData, slot.frame_size) < 0) {
                return -1;
            }
            st->written = true;
        }
    }
    // Reached when the frame was written or passed over. After a write failure the slot is neither
    // released nor stepped past.
    slot.buffer_status = 0;
    advance(ff->vid_buff_idx, video_ring_used(ff));
    return 0;
}

int take_audio(RKFileFormat* ff, WriterPassState* st, bool write) {
    const long i = ff->aud_buff_idx;
    SlotLock lock(audio_mutex[i]);
    AcaptBuf& slot = audio_buf[i];
    ff->vidLasttimeStamp = slot.timeStamp;
    // Sound cannot open a recording: until an IDR frame has done so, samples are consumed
    // unwritten. A QVR sound record has a fixed payload length, an MP4 sample the slot's own size.
    if (write && ff->curr_fp != -1) {
        if (slot.timeStamp < ff->video_start_time) {
            // A sample from before the recording's first frame would get a
            // wrapped record time; it is left out instead.
            log_write("[%s] : Error audio start frame %ld  %llu %llu\n", ff->file_date.c_str(), i,
                      static_cast<unsigned long long>(slot.timeStamp),
                      static_cast<unsigned long long>(ff->video_start_time));
        } else if (write_sample(ff, false, slot.timeStamp, slot.pAudioData,
                                ff->mp4_layout ? slot.frame_size : QVR_G726_PAYLOAD) < 0) {
            return -1;
        }
        st->written = true;
    }
    slot.buffer_status = 0;
    advance(ff->aud_buff_idx, AUDIO_BUF_COUNT);
    return 0;
}

// G-sensor and GPS slots are taken in ring order by their status, not by
// comparing times, so a clock stepping back cannot stall either ring.
void take_gps(RKFileFormat* ff, bool write) {
    const long i = ff->gps_buff_idx;
    SlotLock lock(gps_mutex[i]);
    GPSBuf& slot = gps_buf[i];
    if (slot.buffer_status != 1) {
        return;
    }
    ff->gpsLasttimeStamp = slot.timeStamp;
    if (write) {
        // The count from the slot is capped at GPS_TEXT_SIZE. The result is ignored, so a failed
        // GPS write costs this text and the slot is still released.
        fflushwritegpsbuf(ff, slot.axisData, std::min<uint32_t>(slot.size, GPS_TEXT_SIZE));
    }
    slot.buffer_status = 0;
    advance(ff->gps_buff_idx, GPS_BUF_COUNT);
}

// Takes at most one slot per call and returns at once when the next one has not been published.
void take_3g(RKFileFormat* ff, WriterPassState* st, bool write) {
    const long i = ff->sen3g_buff_idx;
    SlotLock lock(sen_3g_mutex[i]);
    Sen3GBuf& slot = sen_3g_buf[i];
    if (slot.buffer_status != 1) {
        return;
    }
    if (write) {
        append_3g_record(ff, slot.timeStamp, slot.axisData);
        // MP4 recordings have no container buffer whose writes would carry
        // the G-sensor records along.
        if (ff->mp4_layout && ff->write3gbuf_idx > kMp43gFlushBytes) {
            fflushwrite3gbuf(ff);
        }
        st->written = true;
    }
    ff->sen3gLasttimeStamp = slot.timeStamp;
    slot.buffer_status = 0;
    advance(ff->sen3g_buff_idx, SEN3G_BUF_COUNT);
}

void log_busy_producers(const RKFileFormat* ff, int next) {
    if (captureV_stop_flag + captureA_stop_flag <= 1) {
        return;
    }
    if (next == 1) {
        log_write("V %ld  %llu \n", static_cast<long>(ff->vid_buff_idx),
                  static_cast<unsigned long long>(ff->vidLasttimeStamp));
    } else if (next == 2) {
        log_write("A %ld  %llu\n", static_cast<long>(ff->aud_buff_idx),
                  static_cast<unsigned long long>(ff->vidLasttimeStamp));
    } else {
        log_write("Last %llu \n", static_cast<unsigned long long>(ff->vidLasttimeStamp));
    }
}

// Takes one video or sound slot, then at most one GPS and one G-sensor slot. Until a file is open
// the side data stays in its rings, so samples that arrive while the writer waits for the opening
// IDR frame are not lost to it. False means a container failure.
bool recording_pass(RKFileFormat* ff, WriterPassState* st, uint64_t video_head, uint64_t audio_head) {
    const int next = check_nextrec(ff, video_head, audio_head);
    if ((next == 1 && take_video(ff, st, true) < 0) || (next == 2 && take_audio(ff, st, true) < 0)) {
        return false;
    }
    log_busy_producers(ff, next);
    if (ff->curr_fp != -1) {
        take_gps(ff, true);
    }
    if (ff->fp_3g >= 0) {
        take_3g(ff, st, true);
    }
    return true;
}

// RestartPass ends the pass before kind_logic and leaves the IDR frame in its slot, so the next
// pass can open a recording with it.
enum class IdleStep { Done, RestartPass };

// Takes one video frame in the idle branch: skips the frames of the first
// second, then waits for an IDR frame before recording may begin.
IdleStep idle_video(RKFileFormat* ff, WriterPassState* st) {
    const long i = ff->vid_buff_idx;
    uint64_t t;
    bool idr;
    {
        // The lock ends with this block because take_video locks the same slot again below.
        SlotLock lock(video_mutex[i]);
        t = video_buf[i].timeStamp;
        idr = is_idr_access_unit(video_buf[i].pVideoData, video_buf[i].frame_size);
    }
    const uint64_t skip = bootingskip_t;
    if (skip != 0 && t < skip) {
        st->waiting_for_idr = true;
        take_video(ff, st, false);
        return IdleStep::Done;
    }
    // First frame at or after the skip time: the skip is switched off and the slot is left in
    // place. If it is an IDR frame the next pass can record it; if not, `waiting_for_idr` stays
    // set and later frames are dropped until one comes.
    if (skip != 0) {
        bootingskip_t = 0;
        if (idr) {
            st->waiting_for_idr = false;
        }
        printf("bootingskip_t :: [%s] : [%d] : [%ld] : [%llu] : [%ld]\n", __func__, __LINE__, i,
               static_cast<unsigned long long>(t), static_cast<long>(idr));
        return IdleStep::Done;
    }
    if (st->waiting_for_idr && idr) {
        st->waiting_for_idr = false;
        return IdleStep::RestartPass;
    }
    take_video(ff, st, false);
    return IdleStep::Done;
}

// Empties the rings while nothing is being recorded, so the writer's positions keep up with the
// capture. The slots' contents stay in memory, which is what lets a trigger go back to them later.
IdleStep idle_pass(RKFileFormat* ff, WriterPassState* st, uint64_t video_head, uint64_t audio_head) {
    const int next = check_nextrec(ff, video_head, audio_head);
    if (next == 2) {
        take_audio(ff, st, false);
    } else if (next == 1 && idle_video(ff, st) == IdleStep::RestartPass) {
        return IdleStep::RestartPass;
    }
    take_3g(ff, st, false);
    take_gps(ff, false);
    if (captureV_stop_flag + captureA_stop_flag > 1) {
        log_write("off : A %ld, V %ld, 3G %ld\n", static_cast<long>(ff->aud_buff_idx),
                  static_cast<long>(ff->vid_buff_idx), static_cast<long>(ff->sen3g_buff_idx));
    }
    return IdleStep::Done;
}

bool stop_requested() { return stop_code() != 0 || power_status_flag != 0; }

// Puts the side files of a finished recording on the card before they are
// closed, whoever owns their opening and closing.
void sync_side_files(const RKFileFormat* ff) {
    if (ff->fp_3g >= 0) {
        fdatasync(ff->fp_3g);
    }
    if (ff->fp_gps >= 0) {
        fdatasync(ff->fp_gps);
    }
}

// Finishes the running recording and its side files.
int close_recording(RKFileFormat* ff, WriterPassState* st) {
    // Remembered before the close, which sets `curr_fp` to -1. The side files are closed after
    // qvr_close because that still flushes G-sensor records into them, and the file times come
    // last because any later write would replace them.
    const bool was_open = ff->curr_fp != -1;
    if (qvr_close(ff) < 0) {
        return -1;
    }
    sync_side_files(ff);
    close_GPS(ff);
    close_3g(ff);
    st->waiting_for_idr = false;
    if (was_open) {
        modify_ftime(ff);
    }
    return 0;
}

void print_new_idx(const RKFileFormat* ff) {
    printf("[Rec] new idx : A %ld, V %ld, 3G %ld\n", static_cast<long>(ff->aud_buff_idx),
           static_cast<long>(ff->vid_buff_idx), static_cast<long>(ff->sen3g_buff_idx));
}

// Reads and takes the motion trigger; it is taken only when the capture is
// not inside the last 10 s of the running recording.
int take_motion_trigger(uint64_t capture_time, uint64_t window_start) {
    pthread_mutex_lock(&mod_status_flag_mutex);
    int m = mod_status_flag;
    // A trigger outside the window is used up here; one inside it stays set and is seen again on
    // later passes. With an end at 180000, a trigger at 165000 is taken, and one at 172000 can
    // start a new recording when this one ends. The value is returned either way.
    if (m == 1 && capture_time <= window_start) {
        mod_status_flag = 0;
    }
    pthread_mutex_unlock(&mod_status_flag_mutex);
    return m;
}

int take_shock_trigger(RKFileFormat* ff, WriterPassState* st, uint64_t capture_time, uint64_t window_start) {
    pthread_mutex_lock(&sen_3g_event_mutex);
    // Beeps once per shock, on the change from 0 to 1, if the alarm is switched on. During an
    // event or parking recording it beeps just within the last 10 s, where the shock will lead to
    // another recording.
    if (st->previous_shock == 0 && sen_3g_event_flag == 1 && ff->Event_alarm == 1) {
        const int kind = static_cast<int>(recording_type.load());
        if (kind == REC_NONE || kind == REC_NORMAL) {
            audio_play(kAudioEventBeep);
        } else if (capture_time > window_start && capture_time < ff->curr_file_end_time) {
            printf("[EVENT_BEEP](%llu-(unsigned long long)10000) < %llu\n",
                   static_cast<unsigned long long>(ff->curr_file_end_time),
                   static_cast<unsigned long long>(capture_time));
            audio_play(kAudioEventBeep);
        }
    }
    const int e = sen_3g_event_flag;
    // Keeps the value from before the flag is cleared below, so the pass that takes a shock still
    // remembers it as the previous one.
    st->previous_shock = e;
    if (e == 1 && capture_time <= window_start) {
        sen_3g_event_flag = 0;
    }
    pthread_mutex_unlock(&sen_3g_event_mutex);
    return e;
}

// Sets the kind and the length in minutes but opens nothing; take_video does that at the next IDR
// frame. Parking recordings share the length of event recordings.
void start_kind(RKFileFormat* ff, WriterPassState* st, int kind) {
    recording_type = static_cast<uint32_t>(kind);
    st->length_minutes = kind == REC_NORMAL ? ff->normal_recording_filesize : ff->g3_event_recording_filesize;
}

// A motion trigger followed by a shock within 100 ms makes an event recording.
void upgrade_motion_to_event(RKFileFormat* ff, WriterPassState* st) {
    // The wait gives a shock time to arrive. The file is not open yet, so its name and LED still
    // follow the changed kind.
    clock_sleep_ms(100);
    pthread_mutex_lock(&sen_3g_event_mutex);
    if (sen_3g_event_flag == 1) {
        start_kind(ff, st, REC_EVENT);
        sen_3g_event_flag = 0;
    }
    pthread_mutex_unlock(&sen_3g_event_mutex);
}

// The order matters: triggers are read first, then a recording past its end is closed, then a
// trigger may replace a normal recording, and last the mode decides whether normal recording runs.
// A kind chosen here takes effect in the next pass.
PassResult kind_logic(RKFileFormat* ff, WriterPassState* st) {
    const bool parking = mod_mode_flag != 0;
    if (stop_requested()) {
        return PassResult::NormalExit;
    }
    const uint64_t capture_time = video_slot_time(currVideoBufIdx);
    // Before the first recording the end time is 0 and the unsigned subtraction wraps to a huge
    // number, so every capture time lies before the window and a trigger is taken at once.
    const uint64_t window_start = ff->curr_file_end_time - kTriggerWindowMs;
    const int m = take_motion_trigger(capture_time, window_start);
    const int e = take_shock_trigger(ff, st, capture_time, window_start);

    // Closes when the writer stands on an IDR frame, which is still in its slot. The next
    // recording can open with that frame, so no picture falls between two files.
    if (ff->vidLasttimeStamp > ff->curr_file_end_time && ff->curr_fp != -1 &&
        video_slot_is_idr(ff->vid_buff_idx)) {
        if (close_recording(ff, st) < 0) {
            return PassResult::ErrorExit;
        }
        // Back to no kind, so that the code below can start a triggered or a normal recording in
        // this same pass.
        recording_type = REC_NONE;
        print_new_idx(ff);
        st->written = true;
    }
    // Interrupts a normal recording, not a running event or parking recording. When shock and
    // motion come together, shock decides the kind.
    if ((e == 1 || m == 1) && (recording_type == REC_NONE || recording_type == REC_NORMAL)) {
        if (ff->curr_fp != -1) {
            if (close_recording(ff, st) < 0) {
                return PassResult::ErrorExit;
            }
            print_new_idx(ff);
        }
        if (stop_requested()) {
            return PassResult::NormalExit;
        }
        start_kind(ff, st, e == 1 ? REC_EVENT : REC_PARKING);
        // The old file is closed by now, so the slots it already used can be marked again for the
        // new one.
        qvr_event_buff_reposition(ff);
        if (m == 1) {
            upgrade_motion_to_event(ff, st);
        }
        st->written = true;
    }
    bool skip_wait = false;
    if (parking) {
        // Switching to parking mode ends a normal recording at once, without waiting for an IDR
        // frame. If a file was open the pass also goes on without the idle wait.
        if (recording_type == REC_NORMAL) {
            recording_type = REC_NONE;
            skip_wait = ff->curr_fp != -1;
            if (close_recording(ff, st) < 0) {
                return PassResult::ErrorExit;
            }
        }
    } else if (ff->normal_recording == 1 && recording_type == REC_NONE) {
        start_kind(ff, st, REC_NORMAL);
    }
    // A pass that wrote something returns immediately for the next slot; one that did not waits up
    // to 50 ms for work.
    if (!st->written && !skip_wait) {
        wait_for_writer_work(kWriterIdleMs);
    }
    remove_logfile(ff);
    return PassResult::Continue;
}

template <typename Slot>
uint64_t slot_time(Slot* slots, pthread_mutex_t* mutexes, long i) {
    SlotLock lock(mutexes[i]);
    return slots[i].timeStamp;
}

template <typename Slot>
void set_status(Slot* slots, pthread_mutex_t* mutexes, long i, uint8_t status) {
    SlotLock lock(mutexes[i]);
    slots[i].buffer_status = status;
}

template <typename Slot>
void set_status_range(Slot* slots, pthread_mutex_t* mutexes, long used, long from, long to, uint8_t status) {
    // `to` itself is left out, and nothing is marked when both ends are equal.
    for (long j = from; j != to; j = ring_next(j, used)) {
        set_status(slots, mutexes, j, status);
    }
}

// Walks back from the slot before `from` to the first slot older than
// `limit` and gives the slot after it, or -1 when every slot is newer.
template <typename Slot>
long first_slot_not_older(Slot* slots, pthread_mutex_t* mutexes, long used, long from, uint64_t limit) {
    long i = ring_prev(from, used);
    // Looks at no more than `used - 1` slots, so `from`, where the producer stands, is not judged.
    // With times 100, 200, 300, 400 before `from` and a limit of 250, the walk stops at 200 and
    // gives the slot holding 300.
    for (long n = 0; n < used - 1; ++n) {
        if (slot_time(slots, mutexes, i) < limit) {
            return ring_next(i, used);
        }
        i = ring_prev(i, used);
    }
    return -1;
}

// Moves the writer's position in a sound or sensor ring to the first slot
// not older than the new video start and marks everything from there on
// for recording.
template <typename Slot>
void reposition_ring(Slot* slots, pthread_mutex_t* mutexes, long used, long producer, uint32_t& position,
                     uint64_t since, uint64_t* last_taken, bool report) {
    const long s = first_slot_not_older(slots, mutexes, used, producer, since);
    // Every slot is newer than the wanted time, so this ring keeps its position and marks.
    if (s < 0) {
        return;
    }
    const uint64_t s_time = slot_time(slots, mutexes, s);
    // The writer was behind the new start: the slots in between are released and will not be
    // recorded.
    if (s_time > slot_time(slots, mutexes, position)) {
        set_status_range(slots, mutexes, used, position, s, 0);
    }
    position = static_cast<uint32_t>(s);
    // Put just below the first slot's time, so that slot counts as newer than the last one taken.
    // Sound has no such field of its own and passes null.
    if (last_taken != nullptr) {
        *last_taken = s_time - 5;
    }
    // Slots already taken once are marked as filled again. take_3g and take_gps would otherwise
    // stop at the first of them, since they go by the status.
    for (long j = s; j != producer; j = ring_next(j, used)) {
        set_status(slots, mutexes, j, 1);
        if (report) {
            printf("[qvr_event_buff_reposition] %ld buffer_status = 1\n", j);
        }
    }
}

// Marks the video slots from `start` up to the newest one: nothing before
// the first IDR frame, everything from it on. Moves the writer there.
void reposition_video_from(RKFileFormat* ff, long start, long newest, long used) {
    // If no IDR frame is found, every slot visited is marked 0 and the writer's position stays.
    // The caller recognises that by the unchanged position.
    bool found = false;
    for (long j = start; j != newest; j = ring_next(j, used)) {
        SlotLock lock(video_mutex[j]);
        VcaptBuf& slot = video_buf[j];
        if (!found && is_idr_access_unit(slot.pVideoData, slot.frame_size)) {
            found = true;
            ff->vid_buff_idx = static_cast<uint32_t>(j);
            // check_nextrec refuses slots older than the last one taken, so going back in time
            // needs this value lowered. With 60000 as the last time and an IDR frame at 55200, it
            // becomes 55195.
            if (slot.timeStamp <= ff->vidLasttimeStamp) {
                ff->vidLasttimeStamp = slot.timeStamp - 5;
            }
        }
        slot.buffer_status = found ? 1 : 0;
    }
}

// Removes the previous recording's three files, and takes them out of the lists where modify_ftime
// put them, so that their sizes no longer count.
void delete_covered_recording(RKFileFormat* ff) {
    const std::string names[3] = {container_path(ff), ff->file_date + ".3gf", ff->file_date + ".gps"};
    for (const std::string& name : names) {
        printf("[%s:%d] : remove %s\n", __func__, __LINE__, name.c_str());
        ::unlink(name.c_str());
        remove_recording_from_lists(name);
    }
}

}  // namespace

// Tells which stream comes next: 1 video, 2 sound, 0 wait. A head older than the last slot taken
// has not been refilled yet, and without both heads the order is unknown. With 1000 as the last
// time, heads of 1033 for video and 1020 for sound give 2, and a sound head of 980 gives 0. Equal
// times give video.
int check_nextrec(const RKFileFormat* ff, uint64_t video_head, uint64_t audio_head) {
    const uint64_t last = ff->vidLasttimeStamp;
    if (video_head < last || audio_head < last) {
        return 0;
    }
    return audio_head < video_head ? 2 : 1;
}

// 0 becomes 1, and 12 with a maximum of 10 becomes 10. The maximum must be at least 1.
int clamp_recording_minutes(int minutes, int max_minutes) {
    return std::clamp(minutes, 1, max_minutes);
}

void qvr_writer_begin(RKFileFormat* ff, WriterPassState* st) {
    ff->vid_buff_idx = ff->aud_buff_idx = ff->sen3g_buff_idx = ff->gps_buff_idx = 0;
    ff->curr_file_end_time = 0;
    ff->curr_fp = -1;
    // 1 instead of 0, so that a slot whose time is still 0 counts as older and check_nextrec waits
    // for it to be filled.
    ff->vidLasttimeStamp = 1;
    ff->gpsLasttimeStamp = 0;
    ff->writebuf_idx = 0;
    ff->write3gbuf_idx = 0;
    recording_type = REC_NONE;
    *st = WriterPassState{};
    if (ff->mp4_layout) {
        ML_MP4_Setup(ff);
    }
    // Parking mode starts without a kind, so nothing is recorded until a trigger comes. Otherwise
    // normal recording, if switched on, begins with the first usable IDR frame.
    if (mod_mode_flag != 0) {
        st->length_minutes = ff->g3_event_recording_filesize;
    } else if (ff->normal_recording == 1) {
        start_kind(ff, st, REC_NORMAL);
    }
}

// One round of the writer: a stop request is checked first, then a slot is taken by the recording
// or the idle branch, and kind_logic decides what follows. ErrorExit means the container could not
// be written or closed.
PassResult qvr_writer_pass(RKFileFormat* ff, WriterPassState* st) {
    if (stop_requested()) {
        return PassResult::NormalExit;
    }
    st->written = false;
    const uint64_t video_head = video_slot_time(ff->vid_buff_idx);
    const uint64_t audio_head = audio_slot_time(ff->aud_buff_idx);
    if (bootingskip_t == 0 && !st->waiting_for_idr && recording_type != REC_NONE) {
        if (!recording_pass(ff, st, video_head, audio_head)) {
            return PassResult::ErrorExit;
        }
        // A write can set a stop code without failing the pass, for example when the GPS file
        // meets a full card.
        if (stop_code() != 0) {
            return PassResult::NormalExit;
        }
    } else if (idle_pass(ff, st, video_head, audio_head) == IdleStep::RestartPass) {
        return PassResult::Continue;
    }
    return kind_logic(ff, st);
}

namespace {

// Finishes the container at an exit; the file times are set only when a
// recording was open, so the last one is never listed twice.
void finish_open_recording(RKFileFormat* ff) {
    const bool was_open = ff->curr_fp != -1;
    if (qvr_close(ff) == 0 && was_open) {
        modify_ftime(ff);
    }
}

}  // namespace

// A normal exit finishes the file first. After an error exit it is finished if room could be made
// on a full card, or if it is an MP4 file; the later attempts do nothing once it is closed.
void qvr_writer_end(RKFileFormat* ff, PassResult how) {
    if (how == PassResult::NormalExit) {
        printf("End qvr_thread %ld\n", static_cast<long>(stop_code()));
        finish_open_recording(ff);
        if (power_status_flag != 0) {
            sync();
        }
    }
    if (stop_code() == CLOSEAPP_DISK_FULL) {
        // Old recordings are deleted first. The bytes that did not fit are still held in the
        // buffer, so the second attempt can write them.
        make_diskfreespace(ff);
        finish_open_recording(ff);
    }
    if (ff->mp4_layout) {
        // An MP4 file with its moov plays anywhere; an unfinished one only
        // after the viewer's repair. What was written is finished if the
        // card still takes it.
        finish_open_recording(ff);
    }
    if (ff->curr_fp != -1) {
        ::close(ff->curr_fp);  // left unfinished for the viewer's repair
        ff->curr_fp = -1;
    }
    // After the last attempt to finish the container, as that may still flush G-sensor records
    // into the side file.
    close_GPS(ff);
    close_3g(ff);
    sync();
    // An exit through loss of power, or a failure with no stop code of its own, arrives here with
    // 0. Setting one makes the end of the writer visible to whoever polls the code.
    if (stop_code() == 0) {
        set_stop_code(CLOSEAPP_NORMAL);
    }
    qvr_stop(ff);
}

void* qvr_main(void* arg) {
    auto* ff = static_cast<RKFileFormat*>(arg);
    if (pthread_detach(pthread_self()) != 0) {
        perror("pthread_detatch");
    } else {
        printf("%s : Thread Detached]\n", __func__);
    }
    WriterPassState st;
    qvr_writer_begin(ff, &st);
    PassResult how = PassResult::Continue;
    while (how == PassResult::Continue) {
        how = qvr_writer_pass(ff, &st);
    }
    qvr_writer_end(ff, how);
    return nullptr;
}

int qvr_stop(RKFileFormat*) {
    led_set(kLedRecStop);
    printf("qvr_stop()\n");
    return 0;
}

// Copies the settings into the recorder state once, before the threads start; a later change of
// the configuration has no effect on these copies.
int qvr_parameter_init(MainRK* main_rk, RKFileFormat* ff) {
    const RKConfig& cfg = main_rk->rk_config;
    // The encoder's rate is in thousands of bits per second, the recorder's in bits.
    ff->vid_bitrate = main_rk->encoder.bit_rate * 1000;
    ff->vid_width = static_cast<uint32_t>(main_rk->encoder.width);
    ff->vid_height = static_cast<uint32_t>(main_rk->encoder.height);
    ff->vid_fps = main_rk->encoder.frame_rate;
    const encode_config* enc = main_rk->config;
    // A negative header size counts as 0. Without parameter sets the start goes on, with a log
    // entry.
    if (enc == nullptr ||
        !parse_parameter_sets(enc->encode_header, static_cast<size_t>(std::max(enc->encode_header_size, 0)),
                              ff->sps_data, ff->pps_data)) {
        log_write("[%s] : no SPS/PPS in the encoder's stream header\n", __func__);
    }
    ff->aud_bitrate = 32768;
    ff->aud_bits_per_sample = 16;
    ff->aud_sampling_rate = 8000;
    ff->aud_num_channel = 1;
    // The configuration value is inverted: 0 there switches normal recording on. The lengths that
    // follow are held to 1..10 and 1..3 minutes.
    ff->normal_recording = cfg.normal_recording == 0 ? 1 : 0;
    ff->normal_recording_filesize = clamp_recording_minutes(cfg.normal_recording_filesize, 10);
    ff->g3_event_recording_filesize = clamp_recording_minutes(cfg.g3_event_recording_filesize, 3);
    ff->storage_shortage = cfg.alert_storage_shortage;
    ff->overwrite = cfg.overwrite;
    ff->Event_alarm = cfg.alert_record_3g_event == 1 ? 1 : 0;
    ff->mp4_layout = cfg.recording_type == 1;
    // config.bin texts are not guaranteed to end inside their fields.
    ff->serial_num.assign(cfg.serial_num, strnlen(cfg.serial_num, sizeof cfg.serial_num));
    ff->device_name.assign(cfg.name, strnlen(cfg.name, sizeof cfg.name));
    ff->maxVidFrameBufCnt = main_rk->maxVidFrameBufCnt;
    ff->root = card_root();
    if (cfg.alert_record_start == 1) {
        if (mod_mode_flag == 1) {
            audio_play(kAudioKeySetMotionOn);
        } else if (ff->normal_recording == 1) {
            audio_play(kAudioNormalRecord);
        } else {
            audio_play(kAudioNormalRecordOff);
        }
    }
    return 0;
}

// The parameters come first because the card scan and both threads work from them. The card is
// scanned before either thread runs, so the writer cannot add a file during the scan. If the
// second thread cannot be created, the first one is already running and is left to finish.
int qvr_start(MainRK* main_rk) {
    qvr_parameter_init(main_rk, &rk_ff);
    set_3g_gfactor(main_rk, &rk_ff);
    card_space_init(&rk_ff);
    if (pthread_create(&main_rk->cardspace_thread, nullptr, checking_card_space, &rk_ff) != 0) {
        perror("pthread_create : cardspace_thread");
        return -1;
    }
    printf("pthread_create : cardspace_thread\n");
    pthread_detach(main_rk->cardspace_thread);  // one pass; nobody waits for it
    if (pthread_create(&main_rk->qvr_thread, nullptr, qvr_main, &rk_ff) != 0) {
        perror("pthread_create : qvr_main");
        return -1;
    }
    printf("pthread_create : qvr_main\n");
    clock_sleep_ms(10);
    return 0;
}

// Moves the writer back so that a triggered recording begins up to 5 s before the newest frame, at
// the first IDR frame found there. The other rings then follow the new video time. Call it with
// the old recording closed and before the new one opens.
int qvr_event_buff_reposition(RKFileFormat* ff) {
    const long used = video_ring_used(ff);
    const long newest = currVideoBufIdx;
    const uint64_t newest_time = video_slot_time(newest);
    // Times below 5000 would wrap, so the target stops at 0.
    const uint64_t target = newest_time > kReachBackMs ? newest_time - kReachBackMs : 0;
    log_write("vid %ld  %llu  %ld %llu\n", newest, static_cast<unsigned long long>(newest_time),
              static_cast<long>(ff->vid_buff_idx),
              static_cast<unsigned long long>(video_slot_time(ff->vid_buff_idx)));
    log_write("aud %ld  %llu  %ld %llu\n", static_cast<long>(currAudioBufIdx),
              static_cast<unsigned long long>(audio_slot_time(currAudioBufIdx)),
              static_cast<long>(ff->aud_buff_idx),
              static_cast<unsigned long long>(audio_slot_time(ff->aud_buff_idx)));
    printf("repos oldidx : audio %ld, video %ld, 3G %ld \n", static_cast<long>(ff->aud_buff_idx),
           static_cast<long>(ff->vid_buff_idx), static_cast<long>(ff->sen3g_buff_idx));
    printf("repos curr cap : audio %ld, video %ld, 3G %ld \n", static_cast<long>(currAudioBufIdx),
           newest, static_cast<long>(curr3GBufIdx));

    long start = first_slot_not_older(video_buf, video_mutex, used, newest, target);
    // The ring holds less than 5 s: the slot after the newest is the oldest one, and so the
    // farthest point to go back to.
    if (start < 0) {
        start = ring_next(newest, used);
    }
    if (video_slot_time(start) >= video_slot_time(ff->vid_buff_idx)) {
        // The writer is behind the reach-back window: what lies between is
        // not recorded.
        printf("[%s] : no rec %ld ~ %ld\n", __func__, static_cast<long>(ff->vid_buff_idx), start);
        set_status_range(video_buf, video_mutex, used, ff->vid_buff_idx, start, 0);
    }
    printf("[%s:%d] : %ld %llu\n", __func__, __LINE__, start,
           static_cast<unsigned long long>(video_slot_time(start)));

    const uint32_t old_position = ff->vid_buff_idx;
    reposition_video_from(ff, start, newest, used);
    log_write("reposition vid %ld  %llu\n", static_cast<long>(ff->vid_buff_idx),
              static_cast<unsigned long long>(ff->vidLasttimeStamp));
    // No IDR frame was found, or the writer already stood on it. Sound, sensor and GPS positions
    // then stay as they are too.
    if (ff->vid_buff_idx == old_position) {
        printf("[%s:%d] : no change vid_buff_idx\n", __func__, __LINE__);
        return 0;
    }

    // Usually just below the new first frame's time, so the other rings begin at about the same
    // moment as the picture.
    const uint64_t since = ff->vidLasttimeStamp;
    reposition_ring(audio_buf, audio_mutex, AUDIO_BUF_COUNT, currAudioBufIdx, ff->aud_buff_idx, since, nullptr,
                    false);
    reposition_ring(sen_3g_buf, sen_3g_mutex, SEN3G_BUF_COUNT, curr3GBufIdx, ff->sen3g_buff_idx, since,
                    &ff->sen3gLasttimeStamp, false);
    reposition_ring(gps_buf, gps_mutex, GPS_BUF_COUNT, currGPSBufIdx, ff->gps_buff_idx, since,
                    &ff->gpsLasttimeStamp, true);
    log_write("repos aud %ld  %llu  3G %ld  %llu GPS %ld  %llu\n", static_cast<long>(ff->aud_buff_idx),
              static_cast<unsigned long long>(audio_slot_time(ff->aud_buff_idx)),
              static_cast<long>(ff->sen3g_buff_idx), static_cast<unsigned long long>(ff->sen3gLasttimeStamp),
              static_cast<long>(ff->gps_buff_idx), static_cast<unsigned long long>(ff->gpsLasttimeStamp));

    // `video_start_time` still belongs to the previous recording. If that began at 100000 and the
    // new one begins at 99000, the new one covers it from its first frame, and the older files are
    // deleted.
    if (!ff->file_date.empty() && video_slot_time(ff->vid_buff_idx) <= ff->video_start_time) {
        delete_covered_recording(ff);
    }
    return 0;
}
