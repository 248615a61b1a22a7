// qvrplay as a user runs it: against peers that misbehave (cameras and RTSP
// servers that send what is no message, trickle, fall silent, break off or
// never answer) it ends with the engine's result as its exit status and one
// line that says why, the engine's close and delete returning; SIGINT and
// SIGTERM end a play with its recording finished, the pictures shown so
// far having reached the pipe line by line; a recording it cannot start is
// refused at once; a recording with a track it cannot read plays the
// rest, or is refused at open, and every play reaches an end the engine
// reports.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "QVRMME_Types.h"
#include "engine_client.h"
#include "h264_clip.h"
#include "mp4_recording_fixture.h"
#include "qvr_fixture.h"
#include "rtsp_peer.h"

namespace {

using rtsp_test::CameraMessage;
using rtsp_test::Reply;
using rtsp_test::Response;

// DESCRIBE, SETUP and PLAY answered, then afterPlay in the same write as
// the PLAY answer.
std::vector<Reply> RtspSession(const std::string& afterPlay)
{
    const std::string sdp = "v=0\r\ns=Peer\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                            "a=control:trackID=1\r\n";
    return {Reply{{Response(1, 200, "", sdp)}}, Reply{{Response(2, 200, "Session: 5\r\n")}},
            Reply{{Response(3, 200, "Session: 5\r\n") + afterPlay}}};
}

// Interleaved RTP of a few pictures (each in one packet or FU-A fragments).
std::string SomePictures()
{
    const h264_clip::Clip clip = h264_clip::MakeClip(160, 120, 6, 5);  // fewer than the 10 asked for
    std::string out;
    auto add = [&out](uint16_t seq, uint32_t time, const std::string& payload, bool marker) {
        const std::string rtp = std::string{char(0x80), char((marker ? 0x80 : 0) | 96), char(seq >> 8), char(seq),
                                            char(time >> 24), char(time >> 16), char(time >> 8), char(time),
                                            0, 0, 0, 1} + payload;
        out += std::string{'$', 0, char(rtp.size() >> 8), char(rtp.size())} + rtp;
    };
    uint16_t seq = 0;
    for (size_t i = 0; i < clip.slices.size(); ++i) {
        const uint32_t time = uint32_t(i * 3600);
        if (i % 5 == 0) {
            add(seq++, time, std::string(clip.sps.begin(), clip.sps.end()), false);
            add(seq++, time, std::string(clip.pps.begin(), clip.pps.end()), false);
        }
        const std::string slice(clip.slices[i].begin(), clip.slices[i].end());
        for (size_t at = 1; at < slice.size(); at += 1200) {
            const size_t n = std::min<size_t>(1200, slice.size() - at);
            const bool first = at == 1, last = at + n == slice.size();
            const char indicator = char((slice[0] & 0xE0) | 28);
            const char header = char((first ? 0x80 : 0) | (last ? 0x40 : 0) | (slice[0] & 0x1F));
            add(seq++, time, std::string{indicator, header} + slice.substr(at, n), last);
        }
    }
    return out;
}

// The lines qvrplay itself wrote to stderr (the decoders may add their
// own), one to a line.
std::string Told(const std::string& err)
{
    std::istringstream lines(err);
    std::string line, told;
    while (std::getline(lines, line))
        if (line.rfind("qvrplay: ", 0) == 0) told += (told.empty() ? "" : "\n") + line;
    return told;
}

struct PeerCase {
    const char* name;
    const char* scheme;           // "ipca" or "rtsp"
    std::vector<Reply> replies;   // empty: the half-open peer
    bool closeAtEnd;
    uint32_t result;              // the exit status and the error qvrplay names
};

struct PlayerRun {
    int status = -1;
    std::string err;
    double seconds = 0;
};

PlayerRun PlayAgainst(const std::string& url, bool frames)
{
    const auto start = std::chrono::steady_clock::now();
    PlayerRun run;
    int status = 0;
    // The guard only stops a hang; the ends measured lie far below it.
    run.err = engine_test::RunCommand("timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + url +
                                          (frames ? " --frames 10" : "") + " 2>&1 >/dev/null",
                                      &status);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

TEST(MisbehavingPeers, QvrplayEndsWithOneLineAndTheEnginesResult)
{
    std::string disc = CameraMessage("DISC", 0, std::string("\xC0\xA8\x01\x07", 4));
    std::string shortHeader = CameraMessage("RESP", 200, "");
    shortHeader[3] = 5;  // a length below the header's own 12 bytes
    std::string huge = CameraMessage("RESP", 200, std::string(2000, 'x'));
    huge[1] = char(0x09);  // some 590,000 bytes: more than a message may hold
    const std::string describe = Response(1, 200, "", "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n");
    std::vector<std::string> trickle;
    for (char c : describe) trickle.emplace_back(1, c);
    const std::string pictures = SomePictures();
    ASSERT_FALSE(pictures.empty());
    std::vector<PeerCase> cases = {
        {"camera answers with HTTP text", "ipca",
         {Reply{{"HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html>no</html>\r\n"}}}, false,
         QM_ERR_INVALID_DATA},
        {"camera header length below 12", "ipca", {Reply{{shortHeader}}}, false, QM_ERR_INVALID_DATA},
        {"camera message over 512,000 bytes", "ipca", {Reply{{huge}}}, false, QM_ERR_INVALID_DATA},
        {"camera disconnects before its response", "ipca", {Reply{{disc}}}, false, QM_ERR_NEW_CONNECTION},
        {"rtsp response trickles a byte every 2 s", "rtsp", {Reply{trickle, true, {}, 2000}}, false,
         QM_ERR_CONNECTION_CLOSED},
        {"rtsp server falls silent after PLAY", "rtsp", RtspSession(""), false,
         QM_ERR_TIMEOUT},
        {"rtsp bytes that are neither packets nor messages", "rtsp", RtspSession("HTTP/1.1 200 OK\r\n\r\n"),
         false, QM_ERR_INVALID_DATA},
        {"rtsp server killed mid-stream", "rtsp", RtspSession(pictures), true,
         QM_ERR_CONNECTION_CLOSED},
        {"rtsp server accepts and never answers", "rtsp", {}, false, QM_ERR_CONNECTION_CLOSED},
    };
    struct Result {
        PlayerRun withFrames, withoutFrames;
    };
    std::vector<Result> results(cases.size());
    std::vector<std::thread> runs;
    // Each case has its own peers and runs beside the others.
    for (size_t i = 0; i < cases.size(); ++i) {
        runs.emplace_back([&, i] {
            const PeerCase& c = cases[i];
            for (bool frames : {true, false}) {
                std::unique_ptr<rtsp_test::ScriptedServer> scripted;
                std::unique_ptr<rtsp_test::HalfOpenPeer> halfOpen;
                uint16_t port = 0;
                if (c.replies.empty()) {
                    halfOpen = std::make_unique<rtsp_test::HalfOpenPeer>();
                    port = halfOpen->port;
                } else {
                    scripted = std::make_unique<rtsp_test::ScriptedServer>(c.replies, c.closeAtEnd);
                    port = scripted->port;
                }
                const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port) + "/live";
                (frames ? results[i].withFrames : results[i].withoutFrames) = PlayAgainst(url, frames);
            }
        });
    }
    for (std::thread& t : runs) t.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        for (bool frames : {true, false}) {
            const PlayerRun& r = frames ? results[i].withFrames : results[i].withoutFrames;
            SCOPED_TRACE(std::string(cases[i].name) + (frames ? ", --frames 10" : ", to the end"));
            std::cout << cases[i].name << (frames ? " (--frames 10): " : " (to the end): ") << r.seconds
                      << " s, exit " << r.status << "\n";
            EXPECT_EQ(r.status, int(cases[i].result)) << r.err;
            const std::string told = Told(r.err);
            EXPECT_EQ(told.find('\n'), std::string::npos) << r.err;
            EXPECT_NE(told.find("(" + std::to_string(cases[i].result) + ")"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        }
    }
}

// ---- signals and recordings ------------------------------------------------------------

std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("qvrplay_test_" + std::to_string(getpid()) + "_" + name)).string();
}

// qvrplay with its standard output on a pipe read as it comes and its
// standard error in a file.
class Spawned {
public:
    Spawned(const std::vector<std::string>& args, const std::string& errPath)
    {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            std::vector<char*> argv;
            const std::string program = std::string(BIN_DIR) + "/qvrplay";
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~Spawned()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // The next line of the standard output; false at its end or when none
    // came within seconds.
    bool ReadLine(std::string* line, int seconds = 60)
    {
        for (;;) {
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                *line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return true;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, seconds * 1000) != 1) return false;
            char bytes[4096];
            const ssize_t n = read(out_, bytes, sizeof bytes);
            if (n <= 0) return false;
            buffer_.append(bytes, size_t(n));
        }
    }
    void Signal(int number) { kill(pid_, number); }
    // The rest of the standard output and the exit status once it ended.
    int Finish(std::vector<std::string>* rest)
    {
        std::string line;
        while (ReadLine(&line)) rest->push_back(line);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A 10-s recording with a key frame every third of a second: what was
// recorded before the signal holds pictures, and the signal comes long
// before the end.
TEST(QvrplaySignals, EndThePlayWithTheRecordingFinished)
{
    const std::string source = TempPath("source.mp4");
    int made = 0;
    engine_test::RunCommand(std::string(FFMPEG_EXECUTABLE) +
                                " -v error -y -f lavfi -i testsrc=size=320x240:rate=30:duration=10 -f lavfi -i "
                                "sine=frequency=440:sample_rate=8000:duration=10 -c:v libx264 -profile:v baseline "
                                "-preset ultrafast -g 10 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 16k -ac 1 " + source,
                            &made);
    ASSERT_EQ(made, 0);
    for (int number : {SIGINT, SIGTERM}) {
        const std::string name = number == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        const std::string recording = TempPath(name + ".mp4"), err = TempPath(name + ".err");
        Spawned player({source, "--framemd5", "--record", recording}, err);
        // Lines reach the pipe while the play goes on.
        std::string line;
        int pictures = 0;
        while (pictures < 20 && player.ReadLine(&line)) pictures += line.rfind("0,", 0) == 0;
        ASSERT_EQ(pictures, 20) << ReadText(err);
        player.Signal(number);
        std::vector<std::string> rest;
        EXPECT_EQ(player.Finish(&rest), 128 + number) << ReadText(err);
        EXPECT_NE(std::find_if(rest.begin(), rest.end(),
                               [](const std::string& l) { return l.rfind("record start=0 end=0 QM_ERR_OK", 0) == 0; }),
                  rest.end());
        EXPECT_EQ(Told(ReadText(err)), "qvrplay: play ended by " + name);
        int status = 0;
        const std::string frames = engine_test::RunCommand(std::string(FFPROBE_EXECUTABLE) +
                                                               " -v error -select_streams v -count_frames -show_entries "
                                                               "stream=nb_read_frames -of csv=p=0 " + recording,
                                                           &status);
        EXPECT_EQ(status, 0);
        EXPECT_GT(std::atoi(frames.c_str()), 0) << frames;
        std::filesystem::remove(recording);
        std::filesystem::remove(err);
    }
    std::filesystem::remove(source);
}

TEST(QvrplayRecord, ARecordingThatCannotStartIsRefusedAtOnce)
{
    const std::string soundOnly = TempPath("sound_only.mp4");
    int status = 0;
    engine_test::RunCommand(std::string(FFMPEG_EXECUTABLE) + " -v error -y -i " + TEST_DATA_DIR +
                                "/tone_8k.aac -c copy " + soundOnly,
                            &status);
    ASSERT_EQ(status, 0);
    const struct {
        const char* name;
        std::string arguments;
        int exit;
        std::string why;
    } cases[] = {
        {"sound only", soundOnly + " --record " + TempPath("a.mp4"), QM_ERR_NOT_SUPPORTED,
         "QM_ERR_NOT_SUPPORTED (7): no video stream whose pictures time the recording"},
        {"start after the last picture", std::string(TEST_DATA_DIR) + "/av_moov_end.mp4 --free-run --record " +
                                             TempPath("b.mp4") + " --record-from 99999",
         QM_ERR_NO_MORE, "QM_ERR_NO_MORE (15): the pictures ended before 99999 ms"},
    };
    for (const auto& c : cases) {
        const std::string err = engine_test::RunCommand(
            "timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + c.arguments + " 2>&1 >/dev/null", &status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.exit) << c.name << ": " << err;
        EXPECT_EQ(Told(err), "qvrplay: record failed: " + c.why) << c.name;
    }
    std::filesystem::remove(soundOnly);
}

// On good files qvrplay writes nothing to standard error: neither the
// decoders, the codec library nor the AVI writer speak there. What they
// have to say goes to the engine's log when one is asked for; so do the
// codec library's complaints about a damaged picture.
TEST(QvrplayQuiet, StandardErrorStaysEmptyAndTheLogHoldsTheDiagnostics)
{
    const std::string qvr = TempPath("good.qvr"), mpeg4 = TempPath("mpeg4.mp4"), bframes = TempPath("bframes.mp4");
    const std::string damaged = TempPath("damaged.qvr"), exported = TempPath("good.avi"), log = TempPath("engine.log");
    qvrfix::Options keepSei;
    keepSei.keepSei = true;
    const qvrfix::Layout recording = qvrfix::MakeRecording(keepSei);
    ASSERT_TRUE(qvrfix::WriteFile(qvr, recording.file));
    // The slice data of a picture in the second group scrambled behind its header.
    qvrfix::Bytes scrambled = recording.file;
    const uint64_t record = recording.recordOffsets[60];
    ASSERT_EQ(GetUINT16(&scrambled[record + 6]), 1u);
    for (uint64_t at = record + 12 + 20; at < record + GetUINT32(&scrambled[record]); ++at) scrambled[at] ^= 0x5A;
    ASSERT_TRUE(qvrfix::WriteFile(damaged, scrambled));
    int status = 0;
    const std::string made = engine_test::RunCommand(
        std::string(FFMPEG_EXECUTABLE) + " -v error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=2" +
            " -f lavfi -i sine=sample_rate=8000:duration=2 -ac 1 -c:a aac -c:v mpeg4 " + mpeg4 + " && " +
            FFMPEG_EXECUTABLE + " -v error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=2" +
            " -c:v libx264 -profile:v high -bf 2 " + bframes + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << made;
    const std::string data = TEST_DATA_DIR;
    const struct {
        std::string arguments;
        std::string logged;  // a line the engine's log holds
    } cases[] = {
        {qvr + " --export " + exported, "[movi] offset:"},
        {qvr, "Profile:Baseline, Level:"},
        {exported + " --free-run", "Profile:Baseline, Level:"},
        {data + "/av_moov_end.mp4", "Profile:Baseline, Level:"},
        {data + "/ff_h264_aac.avi --free-run", "Profile:Baseline, Level:"},
        {data + "/size_change.mp4 --free-run", "Profile:Baseline, Level:"},
        {mpeg4 + " --free-run", ""},
        {bframes + " --free-run", "Profile:High 100, Level:"},
        {damaged + " --free-run", "[h264 @ "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string err = engine_test::RunCommand(
            "timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + c.arguments + " --log " + log + " 2>&1 >/dev/null",
            &status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
        EXPECT_EQ(err, "");
        std::ifstream in(log, std::ios::binary);
        const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    for (const std::string& path : {qvr, mpeg4, bframes, damaged, exported, log}) std::filesystem::remove(path);
}

// ---- recordings with a damaged track ----

// Where the fixture recording's video TRAK starts (its size field).
size_t VideoTrakAt(const qvrfix::Bytes& f)
{
    const size_t end = 4 + GetUINT32(&f[4]);
    for (size_t at = 12; at + 14 <= end;) {
        if (std::memcmp(&f[at + 4], "TRAK", 4) == 0 && std::memcmp(&f[at + 10], "VIDE", 4) == 0) return at;
        at += GetUINT32(&f[at]);
    }
    return 0;
}

void DamageVideoTrakTag(qvrfix::Bytes& f)
{
    std::memcpy(&f[VideoTrakAt(f) + 4], "TRAX", 4);
}

// Mutations of the fixture recording (4 s, 120 pictures, G.726 sound):
// each play ends by the engine, never by qvrplay's 30-s watchdog, either
// with the rest of the recording played or refused at open with one line.
TEST(DamagedTracks, EveryPlayEndsWithTheRestPlayedOrARefusalAtOpen)
{
    using qvrfix::Bytes;
    const qvrfix::Options withSound{};
    qvrfix::Options videoOnly;
    videoOnly.withAudio = false;
    qvrfix::Options lowRateSound;
    lowRateSound.audioBitrate = 16384;  // G.726 at 16 kbit/s, which no decoder takes
    const struct {
        const char* name;
        const qvrfix::Options& options;
        void (*damage)(Bytes&);
        int exit;
        const char* frames;  // the play's summary line; null for a refusal
        const char* told;    // the one line qvrplay writes, "" for none
    } cases[] = {
        {"video TRAK tag damaged: the sound plays", withSound, DamageVideoTrakTag, 0, "frames=0 ", ""},
        {"first configuration record 0xFFFF bytes: the sound plays, and qvrplay says why no picture comes",
         withSound, [](Bytes& f) { SetUINT16(&f[VideoTrakAt(f) + 8 + 6 + 14], 0xFFFF); }, 0, "frames=0 ",
         "qvrplay: video stream 1 cannot be decoded"},
        {"video codec unknown: the sound plays", withSound,
         [](Bytes& f) { std::memcpy(&f[VideoTrakAt(f) + 8 + 6], "H265", 4); }, 0, "frames=0 ",
         "qvrplay: video stream 1 cannot be decoded"},
        {"every picture undecodable: the sound plays, the pictures end", withSound,
         [](Bytes& f) {
             const size_t data = 4 + GetUINT32(&f[4]);
             const size_t end = data + GetUINT32(&f[data]);
             for (size_t at = data + 8; at + 12 <= end; at += GetUINT32(&f[at]))
                 if (GetUINT16(&f[at + 6]) == 1)
                     std::fill(f.begin() + long(at + 13), f.begin() + long(at + GetUINT32(&f[at])), uint8_t(0x5A));
         },
         0, "frames=", ""},
        {"video-only recording, video TRAK tag damaged: refused", videoOnly, DamageVideoTrakTag, QM_ERR_INVALID_DATA,
         nullptr, "qvrplay: open failed: QM_ERR_INVALID_DATA (4)"},
        {"video TRAK damaged, sound no decoder takes: refused", lowRateSound, DamageVideoTrakTag,
         QM_ERR_NOT_SUPPORTED, nullptr, "qvrplay: open failed: QM_ERR_NOT_SUPPORTED (7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = qvrfix::MakeRecording(c.options).file;
        c.damage(f);
        const std::string path = TempPath("damaged.qvr");
        ASSERT_TRUE(qvrfix::WriteFile(path, f));
        int status = 0;
        const std::string out = engine_test::RunCommand(
            "timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + path + " --free-run 2>" + path + ".err", &status);
        const qvrfix::Bytes err = qvrfix::ReadFile(path + ".err");
        const std::string told = Told(std::string(err.begin(), err.end()));
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.exit) << out << told;
        EXPECT_EQ(told, c.told);
        if (c.frames) {
            EXPECT_NE(out.find(c.frames), std::string::npos) << out;
        }
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".err");
    }
}

// A sound record whose decoded size exceeds the whole decoded-sound buffer
// (a damaged record) is left out; the play goes on to its end.
TEST(DamagedTracks, AnOversizedSoundRecordIsLeftOut)
{
    const qvrfix::H264Stream h = qvrfix::SplitAnnexB(qvrfix::ReadFile(qvrfix::DataDir() + "/h264_640x480.h264"));
    std::vector<qvrfix::Record> records =
        qvrfix::Interleave(h, qvrfix::ReadFile(qvrfix::DataDir() + "/tone_8k.g726"), true);
    for (auto& r : records)
        if (r.streamId == 2 && r.time == 1024) r.payload.assign(8000, 0x33);
    const std::string path = TempPath("big_sound.qvr");
    ASSERT_TRUE(qvrfix::WriteFile(path, qvrfix::Build(h, records, {}).file));
    int status = 0;
    const std::string out = engine_test::RunCommand(
        "timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + path + " --free-run 2>/dev/null", &status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
    EXPECT_NE(out.find("frames=" + std::to_string(h.units.size()) + " "), std::string::npos) << out;
    std::filesystem::remove(path);
}

// A paced play by qvrplay: its exit, its summary line, the pictures shown
// (as their places among `pictures`, the pictures of a free run) and the
// times qvrplay gave them (ms from the first).
struct PacedRun {
    int status = -1;
    std::string told;
    unsigned long long frames = 0, lateDrops = 0, ms = 0;
    std::vector<long> shown;
    std::vector<unsigned long long> times;
};

PacedRun PlayPaced(const std::string& path, const std::string& options, const std::vector<std::string>& pictures)
{
    PacedRun run;
    int status = 0;
    const std::string out = engine_test::RunCommand(
        "timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + path + " --framemd5" + options + " 2>" + path + ".err",
        &status);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const qvrfix::Bytes err = qvrfix::ReadFile(path + ".err");
    run.told = Told(std::string(err.begin(), err.end()));
    std::filesystem::remove(path + ".err");
    const size_t summary = out.find("frames=");
    if (summary != std::string::npos)
        std::sscanf(out.c_str() + summary, "frames=%llu late_drops=%llu duration_ms=%llu", &run.frames,
                    &run.lateDrops, &run.ms);
    for (const std::string& md5 : engine_test::FramemdHashes(out))
        run.shown.push_back(long(std::find(pictures.begin(), pictures.end(), md5) - pictures.begin()));
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("0,", 0) == 0) run.times.push_back(std::strtoull(line.c_str() + 2, nullptr, 10));
    return run;
}

// The pictures of a free run of the file, in the order shown.
std::vector<std::string> FreeRunPictures(const std::string& path)
{
    int status = 0;
    return engine_test::FramemdHashes(engine_test::RunCommand(
        std::string(BIN_DIR) + "/qvrplay " + path + " --free-run --framemd5 2>/dev/null", &status));
}

// What every paced play of a file with untrustworthy times must show: it
// ended by itself, with every picture from `first` on shown in order or
// counted late, the last one among them.
void ExpectEveryPictureInOrder(const PacedRun& run, size_t first, size_t count)
{
    EXPECT_EQ(run.status, 0) << run.told;
    EXPECT_EQ(run.told, "");
    ASSERT_FALSE(run.shown.empty());
    for (size_t i = 1; i < run.shown.size(); ++i)
        EXPECT_GT(run.shown[i], run.shown[i - 1]) << "picture " << i << " of " << testing::PrintToString(run.shown);
    EXPECT_EQ(run.shown.back(), long(count) - 1);
    const long fromStart =
        long(std::count_if(run.shown.begin(), run.shown.end(), [&](long k) { return k >= long(first); }));
    EXPECT_GE(fromStart + long(run.lateDrops), long(count - first));
}

// Files that play as sound only (an MP4 without video, a QVR recording and
// an MP4 whose video track is damaged) at speeds other than 1, where sound
// is passed over rather than decoded: each play ends by itself at the pace
// of its sound, and qvrplay says why no picture comes where there was one.
TEST(SoundOnly, EveryPlayEndsByItselfAtAnySpeed)
{
    qvrfix::Bytes qvr = qvrfix::MakeRecording().file;
    SetUINT16(&qvr[VideoTrakAt(qvr) + 8 + 6 + 14], 0xFFFF);  // its first configuration record runs past it
    qvrfix::Bytes mp4 = qvrfix::ReadFile(qvrfix::DataDir() + "/av_moov_end.mp4");
    const uint8_t avcC[] = {'a', 'v', 'c', 'C'};
    const size_t sets = size_t(std::search(mp4.begin(), mp4.end(), std::begin(avcC), std::end(avcC)) - mp4.begin());
    ASSERT_LT(sets + 20, mp4.size());
    std::fill(mp4.begin() + long(sets + 12), mp4.begin() + long(sets + 20), uint8_t(0xFF));  // its parameter sets
    const struct {
        const char* name;
        qvrfix::Bytes file;
        const char* told;
    } files[] = {
        {"audio_only.mp4", qvrfix::ReadFile(qvrfix::DataDir() + "/audio_only.mp4"), ""},
        {"damaged_video.qvr", qvr, "qvrplay: video stream 1 cannot be decoded"},
        {"damaged_video.mp4", mp4, nullptr},
    };
    std::vector<std::future<void>> plays;
    std::vector<std::string> paths;
    for (const auto& f : files) {
        for (const char* speed : {"0.5", "2", "8"}) {
            const std::string path = TempPath(std::string(speed) + "_" + f.name);
            paths.push_back(path);
            ASSERT_TRUE(qvrfix::WriteFile(path, f.file));
            plays.push_back(std::async(std::launch::async, [&f, path, speed] {
                SCOPED_TRACE(std::string(f.name) + " at speed " + speed);
                const PacedRun run = PlayPaced(path, std::string(" --speed ") + speed, {});
                EXPECT_EQ(run.status, 0) << run.told;
                if (f.told) {
                    EXPECT_EQ(run.told, f.told);
                }
                EXPECT_EQ(run.frames, 0u);
                // 4 s of sound at the speed, not qvrplay's watchdog.
                EXPECT_LT(double(run.ms), 2 * 4000 / std::stod(speed) + 1000);
            }));
        }
    }
    for (auto& play : plays) play.get();
    for (const std::string& path : paths) std::filesystem::remove(path);
}

// Paced play (at twice the pace) of the fixture recording with one record
// time outside the recording (a damaged header; in the index too for the
// key frame of the last case): the pictures go on at the recording's pace
// in order, every one from where play (or the seek) starts to the last
// shown or counted late, and the play ends by itself, never by qvrplay's
// watchdog.
TEST(DamagedTime, PacedPlayShowsEveryPictureAndEnds)
{
    const qvrfix::Layout recording = qvrfix::MakeRecording();
    std::vector<size_t> video;  // record numbers of the pictures
    for (size_t k = 0; k < recording.recordOffsets.size(); ++k)
        if (GetUINT16(&recording.file[recording.recordOffsets[k] + 6]) == 1) video.push_back(k);
    ASSERT_EQ(video.size(), 120u);
    const uint32_t duration = GetUINT32(&recording.file[recording.duraOffset]);
    const std::string path = TempPath("bad_time.qvr");
    ASSERT_TRUE(qvrfix::WriteFile(path, recording.file));
    const std::vector<std::string> pictures = FreeRunPictures(path);
    ASSERT_EQ(pictures.size(), 120u);
    const uint64_t thirdKeyEntry = recording.indxOffset + 8 + 2 * 8;  // the key frame at 2 s
    const struct {
        const char* name;
        size_t picture;
        uint32_t time;
        bool indexToo;
        const char* seek;
        size_t firstPicture;  // from which every picture is shown or late (a seek shows from its target)
    } cases[] = {
        {"picture at the largest time", 61, 0xFFFFFFFF, false, "", 0},
        {"key frame past the end", 60, duration + 5000, false, "", 0},
        {"seek into the damaged picture's second", 61, 0xFFFFFFFF, false, " --seek 2500", 75},
        {"seek past the damaged key frame, its index entry damaged too", 60, 0xFFFFFFFF, true, " --seek 2500", 75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvrfix::Bytes file = recording.file;
        SetUINT32(&file[recording.recordOffsets[video[c.picture]] + 8], c.time);
        if (c.indexToo) SetUINT32(&file[thirdKeyEntry], c.time);
        ASSERT_TRUE(qvrfix::WriteFile(path, file));
        const PacedRun run = PlayPaced(path, std::string(" --speed 2") + c.seek, pictures);
        ExpectEveryPictureInOrder(run, c.firstPicture, 120);
        // At the recording's pace: the 4 s take about 2 s, not the 49 days
        // the damaged time names.
        EXPECT_LT(run.ms, 2 * duration);
    }
    std::filesystem::remove(path);
}

// Paced play at speed 1 of what a file's own times can do to a player: a
// recorder's clock set back or ahead by an hour mid-recording, record times
// that wrap past 2^32 ms, an MP4 sample that lasts an hour (or, read as a
// signed step, goes back one; or whose time counter wraps): every picture
// shown in order or counted late, positions within the pictures' span, at
// their pace, and the play ends by itself within twice the recording's
// length.
void ExpectPlayedAtThePictures(const std::string& path, const std::vector<std::string>& pictures, uint64_t span)
{
    const PacedRun run = PlayPaced(path, "", pictures);
    ExpectEveryPictureInOrder(run, 0, pictures.size());
    for (size_t i = 1; i < run.times.size(); ++i) EXPECT_GT(run.times[i], run.times[i - 1]) << "picture " << i;
    ASSERT_FALSE(run.times.empty());
    EXPECT_LE(run.times.back(), span + 100);
    EXPECT_LT(run.ms, 2 * span);
}

TEST(SteppedTimes, QvrRecordingsPlayAtThePaceOfTheirPictures)
{
    constexpr int64_t kHour = 3600000;
    const qvrfix::Layout recording = qvrfix::MakeRecording();  // 4 s, 120 pictures and G.726 sound
    const std::string path = TempPath("stepped.qvr");
    ASSERT_TRUE(qvrfix::WriteFile(path, recording.file));
    const std::vector<std::string> pictures = FreeRunPictures(path);
    ASSERT_EQ(pictures.size(), 120u);
    const struct {
        const char* name;
        int64_t step;         // added to every time from 2 s on (modulo 2^32)
        int64_t shiftAll;     // added to every time
        bool durationToo;     // DURA names the last record's time, as a writer takes it
    } cases[] = {
        {"clock set back an hour", -kHour, 0, true},
        {"clock set back an hour, the duration the real one", -kHour, 0, false},
        {"clock set ahead an hour", kHour, 0, true},
        {"times wrap past 2^32 ms at 2 s", 0, (int64_t(1) << 32) - 2000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvrfix::Bytes file = recording.file;
        auto retime = [&](uint8_t* field) {
            const int64_t time = GetUINT32(field);
            SetUINT32(field, uint32_t(time + c.shiftAll + (time >= 2000 ? c.step : 0)));
        };
        for (uint64_t at : recording.recordOffsets) retime(&file[at + 8]);
        for (uint64_t at = recording.indxOffset + 8; at < file.size(); at += 8) retime(&file[at]);
        if (c.durationToo) retime(&file[recording.duraOffset]);
        ASSERT_TRUE(qvrfix::WriteFile(path, file));
        ExpectPlayedAtThePictures(path, pictures, 119 * 1000 / 30);
    }
    std::filesystem::remove(path);
}

// The video sample's duration in the MP4's time-to-sample table that holds
// one sample alone (the fixture's hour), and where it lies.
size_t LonelySampleDelta(const qvrfix::Bytes& file)
{
    const uint8_t tag[] = {'s', 't', 't', 's'};
    const auto box = std::search(file.begin(), file.end(), std::begin(tag), std::end(tag));
    const size_t at = size_t(box - file.begin()) + 4;
    const uint32_t entries = GetUINT32(&file[at + 4]);
    for (uint32_t i = 0; i < entries; ++i)
        if (GetUINT32(&file[at + 8 + 8 * i]) == 1) return at + 8 + 8 * i + 4;
    return 0;
}

TEST(SteppedTimes, Mp4SampleDurationsPlayAtThePaceOfThePictures)
{
    // The fixture's 61st picture lasts an hour (its sound does not).
    const qvrfix::Bytes gap = qvrfix::ReadFile(qvrfix::DataDir() + "/gap_1h.mp4");
    const size_t delta = LonelySampleDelta(gap);
    ASSERT_NE(delta, 0u);
    constexpr uint32_t kHourUnits = 3600u * 15360;  // in the video's time scale
    const uint32_t hour = GetUINT32(&gap[delta]);
    const uint32_t frame = hour - kHourUnits;
    ASSERT_EQ(frame, 512u);  // 1/30 s
    const std::string path = TempPath("stepped.mp4");
    const struct {
        const char* name;
        uint32_t delta;
    } cases[] = {
        {"one picture lasts an hour", hour},
        {"one step back an hour, read as a signed step", frame - kHourUnits},
        {"the time counter wraps past 2^32", 0xFFFFFFFFu},
    };
    std::vector<std::string> pictures;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvrfix::Bytes file = gap;
        SetUINT32(&file[delta], c.delta);
        ASSERT_TRUE(qvrfix::WriteFile(path, file));
        if (pictures.empty()) pictures = FreeRunPictures(path);
        ASSERT_EQ(pictures.size(), 120u);
        ExpectPlayedAtThePictures(path, pictures, 119 * 1000 / 30);
    }
    std::filesystem::remove(path);
}

// The table box of that tag in the track whose handler is of that kind
// ("vide", "soun"); 0 when there is none. The fixtures' tracks each hold
// their handler before their sample tables.
size_t TrackBox(const qvrfix::Bytes& file, const char* handler, const char* tag)
{
    const auto kind = std::search(file.begin(), file.end(), handler, handler + 4);
    const auto box = std::search(kind, file.end(), tag, tag + 4);
    return box == file.end() ? 0 : size_t(box - file.begin()) - 4;
}

// Asked for more pictures than the file holds, a play ends at the file's
// end with every picture shown: from its start, after a seek past its end,
// and when the sound's first sample is given as 2 GB (no sound plays).
TEST(FramesAskedFor, APlayEndsAtTheFilesEndWhenItHoldsFewer)
{
    const qvrfix::Bytes source = qvrfix::ReadFile(qvrfix::DataDir() + "/av_moov_end.mp4");
    qvrfix::Bytes hugeSound = source;
    const size_t stsz = TrackBox(hugeSound, "soun", "stsz");
    ASSERT_NE(stsz, 0u);
    ASSERT_EQ(GetUINT32(&hugeSound[stsz + 12]), 0u);  // sizes listed one by one
    SetUINT32(&hugeSound[stsz + 20], 0x7FFFFFF0);
    const struct {
        const char* name;
        const qvrfix::Bytes& file;
        const char* options;
        const char* frames;
    } cases[] = {
        {"from the start", source, "", "frames=120 "},
        {"after a seek past the end", source, " --seek 20000", "frames="},
        {"the sound's first sample 2 GB", hugeSound, "", "frames=120 "},
    };
    const std::string path = TempPath("few_pictures.mp4");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qvrfix::WriteFile(path, c.file));
        int status = 0;
        const std::string out = engine_test::RunCommand("timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + path +
                                                            " --free-run --frames 300" + c.options + " 2>&1",
                                                        &status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
        EXPECT_EQ(Told(out), "");
        EXPECT_NE(out.find(c.frames), std::string::npos) << out;
    }
    std::filesystem::remove(path);
}

// An edit whose media time lies at or past the end of its track's media
// would hide every picture: it is ignored, the track plays whole and the
// engine's log says so once. An edit inside the media still applies.
TEST(EditPastTheMedia, IsIgnoredAndTheTrackPlays)
{
    const qvrfix::Bytes source = qvrfix::ReadFile(qvrfix::DataDir() + "/h264_bf2.mp4");
    const size_t elst = TrackBox(source, "vide", "elst");
    const size_t stts = TrackBox(source, "vide", "stts");
    ASSERT_NE(elst, 0u);
    ASSERT_NE(stts, 0u);
    ASSERT_EQ(source[elst + 8], 0);                  // version 0: 32-bit times
    ASSERT_EQ(GetUINT32(&source[elst + 12]), 1u);   // one media edit
    uint32_t mediaEnd = 0;
    for (uint32_t i = 0; i < GetUINT32(&source[stts + 12]); ++i)
        mediaEnd += GetUINT32(&source[stts + 16 + 8 * i]) * GetUINT32(&source[stts + 20 + 8 * i]);
    const uint32_t unchanged = GetUINT32(&source[elst + 20]);
    ASSERT_LT(unchanged, mediaEnd);
    const struct {
        uint32_t mediaTime;
        bool ignored;
    } cases[] = {{unchanged, false}, {mediaEnd - 1, false}, {mediaEnd, true}, {10000000, true}, {0x7FFFFFFF, true}};
    const std::string path = TempPath("edit_past.mp4");
    const std::string log = path + ".log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mediaTime);
        qvrfix::Bytes file = source;
        SetUINT32(&file[elst + 20], c.mediaTime);
        ASSERT_TRUE(qvrfix::WriteFile(path, file));
        std::filesystem::remove(log);
        int status = 0;
        const std::string out = engine_test::RunCommand(
            "timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + path + " --free-run --log " + log + " 2>&1", &status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
        const std::string said = ReadText(log);
        size_t lines = 0;
        for (size_t at = said.find("the edit is ignored"); at != std::string::npos;
             at = said.find("the edit is ignored", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.ignored ? 1u : 0u) << said;
        if (c.mediaTime != mediaEnd - 1) {
            EXPECT_NE(out.find("frames=75 "), std::string::npos) << out;
        }
    }
    std::filesystem::remove(path);
    std::filesystem::remove(log);
}

// Sound is written to --wav at speed 1; at another speed the engine passes
// the sound over, and qvrplay says that no file is written.
TEST(WavOutput, WrittenAtSpeedOneAndOtherwiseSaidToBeMissing)
{
    const std::string source = qvrfix::DataDir() + "/av_moov_end.mp4";
    const struct {
        const char* speed;
        bool written;
    } cases[] = {{"1", true}, {"2", false}, {"0.5", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        const std::string wav = TempPath(std::string("speed_") + c.speed + ".wav");
        std::filesystem::remove(wav);
        int status = 0;
        const std::string out = engine_test::RunCommand("timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + source +
                                                            " --free-run --speed " + c.speed + " --wav " + wav + " 2>&1",
                                                        &status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
        EXPECT_EQ(std::filesystem::exists(wav), c.written);
        EXPECT_EQ(Told(out), c.written ? "" : "qvrplay: sound is passed over at a speed other than 1: " + wav +
                                                  " is not written");
        std::filesystem::remove(wav);
    }
}


// ---- holes and stalls ----

namespace holes {

// A file made by ffmpeg: pictures (160x120, 25 a second) and a tone, with
// `filters` (ffmpeg options) applied; the times the filters leave are kept.
std::string MakeFile(const std::string& name, int seconds, const std::string& filters)
{
    const std::string path = TempPath(name);
    const std::string length = std::to_string(seconds);
    int status = 0;
    const std::string made = engine_test::RunCommand(
        std::string(FFMPEG_EXECUTABLE) + " -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=" + length +
            " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + length + " " + filters +
            " -c:v libx264 -c:a aac " + path + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << made;
    return path;
}

// The times (ms) of a stream's packets ("v" or "a"), by ffprobe, in
// presentation order.
std::vector<long long> PacketTimes(const std::string& path, const char* stream)
{
    int status = 0;
    std::istringstream lines(engine_test::RunCommand(std::string(FFPROBE_EXECUTABLE) +
                                                         " -v error -select_streams " + stream +
                                                         " -show_entries packet=pts -of csv=p=0 " + path,
                                                     &status));
    std::vector<long long> times;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) times.push_back(std::stoll(line));
    std::sort(times.begin(), times.end());
    return times;
}

// The same in ms, from the stream's time base (the first line of
// `stream=time_base`).
std::vector<long long> PacketMs(const std::string& path, const char* stream)
{
    int status = 0;
    const std::string base = engine_test::RunCommand(std::string(FFPROBE_EXECUTABLE) + " -v error -select_streams " +
                                                         stream + " -show_entries stream=time_base -of csv=p=0 " +
                                                         path,
                                                     &status);
    long long num = 1, den = 1000;
    std::sscanf(base.c_str(), "%lld/%lld", &num, &den);
    std::vector<long long> ms;
    for (long long t : PacketTimes(path, stream)) ms.push_back((t * num * 1000 + den / 2) / den);
    return ms;
}

// The position the engine acknowledged a stream's end at (1 pictures, 2
// sound) in its log; -1 when none.
long long EndAck(const std::string& log, int stream)
{
    std::istringstream lines(ReadText(log));
    const std::string tail = " stream " + std::to_string(stream) + " value ";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(tail);
        if (line.find("ack 11 ") != std::string::npos && at != std::string::npos)
            return std::stoll(line.substr(at + tail.size()));
    }
    return -1;
}

// The positions qvrplay gave the pictures it showed (ms from the first).
std::vector<long long> Positions(const std::vector<std::string>& lines)
{
    std::vector<long long> out;
    for (const std::string& line : lines)
        if (line.rfind("0,", 0) == 0) out.push_back(std::stoll(line.substr(2)));
    return out;
}

}  // namespace holes

// Two-stream files whose sound or pictures are missing for 6 s or 60 s
// from 8 s on (the other stream going on, the times kept): every picture
// comes at the file's time and each stream's end is acknowledged at its
// own end in the file. Pictures that jump an hour ahead while the sound
// goes on (nothing confirms the jump) still go on at their pace: the hour
// is taken out (the B-frames around the jump placed within a few
// pictures).
TEST(HolesInOneStream, PositionsAndBothEndsFollowTheFilesTimes)
{
    constexpr long long kHourMs = 3600000;
    const struct {
        const char* name;
        int seconds;
        const char* filters;
        long long jump;       // taken out of the pictures' times from it on
        double tolerance;     // of each position and end, in ms
    } cases[] = {
        {"6 s without sound", 20, R"(-af "aselect='not(between(t,8,14))'")", 0, 1},
        {"60 s without sound", 74, R"(-af "aselect='not(between(t,8,68))'")", 0, 1},
        {"6 s without pictures", 20, R"(-vf "select='not(between(t,8,14))'" -fps_mode passthrough)", 0, 1},
        {"60 s without pictures", 74, R"(-vf "select='not(between(t,8,68))'" -fps_mode passthrough)", 0, 1},
        {"pictures an hour ahead from 8 s on", 20, R"(-vf "setpts='PTS+gte(T,8)*3600/TB'" -fps_mode passthrough)",
         kHourMs, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = holes::MakeFile("hole.mp4", c.seconds, c.filters);
        std::vector<long long> pictures = holes::PacketMs(path, "v");
        const std::vector<long long> sound = holes::PacketMs(path, "a");
        ASSERT_FALSE(pictures.empty());
        ASSERT_FALSE(sound.empty());
        if (c.jump) {
            ASSERT_GT(pictures.back(), c.jump);
            for (long long& t : pictures)
                if (t > c.jump) t -= c.jump;
        }
        const std::string log = path + ".log";
        int status = 0;
        std::istringstream out(engine_test::RunCommand("timeout 120 " + std::string(BIN_DIR) + "/qvrplay " + path +
                                                           " --free-run --framemd5 --log " + log + " 2>/dev/null",
                                                       &status));
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
        std::vector<std::string> lines;
        for (std::string line; std::getline(out, line);) lines.push_back(line);
        const std::vector<long long> shown = holes::Positions(lines);
        ASSERT_EQ(shown.size(), pictures.size());
        for (size_t i = 0; i < shown.size(); ++i)
            ASSERT_NEAR(double(shown[i]), double(pictures[i] - pictures[0]), c.tolerance) << "picture " << i;
        EXPECT_NEAR(double(holes::EndAck(log, 1)), double(pictures.back()), c.tolerance);
        EXPECT_NEAR(double(holes::EndAck(log, 2)), double(sound.back()), 2.0);
        std::filesystem::remove(path);
        std::filesystem::remove(log);
    }
}

// A recorder's MP4 whose start time (`sttm`) lies near 2^63 ms (a damaged
// box): the times are taken without overflow (the sanitized build does not
// abort) and every picture plays.
TEST(FarTimes, ARecordingWhoseStartTimeLiesNearTheEndOfTheRangePlaysEveryPicture)
{
    const mp4rec::Layout l =
        mp4rec::MakeLayout(mp4rec::LoadMedia(std::string(TEST_DATA_DIR) + "/av_moov_end.mp4"), {mp4rec::Kind::Recorder});
    qvrfix::Bytes file = l.file;
    const uint8_t tag[] = {'s', 't', 't', 'm'};
    const size_t at = size_t(std::search(file.begin(), file.end(), std::begin(tag), std::end(tag)) - file.begin());
    ASSERT_LT(at + 12, file.size());
    SetUINT64(&file[at + 4], 0x7FFFFFFFFFFFF000ull);
    const std::string path = TempPath("far_start.mp4");
    ASSERT_TRUE(qvrfix::WriteFile(path, file));
    int status = 0;
    const std::string out = engine_test::RunCommand(
        "timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + path + " --free-run 2>&1", &status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
    const size_t pictures = size_t(std::count(l.types.begin(), l.types.end(), uint16_t{1}));
    EXPECT_NE(out.find("frames=" + std::to_string(pictures) + " "), std::string::npos) << out;
    std::filesystem::remove(path);
}

// The same for a QVR whose STTM lies just below 2^63 ms: its record times
// would pass the end of the signed range.
TEST(FarTimes, AQvrWhoseStartTimeLiesNearTheEndOfTheRangePlaysEveryPicture)
{
    qvrfix::Options options;
    options.startTime = 0x7FFFFFFFFFFFFF00ull;
    const qvrfix::Layout recording = qvrfix::MakeRecording(options);  // 120 pictures
    const std::string path = TempPath("far_start.qvr");
    ASSERT_TRUE(qvrfix::WriteFile(path, recording.file));
    int status = 0;
    const std::string out = engine_test::RunCommand(
        "timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + path + " --free-run 2>&1", &status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
    EXPECT_NE(out.find("frames=120 "), std::string::npos) << out;
    std::filesystem::remove(path);
}

// A paced play stopped (SIGSTOP) for 12 s at 5 s, longer than any wait of
// the engine, then continued: the renderers catch up, every picture shown
// after it carries the file's time, and both ends are acknowledged at the
// file's end.
TEST(StalledPlay, PositionsAfterAStallAreTheFilesAndTheEndsComeAtTheFilesEnd)
{
    const std::string path = holes::MakeFile("stall.mp4", 20, "");
    const std::vector<long long> pictures = holes::PacketMs(path, "v");
    const std::vector<long long> sound = holes::PacketMs(path, "a");
    ASSERT_FALSE(pictures.empty());
    ASSERT_FALSE(sound.empty());
    const std::string log = path + ".log";
    Spawned play({path, "--framemd5", "--log", log}, path + ".err");
    std::vector<std::string> lines;
    for (std::string line; play.ReadLine(&line);) {
        lines.push_back(line);
        if (!holes::Positions({line}).empty() && holes::Positions({line})[0] >= 5000) break;
    }
    play.Signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(12));  // the stall itself
    play.Signal(SIGCONT);
    EXPECT_EQ(play.Finish(&lines), 0) << ReadText(path + ".err");
    const std::vector<long long> shown = holes::Positions(lines);
    ASSERT_GE(shown.size(), 2u);
    for (size_t i = 1; i < shown.size(); ++i) {
        EXPECT_GT(shown[i], shown[i - 1]) << "picture " << i;
        EXPECT_TRUE(std::binary_search(pictures.begin(), pictures.end(), shown[i] + pictures[0]))
            << "no picture of the file at " << shown[i];
    }
    EXPECT_EQ(shown.back() + pictures[0], pictures.back());
    EXPECT_NEAR(double(holes::EndAck(log, 1)), double(pictures.back()), 1.0);
    EXPECT_NEAR(double(holes::EndAck(log, 2)), double(sound.back()), 2.0);
    for (const std::string& p : {path, log, path + ".err"}) std::filesystem::remove(p);
}

// An AVI holds no composition times: its pictures come in decoding order,
// each at the time of its place in the file. With B-frames (ffmpeg's
// x264 with 2 and with 3 of them; 4 s at 25 pictures a second) paced play
// shows every picture in order at the stream's pace: picture k at k x 40 ms,
// never two of them less than half a frame apart.
TEST(DecodeOrderTimes, AvisWithBFramesPlayAtTheStreamsPace)
{
    for (const char* bFrames : {"2", "3"}) {
        SCOPED_TRACE(std::string("-bf ") + bFrames);
        const std::string path = TempPath(std::string("bframes_") + bFrames + ".avi");
        int status = 0;
        engine_test::RunCommand(std::string(FFMPEG_EXECUTABLE) +
                                    " -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -c:v libx264 "
                                    "-bf " + bFrames + " -pix_fmt yuv420p " + path,
                                &status);
        const std::vector<std::string> pictures = engine_test::FramemdHashes(engine_test::RunCommand(
            std::string(FFMPEG_EXECUTABLE) + " -v error -i " + path + " -f framemd5 -", &status));
        ASSERT_EQ(pictures.size(), 100u);
        const PacedRun run = PlayPaced(path, "", pictures);
        ExpectEveryPictureInOrder(run, 0, pictures.size());
        ASSERT_EQ(run.times.size(), run.shown.size());
        for (size_t i = 1; i < run.times.size(); ++i) {
            EXPECT_GE(run.times[i], run.times[i - 1] + 20) << "picture " << i;
            EXPECT_EQ(run.times[i] - run.times[0], 40u * uint64_t(run.shown[i] - run.shown[0])) << "picture " << i;
        }
        std::filesystem::remove(path);
    }
}

}  // namespace
