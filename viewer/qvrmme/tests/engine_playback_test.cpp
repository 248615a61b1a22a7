// The engine driven through its interface on recordings made by the
// test-side container writer: open, configure, play to the end, pause and
// resume, seeks, frame steps, capture, speeds, stop and close.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "IL_Worker.h"
#include "PL_Thread.h"
#include "engine_client.h"
#include "qvr_fixture.h"

namespace {

using engine_test::Ack;
using engine_test::Client;
using engine_test::FramemdHashes;
using engine_test::RunCommand;

// Times are in milliseconds. MakeRecording() with default options must start at this same value,
// because every expected frame time below is computed from it.
constexpr uint64_t kStart = 1700000000000ULL;

// The process id in the name keeps test processes that run at the same time from writing each
// other's files. Within one process the caller must pick a distinct name.
std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("engine_test_" + std::to_string(getpid()) + "_" + name)).string();
}

// Decodes the raw stream with the ffmpeg program and returns one MD5 per picture, in output order,
// so that the list position is the frame index. If the program cannot be started the list is
// empty, which the count check in SetUp turns into a failure.
std::vector<std::string> ReferenceMd5(const std::string& h264)
{
    const std::string cmd = std::string(FFMPEG_EXECUTABLE) + " -v error -threads 1 -i " + h264 + " -f framemd5 -";
    std::vector<std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    while (p && std::fgets(line, sizeof line, p)) {
        std::string s(line);
        // framemd5 writes header lines that begin with '#'; only the others describe a picture.
        if (s.empty() || s[0] == '#') continue;
        // The hash is the last comma-separated field. In a line without a comma, rfind gives npos,
        // and npos + 1 wraps to 0, so the whole line would be taken.
        const size_t comma = s.rfind(',');
        std::string hash = s.substr(comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        // fgets keeps the newline, which would make every comparison with a computed hash fail.
        hash.erase(hash.find_last_not_of(" \n") + 1);
        out.push_back(hash);
    }
    if (p) pclose(p);
    return out;
}

struct Fixture {
    std::string path;
    std::vector<std::string> md5;  // reference picture per frame index
};

const Fixture& Recording()
{
    // Built on the first call and kept for the whole process, as writing the recording and running
    // ffmpeg for each test would be slow. All tests share the file, so a test that needs a damaged
    // or different one must write its own path.
    static const Fixture f = [] {
        Fixture fx;
        fx.path = TempPath("rec.qvr");
        qvrfix::WriteFile(fx.path, qvrfix::MakeRecording().file);
        // The reference comes from the raw H.264 data and not from the container, so a mistake in
        // the container writer or the reader cannot hide in both sides of a comparison.
        fx.md5 = ReferenceMd5(qvrfix::DataDir() + "/h264_640x480.h264");
        return fx;
    }();
    return f;
}

// The division rounds down to whole milliseconds: frame 46 is at 46000 / 30 = 1533 after kStart,
// and frame 119 at 3966.
uint64_t FrameTime(int index) { return kStart + uint64_t(index) * 1000 / 30; }

// Inverse of FrameTime. Adding 999 rounds up and so makes good what FrameTime cut off: 1533 * 30 =
// 45990, plus 999 is 46989, which gives 46, where plain division would give 45. The time must not
// be before kStart, since the unsigned subtraction would wrap.
int FrameIndex(uint64_t time) { return int(((time - kStart) * 30 + 999) / 1000); }

class EngineTest : public ::testing::Test {
protected:
    // 120 pictures are four seconds at 30 per second. A fatal failure here keeps the test body
    // from running, so a missing ffmpeg shows up as this one clear error and not as many wrong
    // hashes.
    void SetUp() override { ASSERT_EQ(Recording().md5.size(), 120u); }
    // Tests that compare the complete list of pictures pass QM_SYNC_NONE; with the default mode
    // the play is paced and late frames may be dropped. A failed open returns from this helper
    // only, so the calling test still goes on.
    void OpenRecording(uint32_t syncMode = 2)
    {
        ASSERT_EQ(c.Open(Recording().path), QM_ERR_OK);
        c.ConfigureAll(syncMode);
    }
    // Waits for both streams' end acknowledgements.
    std::map<uint16_t, Ack> WaitEnds()
    {
        // Keyed by stream id because the two streams may end in either order. A failed wait or a
        // second end from the same stream leaves fewer than two entries, which is why callers
        // check the size first.
        std::map<uint16_t, Ack> ends;
        for (int i = 0; i < 2; ++i) {
            Ack a;
            if (!c.Wait(QM_CMD_ACK_URLPLAYEND, &a)) break;
            ends[a.streamId] = a;
        }
        return ends;
    }
    // The frame on screen, checked against the reference picture.
    void ExpectShown(uint64_t time)
    {
        // One 4:2:0 picture: a full plane of brightness and two colour planes of a quarter each,
        // 640 * 480 * 3 / 2 = 460800 bytes.
        std::vector<uint8_t> picture(640 * 480 * 3 / 2);
        uint64_t shownTime = 0;
        ASSERT_EQ(QVRMME_URLCaptureVideoFrame(c.engine, c.handle, c.videoId, picture.data(),
                                              uint32_t(picture.size()), &shownTime),
                  QM_ERR_OK);
        // Time and pixels are checked separately, so a right picture with a wrong time fails as
        // well as the reverse.
        EXPECT_EQ(shownTime, time);
        EXPECT_EQ(engine_test::Md5(picture.data(), int(picture.size())), Recording().md5[FrameIndex(time)]);
    }
    // gtest builds a new fixture object for each test, so each one starts with its own client and
    // engine.
    Client c;
};

TEST_F(EngineTest, PlaysEveryFrameToTheEndAndCloses)
{
    // Without pacing no frame is late, which is what allows the exact comparison with all 120
    // reference pictures below.
    OpenRecording(QM_SYNC_NONE);
    ASSERT_EQ(c.configured.size(), 2u);
    for (const Ack& a : c.configured) EXPECT_EQ(a.result, QM_ERR_OK);
    // Configure answers arrive in stream order, video first. Other tests rely on this when they
    // read index 1 as the audio stream.
    EXPECT_EQ(c.configured[0].streamId, 1);
    EXPECT_EQ(c.configured[1].streamId, 2);
    EXPECT_EQ(c.State(), QM_URL_STATE_OPENED);
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    auto ends = WaitEnds();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].result, QM_ERR_OK);
    EXPECT_EQ(ends[1].value, FrameTime(119));
    EXPECT_EQ(ends[2].value, FrameTime(119));  // the sound ends with the data
    // Reaching the end pauses the URL and does not stop it, so it can be resumed after a seek;
    // SpeedsAndKeyFramesOnly depends on that.
    EXPECT_EQ(c.State(), QM_URL_STATE_PAUSED);
    std::vector<std::string> shown;
    for (const auto& f : c.Frames()) shown.push_back(f.md5);
    // Comparing whole lists catches a missing, repeated or swapped picture as well as a wrongly
    // decoded one.
    EXPECT_EQ(shown, Recording().md5);
    // The last picture must still be there to capture after the play has ended.
    ExpectShown(FrameTime(119));
    EXPECT_EQ(c.Close(), QM_ERR_OK);
    // Anything left over would be an acknowledgement that no command of this test asked for.
    EXPECT_EQ(c.PendingAcks(), 0u);
}

TEST_F(EngineTest, PlaysInTimeWithPauseAndResume)
{
    OpenRecording();
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    // A pause is refused while buffering; on a loaded machine buffering may
    // already be over, and then the pause is taken back.
    const uint32_t early = QVRMME_URLPause(c.engine, c.handle);
    if (early == QM_ERR_OK) {
        Ack undo;
        // An accepted pause still owes its acknowledgement. It is taken here so that it cannot be
        // mistaken for the answer to the pause tested below.
        ASSERT_TRUE(c.Wait(QM_CMD_ACK_URLPAUSE, &undo));
        ASSERT_EQ(c.Do(QVRMME_URLResume(c.engine, c.handle), QM_CMD_ACK_URLRESUME), QM_ERR_OK);
    } else {
        EXPECT_EQ(early, QM_ERR_INVALID_STATE);
    }
    // Only in this state is a pause sure to be accepted, so the test waits for it before the pause
    // that must succeed.
    ASSERT_TRUE(c.WaitState(QM_URL_STATE_PLAYING));
    Ack paused;
    ASSERT_EQ(c.Do(QVRMME_URLPause(c.engine, c.handle), QM_CMD_ACK_URLPAUSE, &paused), QM_ERR_OK);
    EXPECT_EQ(c.State(), QM_URL_STATE_PAUSED);
    ASSERT_EQ(c.Do(QVRMME_URLResume(c.engine, c.handle), QM_CMD_ACK_URLRESUME), QM_ERR_OK);
    auto ends = WaitEnds();
    ASSERT_EQ(ends.size(), 2u);
    QVRMME_STREAM_INFO video{};
    video.streamId = c.videoId;
    ASSERT_EQ(QVRMME_GetStreamInfo(c.engine, c.handle, &video), QM_ERR_OK);
    // Late frames may be dropped on a loaded machine; nothing is lost.
    EXPECT_EQ(video.frameCount + video.lateDrops, 120u);
    const auto frames = c.Frames();
    // Strictly rising times mean that the pause and resume neither showed a frame twice nor went
    // back.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1].time, frames[i].time);
    EXPECT_EQ(c.Close(), QM_ERR_OK);
}

// Each thread of a paced play is woken by what it waits for (a sample, room,
// a command, a state another thread sets, a due time): hardly any wait runs
// to its bound, where idle threads used to look again every few ms.
TEST_F(EngineTest, PacedPlayIsWokenByWhatItWaitsFor)
{
    OpenRecording();
    // The counters keep running from call to call, so only the difference across the play says
    // anything. Taking the first reading after configuring leaves out the waits of opening.
    const PL_WAIT_COUNTS before = PL_GetWaitCounts();
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    ASSERT_EQ(WaitEnds().size(), 2u);
    const PL_WAIT_COUNTS after = PL_GetWaitCounts();
    // The play lasts about four seconds. A single thread that looked again every 5 ms would add
    // some 800 timeouts, so a bound of 8 tolerates a few stray ones and still catches any polling.
    EXPECT_LE(after.idleTimeouts - before.idleTimeouts, 8u);
    QVRMME_STREAM_INFO video{};
    video.streamId = c.videoId;
    ASSERT_EQ(QVRMME_GetStreamInfo(c.engine, c.handle, &video), QM_ERR_OK);
    EXPECT_EQ(video.frameCount + video.lateDrops, 120u);
    EXPECT_EQ(c.Close(), QM_ERR_OK);
}

// The time asked for, and the time of the frame that must answer it.
struct SeekCase {
    uint64_t target;
    uint64_t expected;
};

// Targets outside the recording are pulled to its nearest end: 0 gives the first frame, and 99999
// past kStart gives frame 119 at 3966. The inner targets fall exactly on frames 30 and 45, so they
// must come back unchanged. SeekWhilePlayingGoesOnFromTheTarget picks entries by index, so keep
// the order.
const SeekCase kSeeks[] = {
    {0, kStart},                                  // before the recording
    {kStart + 1000, kStart + 1000},               // a key frame
    {kStart + 1500, kStart + 1500},               // inside a group of pictures
    {FrameTime(119), FrameTime(119)},             // the last frame
    {kStart + 99999, FrameTime(119)},             // past the end
};

TEST_F(EngineTest, SeekWhileOpenedPausedOrStoppedShowsTheTargetFrame)
{
    OpenRecording();
    // Each seek runs on the state the one before left, so the list also covers jumps forward and a
    // jump from the last frame to a target past the end.
    for (const SeekCase& s : kSeeks) {
        SCOPED_TRACE(s.target);
        Ack a;
        ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, s.target), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
        EXPECT_EQ(a.value, s.expected);
        // A seek shows a picture but does not start the play, so the state must stay as it was;
        // the same is checked below for paused and stopped.
        EXPECT_EQ(c.State(), QM_URL_STATE_OPENED);
        ExpectShown(s.expected);
    }
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    ASSERT_TRUE(c.WaitState(QM_URL_STATE_PLAYING));
    ASSERT_EQ(c.Do(QVRMME_URLPause(c.engine, c.handle), QM_CMD_ACK_URLPAUSE), QM_ERR_OK);
    Ack a;
    ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, kStart + 2500), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
    EXPECT_EQ(a.value, kStart + 2500);
    EXPECT_EQ(c.State(), QM_URL_STATE_PAUSED);
    ExpectShown(kStart + 2500);
    ASSERT_EQ(c.Do(QVRMME_URLStop(c.engine, c.handle), QM_CMD_ACK_URLSTOP), QM_ERR_OK);
    EXPECT_EQ(c.State(), QM_URL_STATE_STOPPED);
    // Stopping clears the screen, as PlayStopPlay checks, so the picture found after this seek can
    // only come from the seek itself.
    ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, kStart + 1500), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
    EXPECT_EQ(a.value, kStart + 1500);
    EXPECT_EQ(c.State(), QM_URL_STATE_STOPPED);
    ExpectShown(kStart + 1500);
    EXPECT_EQ(c.Close(), QM_ERR_OK);
}

TEST_F(EngineTest, SeekWhilePlayingGoesOnFromTheTarget)
{
    OpenRecording();
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    // The later target comes first, so the second seek has to go back from beyond 1500 to 1000
    // while data is flowing.
    for (const SeekCase& s : {kSeeks[2], kSeeks[1]}) {
        // The seek before may have left the URL buffering again, so the next one waits until it is
        // really playing.
        ASSERT_TRUE(c.WaitState(QM_URL_STATE_PLAYING));
        Ack a;
        ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, s.target), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
        EXPECT_EQ(a.value, s.expected);
        const uint32_t state = c.State();
        EXPECT_TRUE(state == QM_URL_STATE_BUFFERING || state == QM_URL_STATE_PLAYING);
    }
    // Frames from before the last seek are dropped here. Some from after it may go too, hence the
    // lower bound below and not an exact first time.
    c.ClearFrames();
    auto ends = WaitEnds();
    ASSERT_EQ(ends.size(), 2u);
    const auto frames = c.Frames();
    ASSERT_FALSE(frames.empty());
    // A frame still queued from before the target, such as frame 29 at 966, would fail here.
    EXPECT_GE(frames.front().time, kStart + 1000);
    EXPECT_EQ(c.Close(), QM_ERR_OK);
}

TEST_F(EngineTest, FrameStepsAndCurrentFrame)
{
    OpenRecording();
    Ack a;
    // Puts frame 45 on screen, as 45000 / 30 is 1500. The steps that follow then lead to 46, 47
    // and back to 46.
    ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, kStart + 1500), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
    ASSERT_EQ(c.Do(QVRMME_URLDisplayNextVideoFrame(c.engine, c.handle), QM_CMD_ACK_NEXTFRAME, &a), QM_ERR_OK);
    EXPECT_EQ(a.value, FrameTime(46));
    ExpectShown(FrameTime(46));
    ASSERT_EQ(c.Do(QVRMME_URLDisplayNextVideoFrame(c.engine, c.handle), QM_CMD_ACK_NEXTFRAME, &a), QM_ERR_OK);
    ExpectShown(FrameTime(47));
    ASSERT_EQ(c.Do(QVRMME_URLDisplayPrevVideoFrame(c.engine, c.handle), QM_CMD_ACK_PREVFRAME, &a), QM_ERR_OK);
    EXPECT_EQ(a.value, FrameTime(46));
    ExpectShown(FrameTime(46));
    ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, kStart + 1000), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
    // The target before was frame 30, a key frame. Frame 29 belongs to the group before it, so the
    // step back must decode again from an earlier key frame.
    ASSERT_EQ(c.Do(QVRMME_URLDisplayPrevVideoFrame(c.engine, c.handle), QM_CMD_ACK_PREVFRAME, &a), QM_ERR_OK);
    EXPECT_EQ(a.value, FrameTime(29));  // across a key frame
    ExpectShown(FrameTime(29));
    // Empties the list so that the redraw has to account for exactly one frame, with the time of
    // the one already on screen.
    c.ClearFrames();
    ASSERT_EQ(c.Do(QVRMME_URLDisplayCurrentVideoFrame(c.engine, c.handle, c.videoId), QM_CMD_ACK_CURRENTFRAME, &a),
              QM_ERR_OK);
    ASSERT_EQ(c.Frames().size(), 1u);
    EXPECT_EQ(c.Frames()[0].time, FrameTime(29));
    EXPECT_EQ(c.Close(), QM_ERR_OK);
}

TEST_F(EngineTest, PreviousFrameAtTimeZeroAnswersNoMore)
{
    qvrfix::Options o;
    // Times are unsigned, so nothing lies before a first frame at 0, and a search for an earlier
    // time computed as 0 - 1 would wrap to a huge value.
    o.startTime = 0;
    const std::string path = TempPath("zero.qvr");
    qvrfix::WriteFile(path, qvrfix::MakeRecording(o).file);
    ASSERT_EQ(c.Open(path), QM_ERR_OK);
    c.ConfigureAll();
    Ack a;
    ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, 0), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
    EXPECT_EQ(a.value, 0u);
    EXPECT_EQ(c.Do(QVRMME_URLDisplayPrevVideoFrame(c.engine, c.handle), QM_CMD_ACK_PREVFRAME, &a),
              QM_ERR_NO_MORE);
    EXPECT_EQ(c.Close(), QM_ERR_OK);
    std::filesystem::remove(path);
}

TEST_F(EngineTest, SpeedsAndKeyFramesOnly)
{
    OpenRecording();
    // The quarter-speed case starts at 3600, so that only the last 366 ms are played, which take
    // about 1.5 s. From the start it would take 16 s.
    const struct {
        float speed;
        uint8_t keyOnly;
        uint64_t from;
    } cases[] = {{4.0f, 0, kStart}, {0.25f, 0, kStart + 3600}, {1.0f, 1, kStart}, {4.0f, 1, kStart}};
    for (const auto& s : cases) {
        SCOPED_TRACE(s.speed);
        ASSERT_EQ(QVRMME_URLSetPlaySpeed(c.engine, c.handle, s.speed, s.keyOnly), QM_ERR_OK);
        Ack a;
        ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, s.from), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
        // The seek itself displays a frame; it is dropped so that only frames shown by the play
        // are judged.
        c.ClearFrames();
        // The state is read once: the play may have moved it on before its
        // acknowledgement is chosen.
        const bool opened = c.State() == QM_URL_STATE_OPENED;
        // Only the first case finds the URL opened. Each play ends paused, and from there the
        // engine goes on by resume, with a different acknowledgement.
        const uint32_t play = opened ? QVRMME_URLPlay(c.engine, c.handle) : QVRMME_URLResume(c.engine, c.handle);
        ASSERT_EQ(c.Do(play, opened ? QM_CMD_ACK_URLPLAY : QM_CMD_ACK_URLRESUME), QM_ERR_OK);
        ASSERT_EQ(WaitEnds().size(), 2u);
        const auto frames = c.Frames();
        ASSERT_FALSE(frames.empty());
        if (s.keyOnly) {
            // The recording has a key frame every second, so in this mode only times 0, 1000, 2000
            // and 3000 after kStart may appear.
            for (const auto& f : frames) EXPECT_EQ((f.time - kStart) % 1000, 0u) << f.time;
        }
        // The last frame must be shown at any speed. With key frames only that is the one at 3000,
        // otherwise frame 119 at 3966.
        EXPECT_EQ(frames.back().time, s.keyOnly ? kStart + 3000 : FrameTime(119));
    }
    EXPECT_EQ(c.Close(), QM_ERR_OK);
}

TEST_F(EngineTest, PlayStopPlay)
{
    OpenRecording(QM_SYNC_NONE);
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    ASSERT_EQ(c.Do(QVRMME_URLStop(c.engine, c.handle), QM_CMD_ACK_URLSTOP), QM_ERR_OK);
    EXPECT_EQ(c.State(), QM_URL_STATE_STOPPED);
    uint64_t time = 0;
    // Far too small for a picture, but the expected answer is about the state: after a stop there
    // is nothing to capture.
    std::vector<uint8_t> picture(16);
    EXPECT_EQ(QVRMME_URLCaptureVideoFrame(c.engine, c.handle, c.videoId, picture.data(), 16, &time),
              QM_ERR_INVALID_STATE);
    c.DrainCounts();  // the first run may have reached its end already
    c.ClearFrames();
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    ASSERT_EQ(WaitEnds().size(), 2u);
    std::vector<std::string> shown;
    for (const auto& f : c.Frames()) shown.push_back(f.md5);
    EXPECT_EQ(shown, Recording().md5);  // played again from the first key frame
    EXPECT_EQ(c.Close(), QM_ERR_OK);
}

TEST_F(EngineTest, CommandsThatCouldNotBeAnsweredAreRefused)
{
    uint16_t handle = 0;
    const std::string& path = Recording().path;
    // Calls the interface directly, because the client's Open would wait for the acknowledgement,
    // and the second open must arrive while the first is still under way. The length counts the
    // closing null.
    ASSERT_EQ(QVRMME_URLOpen(c.engine, 1, path.c_str(), uint32_t(path.size() + 1), &handle, nullptr), QM_ERR_OK);
    // Copied before the second call, which is handed the same variable, so the valid handle is
    // kept whatever that call writes.
    c.handle = handle;
    EXPECT_EQ(QVRMME_URLOpen(c.engine, 1, path.c_str(), uint32_t(path.size() + 1), &handle, nullptr),
              QM_ERR_ALREADY_OPEN);
    const uint32_t earlySeek = QVRMME_URLSeek(c.engine, c.handle, 0);  // state 0 until the open ends
    Ack a;
    ASSERT_TRUE(c.Wait(QM_CMD_ACK_URLOPEN, &a));
    ASSERT_EQ(a.result, QM_ERR_OK);
    // Both outcomes are allowed, as the open may finish before the seek is issued. An accepted
    // seek must also be answered, and its answer is taken here so that it does not linger.
    if (earlySeek == QM_ERR_OK) ASSERT_TRUE(c.Wait(QM_CMD_ACK_URLSEEK, &a));
    else EXPECT_EQ(earlySeek, QM_ERR_INVALID_STATE);
    c.ConfigureAll();
    std::vector<uint8_t> picture(16);
    uint64_t time = 0;
    // The calls run while this table is being filled, from top to bottom, so all of them meet the
    // same opened URL with nothing shown yet. NaN has its own row because every ordered comparison
    // with it is false, so a check for speed <= 0 alone would let it pass.
    const struct {
        const char* name;
        uint32_t rc, expected;
    } cases[] = {
        {"pause when opened", QVRMME_URLPause(c.engine, c.handle), QM_ERR_INVALID_STATE},
        {"resume when opened", QVRMME_URLResume(c.engine, c.handle), QM_ERR_INVALID_STATE},
        {"stop when opened", QVRMME_URLStop(c.engine, c.handle), QM_ERR_INVALID_STATE},
        {"speed 0", QVRMME_URLSetPlaySpeed(c.engine, c.handle, 0.0f, 0), QM_ERR_INVALID_ARG},
        {"speed negative", QVRMME_URLSetPlaySpeed(c.engine, c.handle, -1.0f, 0), QM_ERR_INVALID_ARG},
        {"speed NaN", QVRMME_URLSetPlaySpeed(c.engine, c.handle, std::nanf(""), 0), QM_ERR_INVALID_ARG},
        {"foreign handle", QVRMME_URLPlay(c.engine, uint16_t(c.handle + 1)), QM_ERR_INVALID_ARG},
        {"unknown stream", QVRMME_URLCaptureVideoFrame(c.engine, c.handle, 9, picture.data(), 16, &time),
         QM_ERR_INVALID_ARG},
        {"nothing on screen", QVRMME_URLCaptureVideoFrame(c.engine, c.handle, c.videoId, picture.data(), 16, &time),
         QM_ERR_INVALID_STATE},
        {"current frame before any", QVRMME_URLDisplayCurrentVideoFrame(c.engine, c.handle, c.videoId),
         QM_ERR_INVALID_STATE},
        {"null engine", QVRMME_URLPlay(nullptr, c.handle), QM_ERR_INVALID_ARG},
        {"record to a file of no known kind", QVRMME_URLRecordStart(c.engine, c.handle, "x.txt", 6, 0, 0),
         QM_ERR_INVALID_ARG},
        {"record end without a recording", QVRMME_URLRecordEnd(c.engine, c.handle), QM_ERR_INVALID_STATE},
    };
    for (const auto& k : cases) EXPECT_EQ(k.rc, k.expected) << k.name;
    // That this play is accepted shows that none of the refused commands above changed the state.
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    // Frame steps and a second play are refused from the moment the play is acknowledged, whether
    // the URL is still buffering or already playing.
    EXPECT_EQ(QVRMME_URLDisplayNextVideoFrame(c.engine, c.handle), QM_ERR_INVALID_STATE);
    EXPECT_EQ(QVRMME_URLPlay(c.engine, c.handle), QM_ERR_INVALID_STATE);
    // Delete with the URL still open closes it first.
}

TEST_F(EngineTest, HandlesCountUpAndSkipZero)
{
    uint16_t first = 0;
    const std::string& path = Recording().path;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(c.Open(path), QM_ERR_OK);
        if (i == 0) first = c.handle;
        // The first handle is taken as it comes and only the distance from it is checked. The cast
        // wraps the sum to 16 bits as the handle itself does.
        EXPECT_EQ(c.handle, uint16_t(first + i));
        EXPECT_EQ(c.Close(), QM_ERR_OK);
    }
}

TEST_F(EngineTest, OpenFailures)
{
    qvrfix::Options unfinished;
    unfinished.finished = false;
    qvrfix::Options g726_16;
    g726_16.audioBitrate = 16384;
    const std::string notQvr = TempPath("plain.bin");
    qvrfix::WriteFile(notQvr, qvrfix::Bytes(64, 'x'));
    const std::string unfinishedPath = TempPath("unfinished.qvr");
    qvrfix::WriteFile(unfinishedPath, qvrfix::MakeRecording(unfinished).file);
    const std::string audio16 = TempPath("g726_16.qvr");
    qvrfix::WriteFile(audio16, qvrfix::MakeRecording(g726_16).file);
    EXPECT_EQ(c.Open(unfinishedPath), QM_ERR_INVALID_DATA);
    // A failed open falls back to the state before any open, yet the close below it still answers
    // OK. Each failure is closed before the same client tries the next file.
    EXPECT_EQ(c.State(), QM_URL_STATE_NEW);
    EXPECT_EQ(c.Close(), QM_ERR_OK);
    EXPECT_EQ(c.Open(notQvr), QM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(c.Close(), QM_ERR_OK);
    EXPECT_EQ(c.Open("/nonexistent/file.qvr"), QM_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(c.Close(), QM_ERR_OK);
    // A sound track the engine cannot decode: one decoder, configure answers 7.
    ASSERT_EQ(c.Open(audio16), QM_ERR_OK);
    c.ConfigureAll();
    // Both streams must answer, including the one that has no decoder; a missing answer would
    // leave a caller waiting.
    ASSERT_EQ(c.configured.size(), 2u);
    EXPECT_EQ(c.configured[0].result, QM_ERR_OK);
    EXPECT_EQ(c.configured[1].result, QM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(c.Close(), QM_ERR_OK);
    for (const auto& p : {notQvr, unfinishedPath, audio16}) std::filesystem::remove(p);
}

TEST_F(EngineTest, RepairedRecordingPlaysTheFramesBeforeTheCut)
{
    qvrfix::Options o;
    o.finished = false;
    const qvrfix::Layout l = qvrfix::MakeRecording(o);
    // Records 0 to 149 stay whole and record 150 loses its tail, so a repair has to notice the
    // partial record and leave it out.
    const size_t cut = l.recordOffsets[150] + 40;  // inside a record
    const std::string path = TempPath("cut.qvr");
    qvrfix::WriteFile(path, qvrfix::Bytes(l.file.begin(), l.file.begin() + long(cut)));
    Ack a;
    // The repair works on the file in place, so the same path is opened afterwards. It runs in the
    // background and reports its result by acknowledgement.
    ASSERT_EQ(c.Do(QVRMME_RecoverQVROpen(c.engine, path.c_str()), QM_CMD_ACK_RECOVERQVR_END, &a), QM_ERR_OK);
    EXPECT_EQ(QVRMME_RecoverQVRClose(c.engine), QM_ERR_OK);
    size_t videoRecords = 0;
    // Counts the video records among the 150 whole ones, using the uncut copy in memory. The
    // 16-bit field at byte 6 of a record holds the stream number, and 1 is the video; each match
    // adds one.
    for (size_t i = 0; i < 150; ++i) videoRecords += GetUINT16(&l.file[l.recordOffsets[i] + 6]) == 1;
    ASSERT_EQ(c.Open(path), QM_ERR_OK);
    c.ConfigureAll(QM_SYNC_NONE);
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    ASSERT_EQ(WaitEnds().size(), 2u);
    std::vector<std::string> shown;
    for (const auto& f : c.Frames()) shown.push_back(f.md5);
    const auto& ref = Recording().md5;
    // Each video record carries one picture, so the repaired file must show exactly that many from
    // the front of the reference list.
    EXPECT_EQ(shown, std::vector<std::string>(ref.begin(), ref.begin() + long(videoRecords)));
    EXPECT_EQ(c.Close(), QM_ERR_OK);
    std::filesystem::remove(path);
}

// A white frame and a 1 kHz burst both start at 2.000 s; at 1x they must
// reach the display and the sound device within one frame plus one sound
// block (64 ms) of each other.
struct SyncProbe {
    // Guards the two fields below, which Tap writes on the thread that delivers the sound.
    std::mutex m;
    std::chrono::steady_clock::time_point burst{};
    bool heard = false;
    // A static function, as the tap takes a plain function pointer; the probe itself travels in
    // the user argument.
    static void Tap(const PL_SOUND*, const uint8_t* block, uint32_t length, void* user)
    {
        auto* self = static_cast<SyncProbe*>(user);
        int peak = 0;
        // Joins two bytes, low one first, into a signed sample: 0x40 0x9C is 0x9C40, which as 16
        // bits is -25536, a peak of 25536. Widening to int before abs keeps -32768 from
        // overflowing, and the loop bound skips an odd last byte and an empty block.
        for (uint32_t i = 0; i + 1 < length; i += 2) peak = std::max(peak, std::abs(int(int16_t(block[i] | block[i + 1] << 8))));
        std::lock_guard<std::mutex> lock(self->m);
        // The burst has an amplitude of 0.8 of full scale, about 26000, so 8000 lies well above
        // coding noise in the silence and well below the tone. Only the first loud block sets the
        // time; later ones would move it away from the start.
        if (peak > 8000 && !self->heard) {
            self->heard = true;
            self->burst = std::chrono::steady_clock::now();
        }
    }
};

TEST_F(EngineTest, FlashAndBeepStayInSync)
{
    const std::string dir = TempPath("sync");
    std::filesystem::create_directories(dir);
    const std::string ff = std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -y ";
    const std::string video = dir + "/flash.h264", audio = dir + "/beep.g726";
    // Only frame 60 is painted white, and 60 / 30 puts it at 2.000 s. With a key frame every 30
    // frames it is a key frame too, so it does not depend on the black ones before it.
    ASSERT_EQ(std::system((ff + "-f lavfi -i color=black:size=320x240:rate=30:duration=4 -vf "
                           "\"drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(n,60)'\" "
                           "-c:v libx264 -profile:v baseline -preset ultrafast -pix_fmt yuv420p "
                           "-x264-params keyint=30:min-keyint=30:scenecut=0:bframes=0 -f h264 " + video).c_str()),
              0);
    // Silence except from 2 to 2.2 s. The inner quotes keep the commas of the expression from
    // being read as separators between filters.
    ASSERT_EQ(std::system((ff + "-f lavfi -i \"aevalsrc='if(between(t,2,2.2),0.8*sin(2*PI*1000*t),0)':s=8000:d=4\" "
                           "-c:a g726 -b:a 32k -ar 8000 -ac 1 -f g726 " + audio).c_str()),
              0);
    const qvrfix::H264Stream h = qvrfix::SplitAnnexB(qvrfix::ReadFile(video));
    qvrfix::Options o;
    // Must match the size given to ffmpeg above.
    o.width = 320;
    o.height = 240;
    const std::string path = dir + "/sync.qvr";
    qvrfix::WriteFile(path, qvrfix::Build(h, qvrfix::Interleave(h, qvrfix::ReadFile(audio), true), o).file);

    SyncProbe probe;
    // Set before the open, so that no sound block can pass unheard.
    PL_SoundSetTap(SyncProbe::Tap, &probe);
    ASSERT_EQ(c.Open(path), QM_ERR_OK);
    c.ConfigureAll();
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    ASSERT_EQ(WaitEnds().size(), 2u);
    // The tap holds a pointer to the local probe, so it is taken off before the results are read
    // and the probe goes out of scope.
    PL_SoundSetTap(nullptr, nullptr);
    const auto frames = c.Frames();
    // Only one frame is bright, so the first with a mean above 200 is the flash.
    auto white = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.mean > 200; });
    ASSERT_NE(white, frames.end());
    EXPECT_EQ(white->time, kStart + 2000);
    ASSERT_TRUE(probe.heard);
    // Either of the two may come first. The later is reduced by the earlier, so the gap is never
    // negative and one bound covers both directions.
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
        white->shownAt > probe.burst ? white->shownAt - probe.burst : probe.burst - white->shownAt);
    EXPECT_LE(gap.count(), 33 + 64);
    EXPECT_EQ(c.Close(), QM_ERR_OK);
    std::filesystem::remove_all(dir);
}

// Cut or damaged recordings never crash the engine: the open fails with
// the reader's code, or what is intact plays to its end.
TEST_F(EngineTest, DamagedRecordingsOpenOrFailCleanly)
{
    const qvrfix::Layout l = qvrfix::MakeRecording();
    // A fixed seed gives the same damaged files in every run, so a failure can be repeated.
    std::mt19937 rng(99);
    std::vector<qvrfix::Bytes> files;
    for (int i = 0; i < 4; ++i) {
        qvrfix::Bytes b = l.file;
        const size_t from = l.recordOffsets[10] + rng() % (l.indxOffset - l.recordOffsets[10]);
        // 200 changes fall on 64 neighbouring bytes, each hit three or four times with new random
        // values. The first ten records stay intact, so a reader gets well into the data before it
        // meets the damage.
        for (int k = 0; k < 200; ++k) b[from + k % 64] ^= uint8_t(rng());  // garbage inside DATA
        files.push_back(b);
    }
    qvrfix::Bytes huge = l.file;
    // A record begins with its 32-bit size. This value is close to the signed 32-bit limit, so
    // adding it to an offset in 32 bits could overflow and look like a valid position.
    SetUINT32(&huge[l.recordOffsets[20]], 0x7FFFFFF0u);  // a record size far past the end
    files.push_back(huge);
    qvrfix::Bytes tiny = l.file;
    // A reader that trusted so small a size would step to a place inside the same record's header.
    SetUINT32(&tiny[l.recordOffsets[5]], 4);  // a record smaller than its header
    files.push_back(tiny);
    const std::string path = TempPath("damaged.qvr");
    for (const auto& b : files) {
        qvrfix::WriteFile(path, b);
        const uint32_t rc = c.Open(path);
        if (rc == QM_ERR_OK) {
            c.ConfigureAll(QM_SYNC_NONE);
            ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
            // Damage met during the play must still lead to an end for both streams; how many
            // pictures appear is left open.
            EXPECT_EQ(WaitEnds().size(), 2u);
        } else {
            EXPECT_EQ(rc, QM_ERR_INVALID_DATA);
        }
        EXPECT_EQ(c.Close(), QM_ERR_OK);
    }
    std::filesystem::remove(path);
}

// The headless player shows the same pictures as ffmpeg's own decoder.
TEST(QvrPlay, FreeRunFramesEqualFfmpeg)
{
    int status = 0;
    // Error output is thrown away so that it cannot mix with the hash lines that are parsed.
    const std::string out = RunCommand(std::string(BIN_DIR) + "/qvrplay " + Recording().path + " --free-run --framemd5 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(FramemdHashes(out), Recording().md5);
    // The free run must show all frames, so the summary line has to report no drops.
    EXPECT_NE(out.find("frames=120 late_drops=0"), std::string::npos) << out;

    qvrfix::Options unfinished;
    unfinished.finished = false;
    const std::string path = TempPath("qvrplay_unfinished.qvr");
    qvrfix::WriteFile(path, qvrfix::MakeRecording(unfinished).file);
    // Here the error output is merged in, since the name of the error code is what is looked for.
    const std::string err = RunCommand(std::string(BIN_DIR) + "/qvrplay " + path + " 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("QM_ERR_INVALID_DATA"), std::string::npos) << err;
    std::filesystem::remove(path);
}

// A track that no decoder takes (an unknown codec tag, G.726 at 16 kbit/s)
// is never fed: the video beside it plays to its end, with ffmpeg's
// pictures, and seeks and the close are answered.
TEST(QvrPlay, UnplayedAudioTrackLeavesTheVideoPlaying)
{
    // One codec tag that is unknown, and one known tag at a bit rate the decoder does not take:
    // two different ways to end up without a decoder.
    struct Case {
        const char* codec;
        uint32_t bitrate;
    } cases[] = {{"QZ99", 32768}, {"G726", 16384}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.codec + std::string(" ") + std::to_string(k.bitrate));
        qvrfix::Options o;
        o.audioCodec = k.codec;
        o.audioBitrate = k.bitrate;
        const std::string path = TempPath("unplayed_audio.qvr");
        qvrfix::WriteFile(path, qvrfix::MakeRecording(o).file);
        int status = 0;
        const std::string out = RunCommand(std::string(BIN_DIR) + "/qvrplay " + path + " --free-run --framemd5 2>/dev/null", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(FramemdHashes(out), Recording().md5);

        // The same file again through the interface, as the player program shows neither the
        // configure answers nor a seek.
        Client c;
        ASSERT_EQ(c.Open(path), QM_ERR_OK);
        c.ConfigureAll(QM_SYNC_NONE);
        ASSERT_EQ(c.configured.size(), 2u);
        EXPECT_EQ(c.configured[1].result, QM_ERR_NOT_SUPPORTED);  // the audio stream
        ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
        Ack a;
        ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, kStart + 2000), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
        EXPECT_EQ(a.value, kStart + 2000);
        // A single wait and not WaitEnds: the first end to arrive must be the video's, as the
        // audio has no decoder to play it to an end.
        ASSERT_TRUE(c.Wait(QM_CMD_ACK_URLPLAYEND, &a));
        EXPECT_EQ(a.streamId, c.videoId);
        EXPECT_EQ(c.Close(), QM_ERR_OK);
        std::filesystem::remove(path);
    }
}

// A caller may pass its buffer's size rather than the text's: the engine
// keeps (and later copies) only the text it took.
TEST(EngineInterface, URLLengthLargerThanItsTextIsCutToTheText)
{
    Client c;
    const std::string& path = Recording().path;
    // The buffer is exactly as long as the text and its null, so reading all 260 claimed bytes
    // would run past the allocation, which a memory checker reports.
    std::unique_ptr<char[]> text(new char[path.size() + 1]);
    std::memcpy(text.get(), path.c_str(), path.size() + 1);
    ASSERT_EQ(c.Do(QVRMME_URLOpen(c.engine, 1, text.get(), 260, &c.handle, "Halvion"), QM_CMD_ACK_URLOPEN),
              QM_ERR_OK);
    QVRMME_URL_INFO info{};
    info.handle = c.handle;
    ASSERT_EQ(QVRMME_GetURLInfo(c.engine, &info), QM_ERR_OK);
    // The length given back counts the text and its null, not the 260 that were passed in.
    EXPECT_EQ(info.urlLen, path.size() + 1);
    EXPECT_EQ(std::string(info.pURL), path);
    // The text is held by the info structure until this call, so it is compared before.
    QVRMME_FreeURLInfo(&info);
    EXPECT_EQ(c.Close(), QM_ERR_OK);
}

// Linux lists one directory entry per live thread of the process here, so this counts the engine's
// threads without its help.
size_t ThreadCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Deleting the engine while a recording plays and a worker runs ends every
// thread the engine started; the worker is stopped and acknowledges once.
TEST(EngineInterface, DeleteWithAURLOpenAndAWorkerRunningLeavesNoThread)
{
    {
        // Threads a runtime starts once per process (a sanitizer's own) are
        // there before the count is taken.
        Client warm;
        ASSERT_EQ(warm.Open(Recording().path), QM_ERR_OK);
        EXPECT_EQ(warm.Close(), QM_ERR_OK);
    }
    const size_t before = ThreadCount();
    // Declared outside the inner block because the worker's function refers to sawStop from its
    // own thread and may do so until the engine is gone.
    std::atomic<int> workerAcks{0};
    std::atomic<bool> sawStop{false};
    {
        Client c;
        ASSERT_EQ(c.Open(Recording().path), QM_ERR_OK);
        c.ConfigureAll();
        ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
        // The worker spins until it is told to stop, so it is certain to be running when the
        // engine is deleted.
        ASSERT_EQ(IL_WorkerOpen(c.engine, IL_WORKER_EXPORT, QM_CMD_ACK_EXPORT_END,
                                [&](const std::atomic<bool>& stop) {
                                    while (!stop) std::this_thread::yield();
                                    sawStop = true;
                                    return uint32_t{QM_ERR_OK};
                                }),
                  QM_ERR_OK);
        // A second worker of the same kind is refused while the first runs. Had it been accepted,
        // its acknowledgement would also raise the count checked below to 2.
        EXPECT_EQ(IL_WorkerOpen(c.engine, IL_WORKER_EXPORT, QM_CMD_ACK_EXPORT_END,
                                [](const std::atomic<bool>&) { return uint32_t{QM_ERR_OK}; }),
                  QM_ERR_INVALID_STATE);
        EXPECT_GT(ThreadCount(), before);
        // Deletes with the play and the worker both active, without a stop or close first.
        QVRMME_Delete(c.engine);
        // Drained after the delete, so that an acknowledgement sent while the engine was shutting
        // down is counted too.
        workerAcks = static_cast<int>(c.DrainCounts()[QM_CMD_ACK_EXPORT_END]);
        // The client is about to go out of scope and must not be left holding a deleted engine.
        c.engine = nullptr;
    }
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(workerAcks, 1);
    // An equal count right after the delete means that it waited for its threads to end and did
    // not just signal them.
    EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
