// Seeks, durations and exports of files whose times break: a recorder's
// QVR (the test run's drive on the simulated board) whose clock was set back or ahead an
// hour at its middle picture or whose times wrap past 2^32 ms there, and
// ffmpeg MP4s whose times jump an hour or step ahead. The play's own
// timeline is what the user sees: a seek lands on the picture the free play
// shows at that position and plays on to the end, the duration is the
// play's length, and an export keeps every picture at the play's pace.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "bytes_be.h"
#include "engine_client.h"

namespace {

using engine_test::RunCommand;

constexpr uint32_t kHour = 3600000;

std::string Scratch()
{
    static const std::string dir = [] {
        const std::string d = std::filesystem::temp_directory_path().string() + "/play_timeline_test." +
                              std::to_string(getpid());
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// The scratch folder goes when the tests end.
class ScratchCleanup : public ::testing::Environment {
public:
    void TearDown() override { std::filesystem::remove_all(Scratch()); }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

std::string Shell(const std::string& command, int* status = nullptr)
{
    int ignored = 0;
    return RunCommand(command, status ? status : &ignored);
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

// The first recording (one minute) of the test run's drive of the recorder
// on the simulated board.
std::string RecorderQvr()
{
    std::vector<std::string> recordings;
    for (const auto& e : std::filesystem::directory_iterator(TEST_DRIVE_DIR "/mnt/mmc/Quorvane/Record"))
        if (e.path().extension() == ".qvr") recordings.push_back(e.path().string());
    std::sort(recordings.begin(), recordings.end());
    return recordings.empty() ? std::string() : recordings.front();
}

// The QVR with every record and index time t changed to retime(t, middle),
// where middle is the time of its middle picture, and DURA to the last
// record's time, as the recorder's writer takes it.
std::string RetimedQvr(const std::string& name, uint32_t (*retime)(uint32_t time, uint32_t middle))
{
    std::vector<uint8_t> b = ReadFile(RecorderQvr());
    std::vector<size_t> records, pictures, index;
    size_t dura = 0;
    for (size_t at = 4; at + 8 <= b.size();) {  // chunks: u32 size (header counted), tag
        const uint32_t size = GetUINT32(&b[at]);
        if (size < 8) break;
        const std::string tag(reinterpret_cast<const char*>(&b[at + 4]), 4);
        const size_t end = std::min(b.size(), at + size);
        if (tag == "INFO") {
            for (size_t c = at + 8; c + 12 <= end && GetUINT32(&b[c]) >= 8; c += GetUINT32(&b[c]))
                if (std::memcmp(&b[c + 4], "DURA", 4) == 0) dura = c + 8;
        } else if (tag == "DATA") {
            for (size_t r = at + 8; r + 12 <= end && GetUINT32(&b[r]) >= 12; r += GetUINT32(&b[r])) {
                records.push_back(r);
                if (GetUINT16(&b[r + 6]) == 1) pictures.push_back(r);
            }
        } else if (tag == "INDX") {
            for (size_t e = at + 8; e + 8 <= end; e += 8) index.push_back(e);
        }
        at += size;
    }
    if (pictures.empty() || dura == 0) return std::string();
    const uint32_t middle = GetUINT32(&b[pictures[pictures.size() / 2] + 8]);
    for (size_t r : records) SetUINT32(&b[r + 8], retime(GetUINT32(&b[r + 8]), middle));
    for (size_t e : index) SetUINT32(&b[e], retime(GetUINT32(&b[e]), middle));
    SetUINT32(&b[dura], GetUINT32(&b[records.back() + 8]));
    const std::string path = Scratch() + "/" + name;
    WriteFile(path, b);
    return path;
}

// A 10 s 320x240 MP4 (x264's defaults: B-frames; a key frame every second)
// with AAC sound, its times changed by ffmpeg's setts filters.
std::string FfmpegMp4(const std::string& name, const std::string& videoTimes, const std::string& soundTimes)
{
    static const std::string source = [] {
        const std::string path = Scratch() + "/source.mp4";
        Shell(std::string(FFMPEG_EXECUTABLE) +
            " -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=10 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100:duration=10 -c:v libx264 -x264-params "
            "keyint=25:min-keyint=25:scenecut=0 -c:a aac -shortest " + path);
        return path;
    }();
    const std::string path = Scratch() + "/" + name;
    std::string command = std::string(FFMPEG_EXECUTABLE) + " -v error -y -i " + source + " -c copy";
    if (!videoTimes.empty()) command += " -bsf:v '" + videoTimes + "'";
    if (!soundTimes.empty()) command += " -bsf:a '" + soundTimes + "'";
    Shell(command + " " + path);
    return path;
}

// From the picture numbered n (decode order, 25 per second) on, both its times
// are shifted by the expression.
std::string PicturesShifted(int n, const std::string& shift)
{
    const std::string add = "if(gte(N\\," + std::to_string(n) + ")\\," + shift + "\\,0)";
    return "setts=pts=PTS+" + add + ":dts=DTS+" + add;
}

// From second s on, the sound's times are shifted by the expression.
std::string SoundShifted(int s, const std::string& shift)
{
    return "setts=ts=TS+if(gte(TS*TB\\," + std::to_string(s) + ")\\," + shift + "\\,0)";
}

struct BrokenFile {
    const char* name;
    std::string (*make)();
    uint32_t breakMs;  // where the play's times break, from its first picture
};

void PrintTo(const BrokenFile& f, std::ostream* os)
{
    *os << f.name;
}

const BrokenFile kFiles[] = {
    {"qvr_clock_set_back_an_hour",
     [] { return RetimedQvr("back.qvr", [](uint32_t t, uint32_t m) { return t >= m ? t - kHour : t; }); }, 0},
    {"qvr_clock_set_ahead_an_hour",
     [] { return RetimedQvr("ahead.qvr", [](uint32_t t, uint32_t m) { return t >= m ? t + kHour : t; }); }, 0},
    {"qvr_times_wrap_past_2_32_ms",
     [] { return RetimedQvr("wrap.qvr", [](uint32_t t, uint32_t m) { return t - m; }); }, 0},
    {"mp4_both_streams_jump_an_hour",
     [] { return FfmpegMp4("jump.mp4", PicturesShifted(125, "3600/TB"), SoundShifted(5, "3600/TB")); }, 5000},
    {"mp4_pictures_jump_an_hour",
     [] { return FfmpegMp4("picture_jump.mp4", PicturesShifted(125, "3600/TB"), ""); }, 5000},
    {"mp4_two_steps_ahead_of_5_s",
     [] {
         return FfmpegMp4("steps.mp4", PicturesShifted(75, "5/TB") + "," + PicturesShifted(175, "5/TB"),
                          SoundShifted(3, "5/TB") + "," + SoundShifted(7, "5/TB"));
     },
     3000},
};

// One framemd5 line of qvrplay: the picture's time from the first and its hash.
struct Picture {
    long long ms;
    std::string hash;
    bool operator==(const Picture& o) const { return ms == o.ms && hash == o.hash; }
};

std::vector<Picture> Pictures(const std::string& out)
{
    std::vector<Picture> pictures;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("0,", 0) != 0) continue;
        Picture p;
        p.ms = std::atoll(line.c_str() + 2);
        p.hash = line.substr(line.rfind(' ') + 1);
        pictures.push_back(p);
    }
    return pictures;
}

std::vector<Picture> Play(const std::string& path, const std::string& options, int* status)
{
    return Pictures(Shell(std::string(BIN_DIR) + "/qvrplay " + path + " --free-run --framemd5" + options + " 2>/dev/null",
                        status));
}

// The seek's play shows pictures of the play from its start (those shown
// before the seek took effect), then, from the first picture the free play
// shows at or after the target, every picture the free play shows to its end.
void ExpectSeekLandsOnThePlay(const std::string& path, const std::vector<Picture>& free, long long target)
{
    SCOPED_TRACE("seek to " + std::to_string(target) + " ms");
    int status = -1;
    const std::vector<Picture> seen = Play(path, " --seek " + std::to_string(target), &status);
    EXPECT_EQ(status, 0);
    size_t from = 0;
    while (from < free.size() && free[from].ms < target) ++from;
    ASSERT_LT(from, free.size());
    const size_t tail = free.size() - from;
    ASSERT_GT(seen.size(), tail) << "the seek's play shows fewer pictures than the free play from the target";
    const size_t before = seen.size() - tail;
    EXPECT_TRUE(std::equal(seen.begin() + long(before), seen.end(), free.begin() + long(from)))
        << "first after the seek " << seen[before].ms << " " << seen[before].hash << ", the play's at the target "
        << free[from].ms << " " << free[from].hash;
    EXPECT_TRUE(std::equal(seen.begin(), seen.begin() + long(before), free.begin()));
}

class SeekAcrossBreaks : public ::testing::TestWithParam<BrokenFile> {};

TEST_P(SeekAcrossBreaks, LandsOnThePictureThePlayShowsThereAndPlaysOnToTheEnd)
{
    const BrokenFile& f = GetParam();
    const std::string path = f.make();
    ASSERT_FALSE(path.empty());
    int status = -1;
    const std::vector<Picture> free = Play(path, "", &status);
    ASSERT_EQ(status, 0);
    ASSERT_GT(free.size(), 50u);
    // The QVRs break at their middle picture.
    const long long at = f.breakMs ? f.breakMs : free[free.size() / 2].ms;
    const long long end = free.back().ms;
    std::vector<std::future<void>> seeks;
    for (const long long target : {at / 3, at - 500, at - 10, at, at + 15, at + 1100, (at + end) / 2, end - 300})
        seeks.push_back(std::async(std::launch::async, [&, target] { ExpectSeekLandsOnThePlay(path, free, target); }));
    for (auto& s : seeks) s.get();
}

INSTANTIATE_TEST_SUITE_P(Files, SeekAcrossBreaks, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The duration the engine gives is the free play's length: from its first
// picture to one picture's time past its last (within two pictures' times).
TEST_P(SeekAcrossBreaks, TheDurationIsThePlaysLength)
{
    const std::string path = GetParam().make();
    ASSERT_FALSE(path.empty());
    int status = -1;
    const std::vector<Picture> free = Play(path, "", &status);
    ASSERT_EQ(status, 0);
    ASSERT_GT(free.size(), 50u);
    const long long step = (free.back().ms - free.front().ms) / static_cast<long long>(free.size() - 1);
    engine_test::Client client;
    ASSERT_EQ(client.Open(path), 0u);
    QVRMME_URL_INFO info{};
    info.handle = client.handle;
    ASSERT_EQ(QVRMME_GetURLInfo(client.engine, &info), 0u);
    EXPECT_NEAR(double(info.duration), double(free.back().ms + step), 2.0 * step);
    QVRMME_FreeURLInfo(&info);
    EXPECT_EQ(client.Close(), 0u);
}

// A QVR exported to AVI holds every picture of the play, in its order and
// at its pace. ffmpeg reads every chunk as it stands: the AVI's frame rate
// is the file's mean, which its default constant-rate output rounds.
TEST(ExportAcrossBreaks, KeepsEveryPictureAtThePlaysPace)
{
    for (const BrokenFile& f : kFiles) {
        const std::string path = f.make();
        if (path.size() < 4 || path.substr(path.size() - 4) != ".qvr") continue;
        SCOPED_TRACE(f.name);
        int status = -1;
        const std::vector<Picture> free = Play(path, "", &status);
        ASSERT_EQ(status, 0);
        const std::string out = path + ".avi";
        EXPECT_EQ(Shell(std::string(BIN_DIR) + "/qvrplay " + path + " --export " + out + " 2>&1", &status),
                  "export result=0 QM_ERR_OK\n");
        EXPECT_EQ(status, 0);
        std::vector<std::string> played;
        for (const Picture& p : free) played.push_back(p.hash);
        EXPECT_EQ(engine_test::FramemdHashes(Shell(std::string(FFMPEG_EXECUTABLE) + " -v error -i " + out +
                                                 " -map 0:v -fps_mode passthrough -f framemd5 - 2>/dev/null")),
                  played);
        const std::string seconds = Shell(std::string(FFPROBE_EXECUTABLE) +
                                        " -v error -select_streams v -show_entries stream=duration -of csv=p=0 " + out);
        EXPECT_NEAR(std::atof(seconds.c_str()) * 1000, double(free.back().ms), 100.0) << seconds;
    }
}

}  // namespace
