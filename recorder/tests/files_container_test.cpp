// The QVR container and its write path: header bytes, records through the
// 100000-byte buffer, the key-frame index, close patches, names and start
// times in two zones, reused names, full and read-only cards; golden files
// of a finished recording, one a power loss cut off, and its repair.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bytes_be.h"
#include "capture_rings.h"
#include "clock.h"
#include "file_format.h"
#include "files_support.h"
#include "main_app.h"
#include "mp4_golden.h"

namespace fs = std::filesystem;
using namespace files_test;

namespace {

// 2010-12-31 14:59:59.250 UTC.
constexpr uint64_t kStartMs = 1293807599250ULL;

// Sets TZ for one scope and puts the former state back on leaving it. The zone belongs to the
// whole process, so a guard has to outlive each call that turns a time into a local name or
// offset.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // The text is copied because the pointer from getenv may point at storage that the setenv
        // below replaces.
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        // The C library may keep the old zone rules until tzset reads TZ again, so both the change
        // here and the restore in the destructor end with it.
        tzset();
    }
    ~ZoneGuard() {
        // An unset TZ is not the same as an empty one: unset means the system's default zone. That
        // is why the guard remembers whether the variable existed and removes it if it did not.
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// Builds the header a reader expects, offset by offset, from the layout table.
std::vector<uint8_t> expected_header(const QvrHeaderFields& f) {
    // x is the total of the four variable parts. With the first case below (12, 16, 24 and 4
    // bytes) x is 56 and the header is 182 bytes long.
    const size_t s = f.serial.size(), n = f.name.size(), p = f.sps.size(), q = f.pps.size(), x = s + n + p + q;
    // The table below writes each byte of the header, and the 0xEE fill guards that: an offset
    // left out would stay 0xEE and fail the comparison, where a zero fill could match by chance.
    std::vector<uint8_t> h(126 + x, 0xEE);
    auto tag = [&](size_t off, const char* t) { memcpy(&h[off], t, 4); };
    tag(0, "QVR1");
    // A chunk length counts its own 4 bytes, the 4-byte tag and the contents. INFO starts at 4 and
    // is 114 + x long, so it ends at 118 + x, where the length of DATA stands. SNUM follows the
    // same rule: 12 + 8 + s gives 20 + s, the start of STTM.
    SetUINT32(&h[4], static_cast<uint32_t>(114 + x));
    tag(8, "INFO");
    SetUINT32(&h[12], static_cast<uint32_t>(8 + s));
    tag(16, "SNUM");
    memcpy(&h[20], f.serial.data(), s);
    SetUINT32(&h[20 + s], 16);
    tag(24 + s, "STTM");
    SetUINT64(&h[28 + s], f.start_local_ms);
    SetUINT32(&h[36 + s], static_cast<uint32_t>(8 + n));
    tag(40 + s, "NAME");
    memcpy(&h[44 + s], f.name.data(), n);
    SetUINT32(&h[44 + s + n], 12);
    tag(48 + s + n, "DURA");
    // The duration is 0 in a fresh header and is filled in only when the recording is closed;
    // build_qvr_header reports this place as durationOffset.
    SetUINT32(&h[52 + s + n], 0);
    SetUINT32(&h[56 + s + n], static_cast<uint32_t>(32 + p + q));
    tag(60 + s + n, "TRAK");
    SetUINT16(&h[64 + s + n], 1);
    tag(66 + s + n, "VIDE");
    tag(70 + s + n, "H264");
    SetUINT16(&h[74 + s + n], f.width);
    SetUINT16(&h[76 + s + n], f.height);
    SetUINT32(&h[78 + s + n], f.video_bitrate);
    SetUINT16(&h[82 + s + n], 2);
    SetUINT16(&h[84 + s + n], static_cast<uint16_t>(p));
    memcpy(&h[86 + s + n], f.sps.data(), p);
    SetUINT16(&h[86 + s + n + p], static_cast<uint16_t>(q));
    memcpy(&h[88 + s + n + p], f.pps.data(), q);
    SetUINT32(&h[88 + x], 30);
    tag(92 + x, "TRAK");
    SetUINT16(&h[96 + x], 2);
    tag(98 + x, "SOUN");
    tag(102 + x, "G726");
    SetUINT16(&h[106 + x], 1);
    SetUINT32(&h[108 + x], 8000);
    SetUINT32(&h[112 + x], 32768);
    SetUINT16(&h[116 + x], 0);
    // The length of DATA also stays 0 until the close, at the place reported as dataOffset.
    SetUINT32(&h[118 + x], 0);
    tag(122 + x, "DATA");
    return h;
}

TEST(FilesHeader, MatchesTheLayoutForEveryTextAndParameterSetLength) {
    struct Case {
        std::string serial, name;
        size_t sps, pps;
    };
    const Case cases[] = {
        {"313131000001", "dorqaVM420-2.011", 24, 4},
        {"", "", 9, 4},                                      // empty texts: SNUM and NAME of 8 bytes
        {std::string(16, 'S'), std::string(128, 'n'), 40, 6},  // longest texts, long SPS
    };
    for (const Case& c : cases) {
        QvrHeaderFields f;
        f.serial = c.serial;
        f.name = c.name;
        // Eight different bytes, so a wrong byte order or a swapped half of the 64-bit time cannot
        // go unnoticed. The SPS and PPS fills differ for the same reason.
        f.start_local_ms = 0x0102030405060708ULL;
        f.width = 720;
        f.height = 480;
        f.video_bitrate = 2048000;
        f.sps.assign(c.sps, 0x67);
        f.pps.assign(c.pps, 0x68);
        SCOPED_TRACE(c.serial + "/" + std::to_string(c.sps));
        const QvrHeader header = build_qvr_header(f);
        EXPECT_EQ(header.bytes, expected_header(f));
        // For the first case x is 56, so the duration lies at 52 + 28 = 80 and the DATA length at
        // 174. The close patches the file at these two offsets, and a wrong one would overwrite
        // neighbouring header fields.
        const size_t x = c.serial.size() + c.name.size() + c.sps + c.pps;
        EXPECT_EQ(header.durationOffset, 52 + c.serial.size() + c.name.size());
        EXPECT_EQ(header.dataOffset, 118 + x);
    }
}

TEST(FilesHeader, RecognisesIdrAccessUnitsByNalType) {
    struct Case {
        std::vector<uint8_t> au;
        bool idr;
    };
    // The NAL type is the low five bits of the first byte: 0x65 and 0x25 both give 5 (IDR), 0x41
    // gives 1, 0x67 gives 7 and 0x68 gives 8. The first NAL unit comes without a start code, and
    // later ones are found behind 3-byte or 4-byte start codes.
    const Case cases[] = {
        {{0x65, 0x88, 0x80}, true},                                        // IDR slice first
        {{0x25, 0x88, 0x80}, true},                                        // IDR with nal_ref_idc 1
        {{0x41, 0x9A, 0x00}, false},                                       // P slice
        {{0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}, true},  // SPS, PPS, IDR
        {{0x06, 0x05, 0, 0, 1, 0x41, 0x9A}, false},                        // SEI then P slice
        {{0x09, 0xF0}, false},                                             // no slice at all
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_idr_access_unit(c.au.data(), c.au.size()), c.idr);
    }
}

TEST(FilesHeader, TakesSpsAndPpsFromTheEncoderStreamHeader) {
    struct Case {
        std::vector<uint8_t> header;
        bool found;
        size_t sps, pps;
    };
    // The expected sizes leave out the start codes, so the first row yields 4 bytes for each set.
    // The parse succeeds only with both sets present, yet an SPS found without a PPS is still
    // handed back, as the fourth row shows.
    const Case cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80}, true, 4, 4},
        {{0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 1, 0x68, 0xCE}, true, 3, 2},                   // 3-byte start codes
        {{0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}, true, 2, 2},  // SEI first
        {{0, 0, 0, 1, 0x67, 0x42, 0xC0}, false, 3, 0},                                     // no PPS
        {{}, false, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> sps, pps;
        EXPECT_EQ(parse_parameter_sets(c.header.data(), c.header.size(), sps, pps), c.found);
        EXPECT_EQ(sps.size(), c.sps);
        EXPECT_EQ(pps.size(), c.pps);
        EXPECT_TRUE(sps.empty() || sps[0] == 0x67);
        EXPECT_TRUE(pps.empty() || pps[0] == 0x68);
    }
}

TEST(FilesNames, ComeFromTheLocalTimeOfTheFirstFrame) {
    struct Case {
        const char* zone;
        const char* name;
        long offset_s;
    };
    // 14:59:59 UTC is 23:59:59 in Seoul, one second before the new year there, and 09:59:59 in New
    // York. A name built from UTC or with the offset's sign reversed would differ in the hour or
    // even in the date.
    const Case cases[] = {
        {"Asia/Seoul", "/r/Record/20101231_235959_E", 9 * 3600},
        {"America/New_York", "/r/Record/20101231_095959_E", -5 * 3600},
        {"UTC", "/r/Record/20101231_145959_E", 0},
    };
    for (const Case& c : cases) {
        ZoneGuard zone(c.zone);
        EXPECT_EQ(recording_base_name("/r", static_cast<uint32_t>(kStartMs / 1000), REC_EVENT), c.name);
        EXPECT_EQ(local_utc_offset(static_cast<time_t>(kStartMs / 1000)), c.offset_s);
    }
    EXPECT_EQ(recording_letter(REC_NORMAL), 'N');
    EXPECT_EQ(recording_letter(REC_PARKING), 'P');
    EXPECT_EQ(recording_letter(REC_MANUAL), 'M');
    // No recording class has no letter, which is reported as a zero character and not as some
    // default class.
    EXPECT_EQ(recording_letter(REC_NONE), 0);
}

// Drives the write path directly, without the writer thread.
class FilesWritePath : public ::testing::Test {
protected:
    void SetUp() override {
        clock_use_real();
        root_ = make_temp_dir("container");
        reset_recorder_state(root_, 390);
        video_ = load_h264(fixture("h264_640x480.h264"));
        rk_ff.root = card_root();
        rk_ff.serial_num = "313131000001";
        rk_ff.device_name = "dorqaVM420-2.011";
        rk_ff.vid_width = 640;
        rk_ff.vid_height = 480;
        rk_ff.vid_bitrate = 2048000;
        // The parameter sets come from the same fixture as the frames, so the header describes the
        // stream that follows it and the extracted video can be decoded.
        rk_ff.sps_data = video_.sps;
        rk_ff.pps_data = video_.pps;
        rk_ff.t_filewriteterm = 0;
    }
    void TearDown() override {
        close_files();
        fs::remove_all(root_);
    }

    // Closes the descriptor without qvr_close, so nothing is patched and an unfinished recording
    // stays unfinished. Setting curr_fp to -1 lets TearDown call this again after a test has
    // already closed its recording.
    void close_files() {
        if (rk_ff.curr_fp >= 0) {
            ::close(rk_ff.curr_fp);
            rk_ff.curr_fp = -1;
        }
        close_3g(&rk_ff);
        close_GPS(&rk_ff);
    }

    // Opens a recording of the kind whose first frame is stamped t.
    void start(int kind, uint64_t t) {
        recording_type = static_cast<uint32_t>(kind);
        // Index 0 selects the ring slot stamped on the next line. recfile_start takes the file
        // name and the start time from that frame, so both have to be set before the call.
        rk_ff.vid_buff_idx = 0;
        video_buf[0].timeStamp = t;
        ASSERT_EQ(recfile_start(&rk_ff, 1), 0);
    }

    // Writes frame k of the fixture, starting over at its end, so a test can ask for more frames
    // than the fixture holds.
    void write_frame(long k, uint64_t t) {
        const AccessUnit& au = video_.frames[static_cast<size_t>(k) % video_.frames.size()];
        if (au.idr) {
            // The index entry is given only a time and no offset, so it has to be added before the
            // record is written, while the write position is still the start of that record.
            qvr_add_index_entry(&rk_ff, t);
        }
        ASSERT_EQ(qvr_write_record(&rk_ff, QVR_STREAM_VIDEO, t, au.bytes.data(), static_cast<uint32_t>(au.bytes.size())),
                  0);
        // The close works out the duration from the last video stamp, so it has to follow each
        // video frame written.
        rk_ff.vidLasttimeStamp = t;
    }

    std::string root_;
    H264Fixture video_;
};

TEST_F(FilesWritePath, FinishedRecordingPassesTheCheckAndDecodesFrameForFrame) {
    ZoneGuard zone("Asia/Seoul");
    start(REC_EVENT, kStartMs);
    const std::vector<std::vector<uint8_t>> audio = load_g726_frames(fixture("tone_8k.g726"));
    long audio_k = 0;
    for (long k = 0; k < 90; ++k) {
        const uint64_t t = kStartMs + static_cast<uint64_t>(k) * 1000 / 30;
        // Sound goes in ahead of the first picture with a later stamp, which keeps the records in
        // time order. One sound frame lasts 64 ms (512 samples at 8000 Hz). The last picture is at
        // 2966 ms, so sound frames 0 to 46 are written, 47 in all, and the fixture has to hold at
        // least that many.
        while (kStartMs + static_cast<uint64_t>(audio_k) * 64 < t) {
            ASSERT_EQ(qvr_write_record(&rk_ff, QVR_STREAM_AUDIO, kStartMs + audio_k * 64, audio[audio_k].data(), 256), 0);
            ++audio_k;
        }
        write_frame(k, t);
    }
    const std::string base = rk_ff.file_date;
    EXPECT_EQ(base, card_root() + "/Record/20101231_235959_E");
    ASSERT_EQ(qvr_close(&rk_ff), 0);
    EXPECT_EQ(rk_ff.curr_fp, -1);
    EXPECT_EQ(rk_ff.file_date, base);  // kept to protect the newest recording

    const std::string dir = make_temp_dir("extract");
    QvrCheck c = qvrcheck(base + ".qvr", "--extract-h264 " + dir + "/v.h264 --extract-g726 " + dir + "/a.g726");
    ASSERT_EQ(c.status, 0) << c.output;
    EXPECT_EQ(c.num("video_records"), 90);
    EXPECT_EQ(c.num("audio_records"), audio_k);
    EXPECT_EQ(c.num("index_entries"), 3);
    EXPECT_EQ(c.num("duration"), 89 * 1000 / 30);
    // The header holds local time in milliseconds: nine hours, or 32400000 ms, are added to the
    // UTC stamp for Seoul.
    EXPECT_EQ(c.fields["start_ms"], std::to_string(kStartMs + 9 * 3600 * 1000ULL));
    EXPECT_EQ(decoded_h264_frames(dir + "/v.h264"), 90);
    // G.726 at 4 bits per sample packs two samples into a byte, so each 256-byte payload decodes
    // to 512.
    EXPECT_EQ(g726_decoded_samples(dir + "/a.g726"), audio_k * 512);
    fs::remove_all(dir);
}

// The golden list (the MP4 checks' fixed samples, a G.726 payload of 256
// bytes made from each sound frame) through the write path: `count`
// samples from the first key picture on, then the close or the state a power loss leaves (the
// buffer written out, no index, the next record half written). The digests
// are those of the bytes this writer has always produced.
class FilesQvrGolden : public FilesWritePath {
protected:
    std::string write_golden(size_t count, bool finish) {
        ZoneGuard zone("UTC0");
        // The golden samples have their own picture size and parameter sets, which replace those
        // of the fixture before start builds the header from them.
        rk_ff.vid_width = mp4golden::kWidth;
        rk_ff.vid_height = mp4golden::kHeight;
        rk_ff.sps_data = mp4golden::kSps;
        rk_ff.pps_data = mp4golden::kPps;
        const std::vector<mp4golden::Sample>& samples = mp4golden::Samples();
        // A recording starts with a key picture, since the pictures after it cannot be decoded
        // without one. The list has to contain one for this search to end.
        size_t first = 0;
        while (!samples[first].key) ++first;
        start(REC_EVENT, samples[first].time);
        const std::string path = rk_ff.file_date + ".qvr";
        // Taking the minimum first keeps the sum from overflowing: a count of SIZE_MAX becomes the
        // number of samples left after `first`.
        for (size_t i = first; i < first + std::min(count, samples.size() - first); ++i) {
            const mp4golden::Sample& s = samples[i];
            mp4golden::Bytes data = mp4golden::AnnexB(s, false);
            // Cuts or pads a sound frame to the fixed payload size, so the result depends only on
            // the golden list.
            if (!s.video) data.resize(QVR_G726_PAYLOAD, 0x5A);
            if (s.key) qvr_add_index_entry(&rk_ff, s.time);
            EXPECT_EQ(qvr_write_record(&rk_ff, s.video ? QVR_STREAM_VIDEO : QVR_STREAM_AUDIO, s.time, data.data(),
                                       static_cast<uint32_t>(data.size())),
                      0);
            if (s.video) rk_ff.vidLasttimeStamp = s.time;
        }
        if (finish) {
            EXPECT_EQ(qvr_close(&rk_ff), 0);
            close_files();
        } else {
            // Writes out the held bytes but patches nothing, so the lengths in the header stay 0
            // and no index follows. close_files then only closes the descriptor.
            EXPECT_EQ(closewritebuf(&rk_ff), 0);
            close_files();
            // Append mode puts these 300 bytes right behind the last complete record, where the
            // torn one would begin.
            std::FILE* f = std::fopen(path.c_str(), "ab");
            const mp4golden::Bytes half(300, 0x41);
            std::fwrite(half.data(), 1, half.size(), f);
            std::fclose(f);
        }
        return path;
    }
};

TEST_F(FilesQvrGolden, FinishedCutAndRepairedRecordingsKeepTheirBytes) {
    const std::string finished = write_golden(SIZE_MAX, true);
    QvrCheck c = qvrcheck(finished, "");
    ASSERT_EQ(c.status, 0) << c.output;
    EXPECT_EQ(mp4golden::Md5(read_file(finished)), "9345eb8826e22ab8ed76565ef71bbc28");

    // The same zone, class and first stamp give the same name, so this call replaces the finished
    // recording. The checks of that one therefore have to come first.
    const std::string cut = write_golden(70, false);
    EXPECT_EQ(mp4golden::Md5(read_file(cut)), "365b9106b4e54f17c707965cc1bd8731");
    // The repair works in place: the same path is read before and after it, and the two digests
    // differ.
    const RunResult repair = run(std::string(BIN_DIR) + "/qvrplay '" + cut + "' --repair");
    EXPECT_NE(repair.output.find("repair=0 QM_ERR_OK"), std::string::npos) << repair.output;
    EXPECT_EQ(mp4golden::Md5(read_file(cut)), "9390683a68591a99062a87db90d93136");
}

TEST_F(FilesWritePath, RecordsAroundTheBufferSizeKeepEveryOffsetRight) {
    start(REC_NORMAL, kStartMs);
    write_frame(0, kStartMs);
    const uint32_t header_end = rk_ff.rk_file_idx;
    // Fill the buffer so that the next record header ends exactly at 100000.
    const uint32_t filler = QVR_WRITE_BUF_SIZE - rk_ff.writebuf_idx - 2 * QVR_RECORD_HEADER_SIZE;
    // The two header sizes taken off are this record's own and that of the probe below. With u
    // bytes held, the filler is 100000 - u - 24 bytes; its record brings the buffer to 99988, and
    // the 12 probe bytes bring it to exactly 100000.
    std::vector<uint8_t> pframe(filler, 0x11);
    // 0x41 is the first byte of a P slice, so the filler passes as an ordinary picture and needs
    // no index entry. The same goes for the big record below.
    pframe[0] = 0x41;
    ASSERT_EQ(qvr_write_record(&rk_ff, QVR_STREAM_VIDEO, kStartMs + 33, pframe.data(), filler), 0);
    uint8_t header[12] = {};
    ASSERT_EQ(fflushwritebuf(0, header, 12, &rk_ff), 0);
    EXPECT_EQ(rk_ff.writebuf_idx, QVR_WRITE_BUF_SIZE);  // full, not yet written
    // The file still ends where it did after the first frame, so an exactly full buffer is held
    // until more bytes arrive. This is also what allows the probe to be taken out by moving the
    // index back.
    EXPECT_EQ(fs::file_size(rk_ff.file_date + ".qvr"), header_end);
    rk_ff.writebuf_idx -= 12;  // take the probe back out
    // A record larger than the buffer goes out directly behind the held bytes.
    std::vector<uint8_t> big(150000, 0x22);
    big[0] = 0x41;
    ASSERT_EQ(qvr_write_record(&rk_ff, QVR_STREAM_VIDEO, kStartMs + 66, big.data(), 150000), 0);
    // Frame 30 is a key picture. Its index entry lies behind the 150000-byte record that went past
    // the buffer, so a direct write left out of the position count would show up here.
    write_frame(30, kStartMs + 1000);
    rk_ff.vidLasttimeStamp = kStartMs + 1000;
    ASSERT_EQ(qvr_close(&rk_ff), 0);
    QvrCheck c = qvrcheck(rk_ff.file_date + ".qvr");
    ASSERT_EQ(c.status, 0) << c.output;
    EXPECT_EQ(c.num("video_records"), 4);
    EXPECT_EQ(c.num("index_entries"), 2);
}

TEST_F(FilesWritePath, OneFrameRecordingHasDurationOneAndAnEmptySideFile) {
    start(REC_NORMAL, kStartMs);
    write_frame(0, kStartMs);
    const std::string base = rk_ff.file_date;
    ASSERT_EQ(qvr_close(&rk_ff), 0);
    close_3g(&rk_ff);
    close_GPS(&rk_ff);
    QvrCheck c = qvrcheck(base + ".qvr");
    ASSERT_EQ(c.status, 0) << c.output;
    // First and last stamp are equal, which would give 0, but a duration of 0 is what an
    // unfinished file carries. A finished recording therefore has at least 1.
    EXPECT_EQ(c.num("duration"), 1);
    EXPECT_EQ(c.num("index_entries"), 1);
    EXPECT_EQ(c.num("audio_records"), 0);
    // Both side files are created when the recording starts, so they exist even if no sensor or
    // GPS data arrives.
    EXPECT_EQ(fs::file_size(base + ".3gf"), 0u);
    EXPECT_EQ(fs::file_size(base + ".gps"), 0u);
}

TEST_F(FilesWritePath, ReusedNameLeavesNoByteOfTheOlderFiles) {
    start(REC_NORMAL, kStartMs);
    const uint8_t axis[6] = {0, 1, 0, 2, 0, 3};
    // The older recording is made longer than the newer one in all three files; otherwise leftover
    // bytes would be overwritten and never noticed.
    for (long k = 0; k < 60; ++k) {
        write_frame(k, kStartMs + k * 33);
        ASSERT_EQ(append_3g_record(&rk_ff, kStartMs + k * 100, axis), 0);
    }
    ASSERT_EQ(fflushwritegpsbuf(&rk_ff, "[1293839999250]$GPRMC,old\n\n", 27), 0);
    const std::string base = rk_ff.file_date;
    ASSERT_EQ(qvr_close(&rk_ff), 0);
    close_3g(&rk_ff);
    close_GPS(&rk_ff);

    // The stamp moves from .250 to .650 of the same second. Names have a resolution of one second,
    // so the older files are opened again under the same name and must be emptied.
    start(REC_NORMAL, kStartMs + 400);  // same second, same class
    ASSERT_EQ(rk_ff.file_date, base);
    write_frame(0, kStartMs + 400);
    ASSERT_EQ(append_3g_record(&rk_ff, kStartMs + 400, axis), 0);
    ASSERT_EQ(qvr_close(&rk_ff), 0);
    close_3g(&rk_ff);
    close_GPS(&rk_ff);
    QvrCheck c = qvrcheck(base + ".qvr");
    ASSERT_EQ(c.status, 0) << c.output;  // the file ends right after its own INDX
    EXPECT_EQ(c.num("video_records"), 1);
    EXPECT_EQ(fs::file_size(base + ".3gf"), SEN3G_RECORD_SIZE);
    EXPECT_EQ(fs::file_size(base + ".gps"), 0u);
}

TEST_F(FilesWritePath, KilledWriterLeavesAnUnfinishedFileWithItsCompleteRecords) {
    start(REC_NORMAL, kStartMs);
    for (long k = 0; k < 100; ++k) {
        write_frame(k, kStartMs + k * 33);
    }
    // What the card holds now is what a power cut or SIGKILL leaves: the
    // header and every buffer written so far, DURA and DATA still 0.
    const std::string copy = root_ + "/cut.qvr";
    // The copy is taken while the recording is still open, so records held in the write buffer are
    // missing from it. That is why the count below must be under 100 but above 0.
    fs::copy_file(rk_ff.file_date + ".qvr", copy);
    QvrCheck c = qvrcheck(copy);
    ASSERT_EQ(c.status, 2) << c.output;
    EXPECT_EQ(c.fields["state"], "unfinished");
    EXPECT_EQ(c.num("duration"), 0);
    EXPECT_GT(c.num("video_records"), 0);
    EXPECT_LT(c.num("video_records"), 100);
}

// A tmpfs mounted for the test stands in for a full or a read-only card.
class FilesCardErrors : public FilesWritePath {
protected:
    // Returns false where the process may not mount, and the tests then skip instead of failing.
    bool mount_card(const char* options) {
        mnt_ = root_ + "/mnt/mmc";
        fs::create_directories(mnt_);
        if (mount("tmpfs", mnt_.c_str(), "tmpfs", 0, options) != 0) {
            return false;
        }
        mounted_ = true;
        // The new tmpfs is empty and covers whatever the directory held before, so Record has to
        // be made after the mount.
        fs::create_directories(card_root() + "/Record");
        return true;
    }
    void TearDown() override {
        // The order matters: an open file would make umount fail as busy, and remove_all cannot
        // delete a directory that is still a mount point. The base TearDown is not called because
        // the unmount has to come between its two steps.
        close_files();
        if (mounted_) umount(mnt_.c_str());
        fs::remove_all(root_);
    }
    std::string mnt_;
    bool mounted_ = false;
};

TEST_F(FilesCardErrors, FullCardStopsWithDiskFullAndKeepsTheBuffer) {
    if (!mount_card("size=256k")) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    start(REC_NORMAL, kStartMs);
    int result = 0;
    // The card holds 262144 bytes, so two full buffers of 100000 fit and a third does not. The 400
    // frames are only a cap; the loop ends at the first error. It calls qvr_write_record directly
    // because write_frame would treat the expected failure as a test failure.
    for (long k = 0; k < 400 && result == 0; ++k) {
        const AccessUnit& au = video_.frames[static_cast<size_t>(k) % video_.frames.size()];
        result = qvr_write_record(&rk_ff, QVR_STREAM_VIDEO, kStartMs + k * 33, au.bytes.data(),
                                  static_cast<uint32_t>(au.bytes.size()));
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(closeapp_flag, CLOSEAPP_DISK_FULL);
    EXPECT_GT(rk_ff.writebuf_idx, 0u);  // the failed flush kept its bytes
}

TEST_F(FilesCardErrors, ReadOnlyCardStopsAtOnceWithoutCreatingAFile) {
    if (!mount_card("size=256k")) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // The card is mounted writable first so that Record can be created, and only then turned
    // read-only. What fails is thus the creation of the file and not a missing directory.
    ASSERT_EQ(mount("tmpfs", mnt_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    // These steps stand in for start, which asserts that the recording opens; here it has to fail.
    recording_type = REC_NORMAL;
    video_buf[0].timeStamp = kStartMs;
    const uint64_t before = clock_mono_ms();
    EXPECT_EQ(recfile_start(&rk_ff, 1), -1);
    EXPECT_LT(clock_mono_ms() - before, 1000u);  // no retry
    EXPECT_EQ(closeapp_flag, CLOSEAPP_SD_CARD);
    EXPECT_TRUE(list_files(card_root() + "/Record", "").empty());
}

}  // namespace
