// The writer thread's passes over capture rings filled from the media
// fixtures: segments cut at IDR frames and named from their first frame,
// side files, the start-up skip, event and parking recordings reaching back
// into the rings, and a writer killed in the middle of a segment.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/mount.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

#include "capture_rings.h"
#include "clock.h"
#include "file_format.h"
#include "files_support.h"
#include "bytes_be.h"
#include "main_app.h"
#include "thread_waits.h"
#include "video_capture.h"

namespace fs = std::filesystem;
using namespace files_test;

namespace {

// 2024-03-09 23:59:30.000 UTC: the first minute crosses midnight in UTC.
constexpr uint64_t kT0 = 1710028770000ULL;

// Sets the process time zone for one scope. localtime_r and the writer's local times depend on it,
// so the object must exist before begin() and outlive the last check on a name or start time.
class Zone {
public:
    explicit Zone(const char* zone) {
        setenv("TZ", zone, 1);
        // The C library takes up a changed TZ reliably through tzset(), so both the constructor
        // and the destructor call it after touching the variable.
        tzset();
    }
    ~Zone() {
        // Leaves TZ unset whatever it held before, so later tests run in the system's default
        // zone.
        unsetenv("TZ");
        tzset();
    }
};

// Plays the capture side and the writer thread in turn on the test's own thread: feeder_ fills
// ring slots, drain() runs writer passes until they are taken, and stop() closes the file. Tests
// set their flags before begin() or between two run_until() calls, which fixes the ring time at
// which the writer sees them.
class FilesWriter : public ::testing::Test {
protected:
    // Loads the media once per suite. RingFeeder keeps references to these vectors, so they have
    // to outlive each test's feeder_.
    static void SetUpTestSuite() {
        video_ = new H264Fixture(load_h264(fixture("h264_640x480.h264")));
        audio_ = new std::vector<std::vector<uint8_t>>(load_g726_frames(fixture("tone_8k.g726")));
    }
    static void TearDownTestSuite() {
        delete video_;
        delete audio_;
    }

    // The order matters: the clock starts at kT0, the same time the feeder stamps its first
    // samples with, and the rings and writer state are reset before rk_ff is filled in.
    void SetUp() override {
        // Sleeps of the writer (idle polls, write spacing) pass 1000 times faster.
        clock_use_scaled(clock_params_starting_now(1000.0, static_cast<int64_t>(kT0)));
        root_ = make_temp_dir("writer");
        // At 30 frames/s, 390 slots hold 13 s of video, well over the 5 s an event recording
        // reaches back. maxVidFrameBufCnt below has to give the same count.
        reset_recorder_state(root_, 390);
        rk_ff.root = card_root();
        rk_ff.serial_num = "313131000001";
        rk_ff.device_name = "dorqaVM420-2.011";
        rk_ff.vid_width = 640;
        rk_ff.vid_height = 480;
        rk_ff.vid_bitrate = 2048000;
        rk_ff.vid_fps = 30;
        rk_ff.sps_data = video_->sps;
        rk_ff.pps_data = video_->pps;
        rk_ff.maxVidFrameBufCnt = 390;
        rk_ff.normal_recording = 1;
        // Segment length in minutes, as the tests show: a normal recording is cut at the first IDR
        // frame from 60 s on.
        rk_ff.normal_recording_filesize = 1;
        rk_ff.g3_event_recording_filesize = 1;
        feeder_ = std::make_unique<RingFeeder>(*video_, *audio_, kT0);
    }

    void TearDown() override {
        // The feeder goes first because the ring slots use its memory; the real clock comes back
        // last.
        feeder_.reset();
        fs::remove_all(root_);
        clock_use_real();
    }

    // Kept out of SetUp() so that a test can still change rk_ff, the mode flags or bootingskip_t
    // before the writer starts.
    void begin() { qvr_writer_begin(&rk_ff, &st_); }

    using Snapshot = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int, uint64_t, bool>;
    // What a pass can change when it makes progress: the read position in each ring, the kind of
    // recording, the open file, the start-up skip and the wait for an IDR frame. Two equal
    // snapshots mean the pass in between took nothing.
    Snapshot snapshot() const {
        return std::make_tuple(rk_ff.vid_buff_idx, rk_ff.aud_buff_idx, rk_ff.sen3g_buff_idx, rk_ff.gps_buff_idx,
                               recording_type.load(), rk_ff.curr_fp, bootingskip_t.load(), st_.waiting_for_idr);
    }


    // Runs writer passes until nothing more can be taken.
    void drain() {
        // Counts passes in a row without progress. A change sets it back to 0, so the loop ends
        // after three idle passes running.
        int still = 0;
        while (still < 3) {
            auto before = snapshot();
            // A fatal failure here returns from drain() alone, not from the test. A test that
            // expects the writer to end by itself needs its own loop, as the full card test has.
            ASSERT_EQ(qvr_writer_pass(&rk_ff, &st_), PassResult::Continue);
            still = snapshot() == before ? still + 1 : 0;
        }
    }

    // The end is exclusive: a frame stamped exactly `t` stays for the next call. produce_until()
    // drains after each video frame, so the last drain() here picks up sound, G-sensor and GPS
    // samples stamped after the last frame.
    void run_until(uint64_t t) {
        feeder_->produce_until(t, [this] { drain(); });
        drain();
    }

    // Ends the writer as a stop code does.
    void stop() {
        // Set directly, since no writer thread is asleep here: the next pass runs on this thread
        // and has to see the code at once.
        closeapp_flag = CLOSEAPP_NORMAL;
        PassResult how = qvr_writer_pass(&rk_ff, &st_);
        ASSERT_EQ(how, PassResult::NormalExit);
        qvr_writer_end(&rk_ff, how);
    }

    std::vector<std::string> recordings() { return list_files(card_root() + "/Record", ".qvr"); }

    // Cuts four characters, which fits both ".qvr" and ".mp4"; the side files share what is left.
    static std::string stem(const std::string& path) { return path.substr(0, path.size() - 4); }

    // Ring time of the first frame, from the start time in the header.
    static uint64_t first_frame_time(const QvrCheck& c) {
        // The header holds local time, but the offset has to be looked up for a UTC time. The
        // inner call treats the local time as UTC to get an estimate, and the outer call takes the
        // offset at that estimate, which matters near a daylight saving change. In Seoul
        // 1710061170000 less 32400 s gives kT0. A negative offset wraps as unsigned and the
        // subtraction wraps it back.
        const uint64_t local = std::stoull(c.fields.at("start_ms"));
        const time_t secs = static_cast<time_t>(local / 1000);
        return local - 1000ULL * static_cast<uint64_t>(local_utc_offset(secs - local_utc_offset(secs)));
    }

    // A child process writes until `until` and is then killed with SIGKILL
    // in the middle of its segment.
    void write_then_get_killed(uint64_t until) {
        // The pipe tells the parent when the child has written everything, so the kill falls at a
        // known point of the recording and not after a guessed delay.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        // The fork comes before begin(), so the open file and the writer's state belong to the
        // child, and the parent's copies stay as SetUp() left them.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            begin();
            run_until(until);
            char done = 1;
            if (write(ready[1], &done, 1) != 1) _exit(3);
            // Holds the child with its segment open. It must not return into the test, where
            // TearDown() would delete the folder the parent is about to check; _exit() guards the
            // same way.
            pause();
            _exit(0);
        }
        // With the parent's write end closed, a child that dies early makes read() return 0 and
        // the test fails instead of hanging.
        close(ready[1]);
        char done = 0;
        ASSERT_EQ(read(ready[0], &done, 1), 1);
        close(ready[0]);
        // SIGKILL can't be caught, so no destructor, exit handler or stdio flush runs in the
        // child: the file keeps just what had reached the kernel.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // Makes sure the signal ended the child and not an exit of its own.
        ASSERT_TRUE(WIFSIGNALED(status));
    }

    static H264Fixture* video_;
    static std::vector<std::vector<uint8_t>>* audio_;
    std::string root_;
    std::unique_ptr<RingFeeder> feeder_;
    WriterPassState st_;
};

H264Fixture* FilesWriter::video_ = nullptr;
std::vector<std::vector<uint8_t>>* FilesWriter::audio_ = nullptr;

TEST(FilesWriterOrder, TakesTheOlderHeadAndVideoOnATie) {
    struct Case {
        uint64_t last, video, audio;
        int next;
    };
    // A stamp below `last` marks a slot that still holds an old sample, and the result is then 0,
    // wait, even if the other ring has a newer one: with last 200, video 133 and sound 264 nothing
    // is taken. A stamp equal to `last` counts as new, as in the tie at 100.
    const Case cases[] = {
        {1, 0, 0, 0},          // nothing produced yet
        {1, 100, 0, 0},        // sound not produced yet
        {100, 100, 100, 1},    // tie: video first
        {100, 133, 128, 2},    // sound is older
        {100, 133, 164, 1},    // video is older
        {200, 133, 264, 0},    // video slot not refilled yet
        {200, 233, 192, 0},    // sound slot not refilled yet
    };
    for (const Case& c : cases) {
        RKFileFormat ff;
        ff.vidLasttimeStamp = c.last;
        EXPECT_EQ(check_nextrec(&ff, c.video, c.audio), c.next) << c.last << " " << c.video << " " << c.audio;
    }
}

class FilesWriterZones : public FilesWriter, public ::testing::WithParamInterface<const char*> {};

// Feeds 130 s, so the segments start 0, 61 and 122 s after kT0 and the last one is cut short by
// stop().
TEST_P(FilesWriterZones, CutsOneMinuteSegmentsAtIdrFramesNamedFromTheirFirstFrame) {
    Zone zone(GetParam());
    begin();
    run_until(kT0 + 130000);
    stop();
    EXPECT_EQ(closeapp_flag, CLOSEAPP_NORMAL);

    const std::vector<std::string> files = recordings();
    ASSERT_EQ(files.size(), 3u);
    uint64_t expected_start = kT0;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::string dir = make_temp_dir("extract");
        // The streams are extracted for the first segment alone; the others get the structural
        // checks.
        QvrCheck c = qvrcheck(files[i], i == 0 ? "--extract-h264 " + dir + "/v.h264 --extract-g726 " + dir + "/a.g726"
                                               : "");
        ASSERT_EQ(c.status, 0) << c.output;
        // Each segment begins at the IDR frame that follows the previous one's end.
        const uint64_t start = first_frame_time(c);
        EXPECT_EQ(start, expected_start);
        const time_t secs = static_cast<time_t>(start / 1000);
        struct tm t {};
        // Uses the zone under test: kT0 gives 20240310_085930_N.qvr in Seoul and
        // 20240309_185930_N.qvr in New York, so the date in the name differs as well.
        localtime_r(&secs, &t);
        char name[64];
        strftime(name, sizeof name, "%Y%m%d_%H%M%S_N.qvr", &t);
        EXPECT_EQ(fs::path(files[i]).filename().string(), name);
        // The last segment ends at the stop code, so its length isn't bound to the minute.
        if (i + 1 < files.size()) {
            EXPECT_GE(c.num("duration"), 60000);
            EXPECT_LT(c.num("duration"), 61100);
            expected_start = start + 61000;  // one IDR frame per second: 60 s, then the next IDR frame
        }
        EXPECT_EQ(side_file_fault(stem(files[i]), true), "");
        if (i == 0) {
            EXPECT_EQ(decoded_h264_frames(dir + "/v.h264"), c.num("video_records"));
            // G.726 at 32 kbit/s uses 4 bits a sample, so a 256-byte frame decodes to 512 samples,
            // 64 ms at 8000 Hz.
            EXPECT_EQ(g726_decoded_samples(dir + "/a.g726"), c.num("audio_records") * 512);
        }
        fs::remove_all(dir);
    }
}

// One zone ahead of UTC and one behind it, so a wrong sign in the offset shows up.
INSTANTIATE_TEST_SUITE_P(TwoZones, FilesWriterZones, ::testing::Values("Asia/Seoul", "America/New_York"));

TEST_F(FilesWriter, SkipsTheFirstSecondAndStartsAtTheNextIdrFrame) {
    bootingskip_t = kT0 + 1100;  // the first frame at or after it is not an IDR frame
    begin();
    run_until(kT0 + 5000);
    stop();
    const std::vector<std::string> files = recordings();
    ASSERT_EQ(files.size(), 1u);
    QvrCheck c = qvrcheck(files[0]);
    ASSERT_EQ(c.status, 0) << c.output;
    // IDR frames come once a second, at 0, 1000 and 2000 ms. The skip ends at 1100 ms, so the
    // recording can't start before the one at 2000 ms.
    EXPECT_EQ(first_frame_time(c), kT0 + 2000);
}

TEST_F(FilesWriter, NothingIsWrittenWithContinuousRecordingOffUntilAShock) {
    rk_ff.normal_recording = 0;
    begin();
    // Eight seconds are 240 frames, which fit in the 390 slots without overwriting the pre-roll
    // checked below.
    run_until(kT0 + 8000);
    EXPECT_TRUE(recordings().empty());
    EXPECT_EQ(recording_type, REC_NONE);
    sen_3g_event_flag = 1;
    run_until(kT0 + 12000);
    stop();
    const std::vector<std::string> files = recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("_E.qvr"), std::string::npos);
    QvrCheck c = qvrcheck(files[0]);
    ASSERT_EQ(c.status, 0) << c.output;
    // Reaches back at most 5 s into the pre-roll held in the rings.
    EXPECT_GE(first_frame_time(c), kT0 + 8000 - 5000 - 1000);
    // The two bounds give 2000 to 4000 ms after kT0: 5 s before the shock, with one IDR interval
    // of tolerance on either side.
    EXPECT_LE(first_frame_time(c), kT0 + 8000 - 5000 + 1000);
}

TEST_F(FilesWriter, ShockClosesTheNormalRecordingAndReachesBackFiveSeconds) {
    begin();
    run_until(kT0 + 20000);
    // The stamp of the next sample not yet produced, read before the flag is set, so it stands for
    // the moment of the shock.
    const uint64_t shock = feeder_->now_ms();
    sen_3g_event_flag = 1;
    run_until(kT0 + 30000);
    stop();
    const std::vector<std::string> files = recordings();
    ASSERT_EQ(files.size(), 2u);
    std::string normal, event;
    // Sorts the two files by suffix. Two of the same kind would leave the other string empty,
    // which the next two assertions catch.
    for (const std::string& f : files) (f.find("_E.qvr") != std::string::npos ? event : normal) = f;
    ASSERT_FALSE(normal.empty());
    ASSERT_FALSE(event.empty());
    QvrCheck n = qvrcheck(normal);
    QvrCheck e = qvrcheck(event);
    ASSERT_EQ(n.status, 0) << n.output;
    ASSERT_EQ(e.status, 0) << e.output;
    EXPECT_EQ(first_frame_time(n), kT0);
    const uint64_t event_start = first_frame_time(e);
    EXPECT_GE(event_start + 5000, shock);
    EXPECT_LT(event_start, shock);
    // The normal recording's last seconds appear again in the event recording.
    EXPECT_GT(first_frame_time(n) + static_cast<uint64_t>(n.num("duration")), event_start);
    EXPECT_EQ(side_file_fault(stem(event), true), "");
    // The writer clears the trigger when it takes it; left set, it would count as another shock.
    EXPECT_EQ(sen_3g_event_flag, 0);
}

// Five seconds back from a shock at 3.5 s lies before the first frame, so the event recording
// starts at kT0 and holds all the normal one had. The normal file goes together with its side
// files, which is why one ".3gf" and one ".gps" remain.
TEST_F(FilesWriter, ShockInTheFirstSecondsDeletesTheCoveredNormalRecording) {
    begin();
    run_until(kT0 + 3500);
    ASSERT_EQ(recordings().size(), 1u);
    sen_3g_event_flag = 1;
    run_until(kT0 + 8000);
    stop();
    const std::vector<std::string> files = recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("_E.qvr"), std::string::npos);
    EXPECT_EQ(list_files(card_root() + "/Record", ".3gf").size(), 1u);
    EXPECT_EQ(list_files(card_root() + "/Record", ".gps").size(), 1u);
    QvrCheck c = qvrcheck(files[0]);
    ASSERT_EQ(c.status, 0) << c.output;
    EXPECT_EQ(first_frame_time(c), kT0);
}

TEST_F(FilesWriter, SecondShockIsAbsorbedUnlessItComesInTheLastTenSeconds) {
    struct Case {
        uint64_t second_shock_after_start;
        size_t event_recordings;
    };
    // An event recording lasts a minute, so its last ten seconds begin at 50 s: a shock at 30 s
    // adds no file, one at 55 s leads to a second.
    for (const Case& c : {Case{30000, 1}, Case{55000, 2}}) {
        SCOPED_TRACE(c.second_shock_after_start);
        // Gives each case fresh rings and an empty folder. The framework's own SetUp() and
        // TearDown() calls enclose the loop, so the pairs still balance.
        TearDown();
        SetUp();
        rk_ff.normal_recording = 0;
        begin();
        run_until(kT0 + 8000);
        sen_3g_event_flag = 1;
        run_until(kT0 + 9000);
        ASSERT_EQ(recording_type, REC_EVENT);
        // Read once the event recording is open. It lies before the shock because of the pre-roll,
        // and the case times count from it.
        const uint64_t start = rk_ff.video_start_time;
        run_until(start + c.second_shock_after_start);
        sen_3g_event_flag = 1;
        // Runs past the minute, so the first event recording has ended by itself and a follow-up
        // one has had time to begin.
        run_until(start + 75000);
        stop();
        const std::vector<std::string> files = recordings();
        EXPECT_EQ(files.size(), c.event_recordings);
        for (const std::string& f : files) {
            EXPECT_NE(f.find("_E.qvr"), std::string::npos);
            EXPECT_EQ(qvrcheck(f).status, 0) << f;
        }
    }
}

TEST_F(FilesWriter, GpsBlockStampedBeforeThePreviousOneIsStillWritten) {
    begin();
    run_until(kT0 + 3500);
    // A clock stepped back: the next block carries an older time.
    const long i = currGPSBufIdx;
    const char block[] = "[1710028700000]$GPRMC,STEPPED\n\n";
    // Fills the slot as a producer does: data, size and stamp under the slot's mutex, with the
    // status set to 1 for a full slot, then the index moved on.
    pthread_mutex_lock(&gps_mutex[i]);
    memcpy(gps_buf[i].axisData, block, sizeof block - 1);
    // Leaves out the terminating zero, which would otherwise end up in the text file.
    gps_buf[i].size = sizeof block - 1;
    gps_buf[i].timeStamp = kT0 - 70000;
    gps_buf[i].buffer_status = 1;
    pthread_mutex_unlock(&gps_mutex[i]);
    currGPSBufIdx = ring_next(i, GPS_BUF_COUNT);
    // Not run_until(): the feeder keeps its own ring position and doesn't know about the slot
    // filled here by hand.
    drain();
    // Status 0 shows the slot was released. A block held back for its old time would block the GPS
    // ring.
    EXPECT_EQ(gps_buf[i].buffer_status, 0);
    stop();
    const std::vector<uint8_t> gps = read_file(stem(recordings().at(0)) + ".gps");
    EXPECT_NE(std::string(gps.begin(), gps.end()).find("STEPPED"), std::string::npos);
}

TEST_F(FilesWriter, MotionInParkingModeMakesAParkingRecording) {
    mod_mode_flag = 1;
    begin();
    run_until(kT0 + 8000);
    EXPECT_TRUE(recordings().empty());
    mod_status_flag = 1;
    run_until(kT0 + 12000);
    stop();
    const std::vector<std::string> files = recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("_P.qvr"), std::string::npos);
    EXPECT_EQ(qvrcheck(files[0]).status, 0);
}

// Both triggers are set between two passes. The shock decides the kind of recording, and the
// motion trigger must be used up too, or it could start a parking recording later.
TEST_F(FilesWriter, ShockAndMotionInOnePassMakeAnEventRecording) {
    mod_mode_flag = 1;
    begin();
    run_until(kT0 + 8000);
    mod_status_flag = 1;
    sen_3g_event_flag = 1;
    run_until(kT0 + 12000);
    stop();
    const std::vector<std::string> files = recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("_E.qvr"), std::string::npos);
    EXPECT_EQ(mod_status_flag, 0);  // the motion trigger was taken as well
}

// Takes the slot's mutex because the writer thread may be changing the status at the same moment.
uint8_t video_slot_status(long i) {
    pthread_mutex_lock(&video_mutex[i]);
    const uint8_t status = video_buf[i].buffer_status;
    pthread_mutex_unlock(&video_mutex[i]);
    return status;
}

TEST_F(FilesWriter, OnItsOwnThreadTakesAPublishedSlotAtOnceAndEndsOnAStopCode) {
    // 1000 times slower than real time: a wait that no wake-up ends lasts 50 s.
    clock_use_scaled(clock_params_starting_now(0.001, static_cast<int64_t>(kT0)));
    begin();
    // Stays 0 until the thread has started; ThreadSleeps() needs the kernel's thread id, which
    // std::async doesn't give.
    std::atomic<pid_t> tid{0};
    auto writer = std::async(std::launch::async, [this, &tid] {
        tid = gettid();
        PassResult how = PassResult::Continue;
        while (how == PassResult::Continue) how = qvr_writer_pass(&rk_ff, &st_);
        return how;
    });
    auto waiting = [&tid] { return tid != 0 && ThreadSleeps(tid); };
    // The writer has to be asleep before the slot is filled, otherwise it could find the frame
    // without being woken and the test would prove nothing.
    EXPECT_TRUE(Eventually(waiting));
    feeder_->produce_until(kT0 + 1, [] {});  // the first video frame, an IDR frame, and sound frame
    // The reset rings put the first frame in slot 0. It was already filled when produce_until()
    // returned, so status 0 now means taken, not still empty.
    EXPECT_TRUE(Eventually([] { return video_slot_status(0) == 0; }));
    EXPECT_TRUE(Eventually(waiting));
    // The writer sleeps again here, so the stop code must also wake it.
    set_stop_code(CLOSEAPP_NORMAL);
    // The limit is in real seconds and shorter than the 50 s a wait would last unwoken, so a
    // timeout can't pass for a wake-up.
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const PassResult how = writer.get();
    ASSERT_EQ(how, PassResult::NormalExit);
    // Called after get(), when the writer thread has finished with rk_ff and st_.
    qvr_writer_end(&rk_ff, how);
    EXPECT_EQ(recordings().size(), 1u);
}

TEST_F(FilesWriter, KilledInTheMiddleOfASegmentLeavesItsCompleteRecords) {
    // A fatal assertion in the helper returns from the helper alone; this wrapper makes it end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(write_then_get_killed(kT0 + 20000));

    const std::vector<std::string> files = recordings();
    ASSERT_EQ(files.size(), 1u);
    const std::string dir = make_temp_dir("extract");
    QvrCheck c = qvrcheck(files[0], "--extract-h264 " + dir + "/v.h264");
    ASSERT_EQ(c.status, 2) << c.output;
    EXPECT_EQ(c.fields["state"], "unfinished");
    EXPECT_EQ(c.num("duration"), 0);
    // 600 frames were fed. The bound leaves room for the last ones not having reached the file,
    // while the decode below shows that each record counted is whole.
    EXPECT_GT(c.num("video_records"), 400);
    EXPECT_EQ(decoded_h264_frames(dir + "/v.h264"), c.num("video_records"));
    fs::remove_all(dir);
}

// MP4 recordings with AAC sound, written by the same passes.
class FilesWriterMp4 : public FilesWriter {
protected:
    static void SetUpTestSuite() {
        // This static function hides the one of the base class, so the video fixture has to be
        // loaded by an explicit call.
        FilesWriter::SetUpTestSuite();
        aac_ = new std::vector<std::vector<uint8_t>>(load_aac_frames(fixture("tone_8k.aac")));
    }
    static void TearDownTestSuite() {
        delete aac_;
        FilesWriter::TearDownTestSuite();
    }
    void SetUp() override {
        FilesWriter::SetUp();
        rk_ff.mp4_layout = true;
        // A plain assignment would build the new feeder before destroying the old one, whose end
        // would then take away slots already in use.
        feeder_.reset();  // its slots' memory goes with it
        feeder_ = std::make_unique<RingFeeder>(*video_, *aac_, kT0, kAacStepMs);
    }
    std::vector<std::string> mp4_recordings() { return list_files(card_root() + "/Record", ".mp4"); }

    // Everything a finished recording must show; gives its maker boxes.
    Mp4Maker expect_finished(const std::string& path) {
        // Uses EXPECT checks throughout: all of them run even if one fails, and ASSERT can't be
        // used in a function that returns a value.
        SCOPED_TRACE(path);
        const std::vector<uint8_t> file = read_file(path);
        Mp4Maker maker;
        EXPECT_EQ(mp4_maker_fault(file, &maker), "");
        EXPECT_EQ(mp4_samples_fault(file, mp4_meta_entries(file)), "");
        EXPECT_EQ(mp4_moov_fault(file, maker), "");
        EXPECT_EQ(ffprobe_warnings(path), "");
        return maker;
    }

    static std::vector<std::vector<uint8_t>>* aac_;
};

std::vector<std::vector<uint8_t>>* FilesWriterMp4::aac_ = nullptr;

TEST_F(FilesWriterMp4, SegmentsAreFinishedMp4FilesThatFfmpegDecodesWhole) {
    Zone zone("Asia/Seoul");
    begin();
    run_until(kT0 + 70000);
    stop();
    EXPECT_EQ(closeapp_flag, CLOSEAPP_NORMAL);
    const std::vector<std::string> files = mp4_recordings();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(recordings().empty());

    const Mp4Maker maker = expect_finished(files[0]);
    EXPECT_EQ(maker.name, "dorqaVM420-2.011");
    // Seoul is nine hours ahead of UTC, and the box holds local time.
    EXPECT_EQ(maker.start_local_ms, kT0 + 9 * 3600 * 1000);
    EXPECT_EQ(maker.sps, video_->sps);
    EXPECT_EQ(maker.pps, video_->pps);
    const std::vector<Mp4Meta> entries = mp4_meta_entries(read_file(files[0]));
    const long video = count_entries(entries, 1);
    const long audio = count_entries(entries, 2);
    EXPECT_EQ(video, 61 * 30);  // a minute, then the frames up to the next key frame
    // Whole division gives 61000 / 128 = 476; a sound frame can fall on either side of the cut.
    EXPECT_NEAR(audio, 61000 / kAacStepMs, 1);
    EXPECT_EQ(side_file_fault(stem(files[0]), true), "");

    // ffmpeg decodes every picture and every sound frame without a word.
    const DecodedFrames decoded = decode_mp4(files[0]);
    EXPECT_EQ(decoded.pictures, video) << decoded.output;
    EXPECT_EQ(decoded.sound, audio);
    expect_finished(files[1]);
}

TEST_F(FilesWriterMp4, AShockMakesAnEventMp4ReachingBack) {
    begin();
    run_until(kT0 + 20000);
    sen_3g_event_flag = 1;
    run_until(kT0 + 30000);
    stop();
    const std::vector<std::string> files = mp4_recordings();
    ASSERT_EQ(files.size(), 2u);
    // The list is sorted by name, and names begin with the start time: the event recording starts
    // about 15 s after kT0, so it comes second.
    EXPECT_NE(files[1].find("_E.mp4"), std::string::npos);
    expect_finished(files[0]);
    expect_finished(files[1]);
}

TEST_F(FilesWriterMp4, OneFrameRecordingStillPlays) {
    begin();
    run_until(kT0 + 1);  // the first frame and the sound frame of the same time
    stop();
    const std::vector<std::string> files = mp4_recordings();
    ASSERT_EQ(files.size(), 1u);
    expect_finished(files[0]);
    const DecodedFrames decoded = decode_mp4(files[0]);
    EXPECT_EQ(decoded.pictures, 1) << decoded.output;  // the decoder keeps a single sound frame to itself
}

TEST_F(FilesWriterMp4, KilledInTheMiddleOfASegmentLeavesItsSamplesInMdat) {
    ASSERT_NO_FATAL_FAILURE(write_then_get_killed(kT0 + 20000));

    const std::vector<std::string> files = mp4_recordings();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<uint8_t> file = read_file(files[0]);
    Mp4Maker maker;
    EXPECT_EQ(mp4_maker_fault(file, &maker), "");
    // The index is written when a recording is finished, so a killed writer leaves none and the
    // samples have to be found through the qvme entries.
    EXPECT_EQ(mp4_find(file, "moov").size, 0u);
    EXPECT_EQ(GetUINT32(&file[mp4_find(file, "free").end()]), 0u);  // mdat size still 0
    const std::vector<Mp4Meta> entries = mp4_meta_entries(file);
    EXPECT_EQ(mp4_samples_fault(file, entries), "");
    // Every frame pushed is in mdat, byte for byte behind its NAL lengths.
    std::vector<uint8_t> expected;
    long frames = 0;
    for (const Mp4Meta& m : entries) {
        if (m.stream_type != 1) continue;
        // The feeder starts the fixture again when it runs out, so the frame number wraps the same
        // way. This relies on the video entries being in the order the frames were fed.
        const AccessUnit& au = video_->frames[size_t(frames++) % video_->frames.size()];
        mp4_video_sample(au.bytes.data(), au.bytes.size(), expected);
        ASSERT_EQ(std::vector<uint8_t>(file.begin() + m.offset, file.begin() + m.offset + m.size), expected) << frames;
    }
    // 20 s at 30 frames/s are 600 frames; the last one may still lack its entry.
    EXPECT_GE(frames, 20 * 30 - 1);
}

// A tmpfs mounted for the test stands in for a card that fills up.
class FilesWriterMp4FullCard : public FilesWriterMp4 {
protected:
    void SetUp() override {
        FilesWriterMp4::SetUp();
        mnt_ = root_ + "/mnt/mmc";
        // Mounting needs privileges a test run may not have. A skip in SetUp() leaves out the test
        // body, but TearDown() still runs, hence mounted_.
        if (mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=3m") != 0) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        mounted_ = true;
        // The fresh mount hides the folders made under this path before, so the recording folder
        // is made again on it.
        fs::create_directories(card_root() + "/Record");
    }
    void TearDown() override {
        feeder_.reset();
        // Comes before the base class removes the folder tree, since a mount point can't be
        // deleted while in use.
        if (mounted_) umount(mnt_.c_str());
        FilesWriterMp4::TearDown();
    }
    std::string mnt_;
    bool mounted_ = false;
};

TEST_F(FilesWriterMp4FullCard, FullCardStopsWithDiskFullAndTheFileIsFinished) {
    // Ballast that the card-space manager would delete to make room.
    std::vector<char> ballast(512 * 1024, 'b');
    std::ofstream(mnt_ + "/ballast", std::ios::binary).write(ballast.data(), long(ballast.size()));
    begin();
    PassResult how = PassResult::Continue;
    // Like drain(), but keeps the result of the pass and stops at the first one that isn't
    // Continue, because here the writer's end is what the test waits for.
    auto drain_until_error = [&] {
        for (int still = 0; still < 3 && how == PassResult::Continue;) {
            auto before = snapshot();
            how = qvr_writer_pass(&rk_ff, &st_);
            still = snapshot() == before ? still + 1 : 0;
        }
    };
    // A second at a time, so the rings never wait on a writer that ended.
    for (uint64_t t = kT0 + 1000; t <= kT0 + 60000 && how == PassResult::Continue; t += 1000) {
        feeder_->produce_until(t, drain_until_error);
    }
    ASSERT_EQ(how, PassResult::ErrorExit);
    EXPECT_EQ(closeapp_flag, CLOSEAPP_DISK_FULL);
    // Frees 512 KB before qvr_writer_end(), so there is room to finish the file on a card that was
    // full a moment ago.
    fs::remove(mnt_ + "/ballast");
    qvr_writer_end(&rk_ff, how);

    const std::vector<std::string> files = mp4_recordings();
    ASSERT_EQ(files.size(), 1u);
    expect_finished(files[0]);
    // Rules out a recording that failed at its first writes: more than 30 samples must have been
    // stored before the card filled up.
    EXPECT_GT(mp4_meta_entries(read_file(files[0])).size(), 30u);
}

}  // namespace
