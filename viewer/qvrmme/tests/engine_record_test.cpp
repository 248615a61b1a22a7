// The record layer and the engine's writers: recordings of played recorder
// files into ".qvr", ".mp4" and ".avi" files, checked against the source's
// pictures and sound, the pre-record rings, limits, write errors and the
// repair of cut recordings.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IL.h"
#include "ML.h"
#include "ML_QVR.h"
#include "QVRMME.h"
#include "QVRMME_Types.h"
#include "SL_RecoverMP4.h"
#include "UT_BUFFER.h"
#include "UT_MSGQ.h"
#include "avi_test_support.h"
#include "engine_client.h"
#include "mp4_recording_fixture.h"
#include "qvr_fixture.h"

namespace {

using avitest::RunCommand;
using avitest::UnderFileSizeLimit;
using qvrfix::Bytes;

const std::string kBin = BIN_DIR;
const std::string kFfmpeg = FFMPEG_EXECUTABLE;
const std::string kFfprobe = FFPROBE_EXECUTABLE;
constexpr uint64_t kSourceStart = 1700000000000ull;  // start time of both sources

std::vector<std::string> Md5Column(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> md5;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) md5.push_back(line.substr(line.rfind(' ') + 1));
    return md5;
}

// Pictures as the engine shows them.
std::vector<std::string> EnginePictures(const std::string& file)
{
    return Md5Column(RunCommand(kBin + "/qvrplay " + file + " --free-run --framemd5 2>/dev/null"), "0,");
}

// The times the engine gives the pictures it shows, in ms.
std::vector<uint64_t> EnginePictureTimes(const std::string& file)
{
    std::vector<uint64_t> times;
    std::istringstream lines(RunCommand(kBin + "/qvrplay " + file + " --free-run --framemd5 2>/dev/null"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0,", 0) == 0) times.push_back(std::strtoull(line.c_str() + 2, nullptr, 10));
    return times;
}

// The sound of a file as ffmpeg reads it, packets joined.
Bytes FfmpegSound(const std::string& file)
{
    const std::string raw = file + ".sound";
    RunCommand(kFfmpeg + " -v error -y -i " + file + " -map 0:a:0 -c copy -f data " + raw + " 2>&1");
    return qvrfix::ReadFile(raw);
}

// What the tests read of an engine-written QVR file.
struct QvrFile {
    bool finished = false;  // DURA, DATA size and INDX written
    uint32_t indexEntries = 0;
    Bytes sound;  // the G.726 records joined
};

QvrFile ParseQvr(const std::string& path)
{
    QvrFile q;
    const Bytes f = qvrfix::ReadFile(path);
    if (f.size() < 12) return q;
    const auto tag = [&](size_t at) { return std::string(reinterpret_cast<const char*>(&f[at]), 4); };
    const size_t data = 4 + GetUINT32(&f[4]);
    uint16_t soundTrack = 0;
    uint32_t duration = 0;
    for (size_t at = 12; at + 8 <= data && at + 8 <= f.size();) {
        const uint32_t size = GetUINT32(&f[at]);
        if (size < 8) break;
        if (tag(at + 4) == "DURA") duration = GetUINT32(&f[at + 8]);
        if (tag(at + 4) == "TRAK" && tag(at + 10) == "SOUN") soundTrack = GetUINT16(&f[at + 8]);
        at += size;
    }
    if (data + 8 > f.size() || tag(data + 4) != "DATA") return q;
    const size_t dataEnd = data + GetUINT32(&f[data]);
    for (size_t at = data + 8; at + 12 <= dataEnd && dataEnd <= f.size();) {
        const uint32_t size = GetUINT32(&f[at]);
        const uint16_t header = GetUINT16(&f[at + 4]);
        const uint16_t stream = GetUINT16(&f[at + 6]);
        if (size < header || at + size > dataEnd) break;
        if (stream == soundTrack) q.sound.insert(q.sound.end(), f.begin() + long(at + header), f.begin() + long(at + size));
        at += size;
    }
    // The index may be followed by a filler chunk over what a write error left.
    if (dataEnd + 8 <= f.size() && tag(dataEnd + 4) == "INDX") {
        q.indexEntries = (GetUINT32(&f[dataEnd]) - 8) / 8;
        q.finished = duration != 0 && dataEnd + GetUINT32(&f[dataEnd]) <= f.size();
    }
    return q;
}

// A recording's container, by its file name: ".avi", ".mp4" or ".qvr".
std::string Extension(const std::string& path) { return std::filesystem::path(path).extension().string(); }

// The span of a recording's samples as the file holds them, ms from its
// first sample to the end of its last (records of a QVR, packets of an MP4
// or AVI by their decoding times as ffprobe reads them), and the longest
// sample.
struct HeldSpan {
    double endMs = 0;
    double longestMs = 0;
};

HeldSpan SpanHeld(const std::string& path)
{
    HeldSpan span;
    if (Extension(path) == ".qvr") {
        const Bytes f = qvrfix::ReadFile(path);
        const size_t data = 4 + GetUINT32(&f[4]);
        const size_t dataEnd = data + GetUINT32(&f[data]);
        for (size_t at = data + 8; at + 12 <= dataEnd; at += GetUINT32(&f[at])) span.endMs = GetUINT32(&f[at + 8]);
        return span;
    }
    std::istringstream packets(
        RunCommand(kFfprobe + " -v error -show_entries packet=dts_time,duration_time -of csv=p=0 " + path));
    // A file whose pictures are shown later than decoded (B-frames) starts
    // decoding before 0.
    double first = std::numeric_limits<double>::max();
    for (std::string line; std::getline(packets, line);) {
        double dts = 0, duration = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &dts, &duration) < 1) continue;
        first = std::min(first, dts);
        span.endMs = std::max(span.endMs, (dts + duration) * 1000);
        span.longestMs = std::max(span.longestMs, duration * 1000);
    }
    span.endMs -= first * 1000;
    return span;
}

// Pictures of a recording the engine wrote, once the file is checked whole:
// a finished QVR that the structural check takes (read back by the
// engine), or an MP4/AVI that ffprobe reads without a word (read back by
// ffmpeg).
std::vector<std::string> CheckedPictures(const std::string& out)
{
    if (Extension(out) == ".qvr") {
        EXPECT_TRUE(ParseQvr(out).finished) << out;
        int status = -1;
        const std::string check = RunCommand(kBin + "/qvrcheck " + out, &status);
        EXPECT_EQ(status, 0) << check;
        return EnginePictures(out);
    }
    EXPECT_EQ(RunCommand(kFfprobe + " -v warning " + out + " 2>&1"), "") << out;
    return avitest::FrameMd5(out);
}

// Where part lies in whole as a run of whole packets (offsets of the
// packets given); -1 when it does not.
long FindAtPacket(const Bytes& whole, const Bytes& part, const std::vector<size_t>& packetStarts)
{
    for (size_t start : packetStarts)
        if (start + part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin() + long(start)))
            return long(start);
    return -1;
}

// A picture's packet of an MP4 file, in decoding order.
struct PicturePacket {
    size_t bytes = 0;
    size_t shownAt = 0;  // its picture's place among the pictures shown
    bool key = false;
};

// The played sources and what they hold.
struct Source {
    std::string path;
    std::vector<std::string> pictures;     // ffmpeg's, in order
    std::vector<PicturePacket> packets;    // of the pictures (MP4 sources)
    Bytes sound;                           // packets joined
    std::vector<size_t> soundPackets;      // start of each packet in sound
    uint32_t soundPacketMs = 0;
};

// A field "name=value" of ffprobe's compact output; 0 when absent.
long long CompactField(const std::string& line, const std::string& name)
{
    const size_t at = line.find(name + "=");
    return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + name.size() + 1);
}

// The video packets of an MP4 file in decoding order; a picture is shown
// at its place among the packets' presentation times.
std::vector<PicturePacket> PicturePackets(const std::string& file)
{
    std::vector<PicturePacket> packets;
    std::vector<long long> shownTimes;
    std::istringstream lines(RunCommand(kFfprobe + " -v error -select_streams v:0 -show_entries "
                                                   "packet=pts,size,flags -of compact=p=0 " + file));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        PicturePacket p;
        p.bytes = size_t(CompactField(line, "size"));
        p.key = line.find("flags=K") != std::string::npos;
        packets.push_back(p);
        shownTimes.push_back(CompactField(line, "pts"));
    }
    std::vector<long long> sorted = shownTimes;
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < packets.size(); ++k)
        packets[k].shownAt = size_t(std::lower_bound(sorted.begin(), sorted.end(), shownTimes[k]) - sorted.begin());
    return packets;
}

const Source& QvrSource()
{
    static const Source s = [] {
        Source src;
        src.path = avitest::ScratchDir("record_sources_qvr", true) + "/source.qvr";
        qvrfix::WriteFile(src.path, qvrfix::MakeRecording().file);
        src.pictures = avitest::FrameMd5(std::string(TEST_DATA_DIR) + "/h264_640x480.h264");
        src.sound = qvrfix::ReadFile(std::string(TEST_DATA_DIR) + "/tone_8k.g726");
        for (size_t at = 0; at + 256 <= src.sound.size(); at += 256) src.soundPackets.push_back(at);
        src.soundPacketMs = 64;
        return src;
    }();
    return s;
}

const mp4rec::Media& Mp4Media()
{
    static const mp4rec::Media m =
        mp4rec::Repeat(mp4rec::LoadMedia(std::string(TEST_DATA_DIR) + "/av_moov_end.mp4"), 2);
    return m;
}

const Source& Mp4Source()
{
    static const Source s = [] {
        Source src;
        src.path = avitest::ScratchDir("record_sources_mp4", true) + "/source.mp4";
        qvrfix::WriteFile(src.path, mp4rec::MakeLayout(Mp4Media(), {mp4rec::Kind::Recorder}).file);
        src.pictures = avitest::FrameMd5(src.path);
        src.packets = PicturePackets(src.path);
        for (const mp4rec::Packet& p : Mp4Media().packets) {
            if (p.type != 2) continue;
            src.soundPackets.push_back(src.sound.size());
            src.sound.insert(src.sound.end(), p.data.begin(), p.data.end());
        }
        src.soundPacketMs = 128;
        return src;
    }();
    return s;
}

// A source ffmpeg makes with the inputs and encoding given.
Source MadeByFfmpeg(const std::string& name, const std::string& arguments)
{
    Source src;
    src.path = avitest::ScratchDir(name, true) + "/source.mp4";
    RunCommand(kFfmpeg + " -v error -y " + arguments + " " + src.path);
    src.pictures = avitest::FrameMd5(src.path);
    src.packets = PicturePackets(src.path);
    return src;
}

// A 10-s 640x480 H.264 MP4 as ffmpeg makes it, a key frame every second,
// no sound: its recordings (some 1.2 MB) stay within the writers' file
// cache until they are finished.
const Source& FfmpegSource()
{
    static const Source s = MadeByFfmpeg("record_sources_ffmpeg",
                                         "-f lavfi -i testsrc2=size=640x480:rate=30:duration=10 -c:v libx264 -g 30 "
                                         "-bf 0 -pix_fmt yuv420p");
    return s;
}

// A 20-s 640x480 MP4 with AAC sound as ffmpeg makes it with x264's own
// settings: B-frames (its pictures stored in another order than shown),
// some 2.4 MB.
const Source& BFrameSource()
{
    static const Source s = [] {
        Source src = MadeByFfmpeg("record_sources_bframes",
                                  "-f lavfi -i testsrc2=size=640x480:rate=25:duration=20 -f lavfi -i "
                                  "sine=frequency=440:sample_rate=44100:duration=20 -c:v libx264 -pix_fmt yuv420p "
                                  "-c:a aac");
        src.sound = FfmpegSound(src.path);
        std::istringstream sizes(
            RunCommand(kFfprobe + " -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 " + src.path));
        size_t at = 0;
        for (std::string line; std::getline(sizes, line);) {
            if (line.empty()) continue;
            src.soundPackets.push_back(at);
            at += std::stoul(line);
        }
        return src;
    }();
    return s;
}

struct RecordRun {
    int status = -1;
    uint32_t start = 0xFFFF, end = 0xFFFF;
    uint64_t first = 0, last = 0;
    std::string output;
};

// Runs a command line of the player that records, and reads its record line.
RecordRun RunRecording(const std::string& command)
{
    RecordRun r;
    r.output = RunCommand(command, &r.status);
    const size_t at = r.output.find("record start=");
    if (at != std::string::npos) {
        unsigned long long first = 0, last = 0;
        char name[64] = {};
        std::sscanf(r.output.c_str() + at, "record start=%u end=%u %63s first=%llu last=%llu", &r.start, &r.end, name,
                    &first, &last);
        r.first = first;
        r.last = last;
    }
    return r;
}

// The record line's span is the one the file holds: its last time is that
// of the file's last sample. An AVI starts each stream at 0, so its sound,
// whose first packet may come up to a packet after the key frame, ends
// that much earlier there than in the recording's own times.
void ExpectReportedSpan(const RecordRun& r, const std::string& out)
{
    const HeldSpan held = SpanHeld(out);
    const double reported = double(r.last - r.first);
    const double aviSoundStart = Extension(out) == ".avi" ? held.longestMs : 0;
    EXPECT_LE(reported, held.endMs + aviSoundStart + 2) << r.output;
    EXPECT_GE(reported, held.endMs - held.longestMs - 2) << r.output;
}

RecordRun Record(const Source& src, const std::string& out, const std::string& options)
{
    return RunRecording(kBin + "/qvrplay " + src.path + " --record " + out + " " + options + " 2>&1");
}

// The recording's pictures are the source's from a key frame on, in a row.
size_t ExpectSourcePictures(const std::vector<std::string>& recorded, const std::vector<std::string>& source)
{
    EXPECT_FALSE(recorded.empty());
    if (recorded.empty()) return 0;
    const auto at = std::search(source.begin(), source.end(), recorded.begin(), recorded.end());
    EXPECT_NE(at, source.end()) << "the recorded pictures are not a run of the source's";
    const size_t first = size_t(at - source.begin());
    EXPECT_EQ(first % 30, 0u) << "the recording starts at a key frame";
    return first;
}

void ExpectSourceSound(const Bytes& recorded, const Source& src, size_t pictures)
{
    ASSERT_FALSE(recorded.empty()) << "the recording has sound";
    EXPECT_GE(FindAtPacket(src.sound, recorded, src.soundPackets), 0) << "each sound packet once, in order";
    const size_t packets = std::upper_bound(src.soundPackets.begin(), src.soundPackets.end(), recorded.size() - 1) -
                           src.soundPackets.begin();
    const double soundMs = double(packets) * src.soundPacketMs;
    EXPECT_NEAR(soundMs, pictures * 1000.0 / 30, 700.0) << "the sound spans the pictures";
}

struct Case {
    const char* name;
    const Source& (*source)();
    const char* ext;
    bool sound;  // the container takes the source's sound
};

class RecordMatrix : public ::testing::TestWithParam<Case> {};

// Recorded from 2.5 s on with 2 s of pre-record: the recording starts at
// the key frame at 1 s, before the request, and runs to the end of play.
TEST_P(RecordMatrix, HoldsTheSourcesPicturesAndSound)
{
    const Case& c = GetParam();
    const Source& src = c.source();
    const std::string out = avitest::ScratchDir(std::string("record_") + c.name) + "/rec" + c.ext;
    const RecordRun r = Record(src, out, "--free-run --record-from 2500 --pre-record 2");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.start, 0u) << r.output;
    EXPECT_EQ(r.end, 0u) << r.output;
    const std::string ext = c.ext;
    std::vector<std::string> pictures;
    Bytes sound;
    if (ext == ".qvr") {
        const QvrFile q = ParseQvr(out);
        EXPECT_TRUE(q.finished);
        int status = -1;
        const std::string check = RunCommand(kBin + "/qvrcheck " + out, &status);
        EXPECT_EQ(status, 0) << "the structural check takes the engine's own recordings: " << check;
        pictures = EnginePictures(out);
        EXPECT_EQ(q.indexEntries, (pictures.size() + 29) / 30) << "one entry per key frame";
        sound = q.sound;
        if (c.sound) {
            // The engine plays the sound back: 8 kHz 16-bit mono for as long as the pictures.
            RunCommand(kBin + "/qvrplay " + out + " --free-run --wav " + out + ".wav");
            const double seconds = double(qvrfix::ReadFile(out + ".wav").size()) / 16000;
            EXPECT_NEAR(seconds, pictures.size() / 30.0, 0.5);
        }
    } else {
        EXPECT_EQ(RunCommand(kFfprobe + " -v warning " + out + " 2>&1"), "");
        pictures = avitest::FrameMd5(out);
        EXPECT_EQ(EnginePictures(out), pictures) << "the engine reads its own file";
        if (c.sound) sound = FfmpegSound(out);
    }
    const size_t first = ExpectSourcePictures(pictures, src.pictures);
    EXPECT_LT(first * 1000 / 30, 2500u) << "pre-recorded pictures come first";
    EXPECT_EQ(first + pictures.size(), src.pictures.size()) << "recorded to the end of play";
    EXPECT_EQ(r.first, kSourceStart + first * 1000 / 30);
    EXPECT_GE(r.last, kSourceStart + (src.pictures.size() - 1) * 1000 / 30);
    if (c.sound) ExpectSourceSound(sound, src, pictures.size());
}

// A recorder QVR has G.726 sound, which the MP4 layout cannot hold; a
// recorder MP4 has AAC, which a QVR recording cannot hold.
INSTANTIATE_TEST_SUITE_P(Sources, RecordMatrix,
                         ::testing::Values(Case{"qvr_to_qvr", QvrSource, ".qvr", true},
                                           Case{"qvr_to_mp4", QvrSource, ".mp4", false},
                                           Case{"qvr_to_avi", QvrSource, ".avi", true},
                                           Case{"mp4_to_qvr", Mp4Source, ".qvr", false},
                                           Case{"mp4_to_mp4", Mp4Source, ".MP4", true},
                                           Case{"mp4_to_avi", Mp4Source, ".avi", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Limits end the recording with their code (13 time, 5 size): the file is
// finished with the pictures before the limit.
TEST(RecordLimits, EndTheRecordingWithAFinishedFile)
{
    const std::string dir = avitest::ScratchDir("record_limits");
    struct Limit {
        const char* name;
        const char* options;
        uint32_t end;
    } limits[] = {{"time.mp4", "--record-max-sec 2", QM_ERR_TIMEOUT},
                  {"size.mp4", "--record-max-bytes 300000", QM_ERR_NO_MEMORY},
                  {"time.avi", "--record-max-sec 2", QM_ERR_TIMEOUT},
                  {"size.avi", "--record-max-bytes 300000", QM_ERR_NO_MEMORY},
                  {"time.qvr", "--record-max-sec 2", QM_ERR_TIMEOUT},
                  {"size.qvr", "--record-max-bytes 300000", QM_ERR_NO_MEMORY}};
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.name);
        const std::string out = dir + "/" + l.name;
        const RecordRun r = Record(Mp4Source(), out, std::string("--free-run --pre-record 5 ") + l.options);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.end, l.end) << r.output;
        const std::vector<std::string> pictures = CheckedPictures(out);
        EXPECT_EQ(ExpectSourcePictures(pictures, Mp4Source().pictures), 0u);
        ExpectReportedSpan(r, out);
        if (l.end == QM_ERR_TIMEOUT) {
            EXPECT_EQ(pictures.size(), 60u) << "the picture at 2000 ms is the first past";
        } else {
            EXPECT_LT(qvrfix::ReadFile(out).size(), 300000u);
        }
        EXPECT_GT(pictures.size(), 10u);
    }
}

// A full file system: the end is acknowledged with the write error, the
// file holds the complete samples before it, and playback goes on.
TEST(RecordWriteError, FullFileSystemFinishesTheFileAndPlaybackGoesOn)
{
    const std::string dir = avitest::ScratchDir("record_full");
    avitest::Mounted small(dir, "size=640k");
    if (!small.ok()) GTEST_SKIP() << "needs root to mount a small file system";
    for (const char* name : {"full.mp4", "full.qvr", "full.avi"}) {
        SCOPED_TRACE(name);
        const std::string out = dir + "/" + name;
        const RecordRun r = Record(Mp4Source(), out, "--free-run --pre-record 5");
        ASSERT_EQ(r.status, 0) << "playback goes on: " << r.output;
        EXPECT_NE(r.output.find("frames=240"), std::string::npos) << r.output;
        EXPECT_EQ(r.start, 0u);
        EXPECT_NE(r.end, 0u) << r.output;
        const std::vector<std::string> pictures = CheckedPictures(out);
        EXPECT_EQ(ExpectSourcePictures(pictures, Mp4Source().pictures), 0u);
        EXPECT_GT(pictures.size(), 10u);
        EXPECT_LT(pictures.size(), Mp4Source().pictures.size());
        std::remove(out.c_str());
    }
}

// A recording cut by a limit holds the source's packets from a key frame
// on, in decoding order, up to the limit: shown, their pictures in the
// order of their presentation. Gives the first packet left out.
size_t ExpectWholePacketsFromAKeyFrame(const std::vector<std::string>& recorded, const Source& src)
{
    EXPECT_FALSE(recorded.empty());
    if (recorded.empty()) return 0;
    const auto first = std::find_if(src.packets.begin(), src.packets.end(), [&](const PicturePacket& p) {
        return p.key && src.pictures[p.shownAt] == recorded.front();
    });
    EXPECT_NE(first, src.packets.end()) << "the recording starts at a key frame of the source";
    if (first == src.packets.end()) return 0;
    const size_t from = size_t(first - src.packets.begin());
    const size_t end = std::min(from + recorded.size(), src.packets.size());
    std::vector<size_t> shown;
    for (size_t k = from; k < end; ++k) shown.push_back(src.packets[k].shownAt);
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> expected;
    for (size_t at : shown) expected.push_back(src.pictures[at]);
    EXPECT_EQ(recorded, expected) << "the pictures of " << recorded.size() << " packets from the key frame on";
    return end;
}

// Bytes of a finished recording before the filler its finishing puts over
// what a cut left behind the index (an MP4 "free" box, a QVR "SKIP"
// chunk); a cut AVI ends with its index.
uint64_t BytesBeforeFiller(const std::string& path)
{
    const Bytes f = qvrfix::ReadFile(path);
    const std::string ext = Extension(path);
    if (ext == ".avi") return f.size();
    size_t at = ext == ".qvr" ? 4 : 0;  // behind "QVR1"
    size_t last = at;
    while (at + 8 <= f.size() && GetUINT32(&f[at]) >= 8 && at + GetUINT32(&f[at]) <= f.size()) {
        last = at;
        at += GetUINT32(&f[at]);
    }
    const std::string tag(reinterpret_cast<const char*>(&f[last + 4]), 4);
    return at == f.size() && (tag == "free" || tag == "SKIP") ? last : f.size();
}

// What one more picture takes in a file besides its packet: record or
// chunk header, parameter sets, index entry, the filler's least size.
constexpr uint64_t kPictureOverhead = 256;

struct CutCase {
    const char* name;
    const Source& (*source)();
    uint64_t limitKiB;
    const char* options;  // besides --free-run --pre-record 5
};

void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}

class RecordCut : public ::testing::TestWithParam<CutCase> {};

// A recording cut by a file-size limit of the process ends with the size
// limit's code (5), whether the cut comes in a sample's write or only in
// the finishing (a recording that stays within the writer's file cache,
// also one that its time limit ended), and the file is finished within the
// limit: ffprobe or the structural check and the engine play it, it holds
// the source's pictures from a key frame on, every whole one the limit
// left room for (what is left is less than the next picture takes), and
// the report gives the span it holds.
TEST_P(RecordCut, KeepsEveryWholePictureTheLimitLeftRoomFor)
{
    const CutCase& c = GetParam();
    const Source& src = c.source();
    const uint64_t limit = c.limitKiB * 1024;
    const std::string dir = avitest::ScratchDir(std::string("record_cut_") + c.name);
    for (const std::string ext : {".avi", ".mp4", ".qvr"}) {
        SCOPED_TRACE(ext);
        const std::string out = dir + "/cut" + ext;
        const std::string play =
            kBin + "/qvrplay " + src.path + " --record " + out + " --free-run --pre-record 5 " + c.options;
        const RecordRun r = RunRecording(UnderFileSizeLimit(limit, play) + " 2>&1");
        ASSERT_EQ(r.status, 0) << "playback goes on: " << r.output;
        EXPECT_EQ(r.start, 0u) << r.output;
        EXPECT_EQ(r.end, uint32_t{QM_ERR_NO_MEMORY}) << "the size limit was reached: " << r.output;
        const std::vector<std::string> pictures = CheckedPictures(out);
        const size_t next = ExpectWholePacketsFromAKeyFrame(pictures, src);
        ASSERT_LT(next, src.packets.size()) << "the limit cut the recording";
        EXPECT_LE(qvrfix::ReadFile(out).size(), limit);
        EXPECT_LT(limit - BytesBeforeFiller(out), src.packets[next].bytes + kPictureOverhead)
            << pictures.size() << " pictures kept";
        ExpectReportedSpan(r, out);
        if (ext == ".qvr") continue;  // the engine read it back; a QVR file holds no AAC
        EXPECT_EQ(EnginePictures(out), pictures);
        // Sound and pictures reach the file as their decode threads hand
        // them over, so a cut may end the sound elsewhere than the
        // pictures; what sound it keeps is the source's, packet by packet.
        const Bytes sound = FfmpegSound(out);
        if (!sound.empty()) {
            EXPECT_GE(FindAtPacket(src.sound, sound, src.soundPackets), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RecordCut,
    ::testing::Values(CutCase{"in_the_finishing_100k", FfmpegSource, 100, ""},
                      CutCase{"in_the_finishing_500k", FfmpegSource, 500, ""},
                      // The time limit ends the recording at some 1.2 MB.
                      CutCase{"in_the_finishing_after_the_time_limit_300k", Mp4Source, 300, "--record-max-sec 4"},
                      // The recordings of the whole source (some 2.3 MB) meet
                      // the limit when the cache writes its first block out,
                      // or, past that block, in the finishing.
                      CutCase{"in_a_write_100k", Mp4Source, 100, ""},
                      CutCase{"in_a_write_1000k", Mp4Source, 1000, ""},
                      CutCase{"in_the_second_block_2100k", Mp4Source, 2100, ""},
                      // x264's B-frames with AAC sound, in a write and past
                      // the first block.
                      CutCase{"b_frames_in_a_write_300k", BFrameSource, 300, ""},
                      CutCase{"b_frames_in_a_write_1000k", BFrameSource, 1000, ""},
                      CutCase{"b_frames_in_the_second_block_2100k", BFrameSource, 2100, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// x264's B-frames recorded whole into each container: the QVR passes the
// structural check, every file holds the source's pictures as ffmpeg shows
// them (and the engine reads them back alike), and the engine shows them
// at the stream's pace, 40 ms apart (an AVI's frame rate is a whole number
// of frames over its whole span: within a ms of it).
TEST(RecordBFrames, EveryContainerHoldsThePicturesInTheOrderShown)
{
    const Source& src = BFrameSource();
    const std::string dir = avitest::ScratchDir("record_bframes");
    for (const std::string ext : {".qvr", ".mp4", ".avi"}) {
        SCOPED_TRACE(ext);
        const std::string out = dir + "/whole" + ext;
        const RecordRun r = Record(src, out, "--free-run --pre-record 5");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.end, 0u) << r.output;
        EXPECT_EQ(CheckedPictures(out), src.pictures);
        if (ext != ".qvr") {
            EXPECT_EQ(EnginePictures(out), src.pictures) << "the engine reads its own file";
        }
        const std::vector<uint64_t> times = EnginePictureTimes(out);
        ASSERT_EQ(times.size(), src.pictures.size());
        for (size_t k = 1; k < times.size(); ++k)
            EXPECT_NEAR(double(times[k] - times[k - 1]), 40.0, 1.0) << "picture " << k;
    }
}

// Under one size limit, the process's or the recording's own, an MP4
// recording holds at least the pictures an AVI recording holds: its index
// takes the place of no more samples than it needs.
TEST(RecordWriteError, ACutMp4KeepsAtLeastTheAvisPictures)
{
    const std::string dir = avitest::ScratchDir("record_cut_compare");
    const struct {
        const char* name;
        std::string (*command)(const std::string& out);
    } limits[] = {
        {"file-size limit of the process",
         [](const std::string& out) {
             return UnderFileSizeLimit(204800, kBin + "/qvrplay " + Mp4Source().path + " --record " + out +
                                                   " --free-run") +
                    " 2>&1";
         }},
        {"record-max-bytes", [](const std::string& out) {
             return kBin + "/qvrplay " + Mp4Source().path + " --record " + out +
                    " --free-run --record-max-bytes 204800 2>&1";
         }},
    };
    for (const auto& l : limits) {
        SCOPED_TRACE(l.name);
        size_t pictures[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const std::string out = dir + (k == 0 ? "/cut.avi" : "/cut.mp4");
            const RecordRun r = RunRecording(l.command(out));
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.end, uint32_t{QM_ERR_NO_MEMORY}) << r.output;
            EXPECT_EQ(RunCommand(kFfmpeg + " -v warning -i " + out + " -f null - 2>&1"), "") << out;
            pictures[k] = CheckedPictures(out).size();
        }
        EXPECT_GT(pictures[0], 10u);
        EXPECT_GE(pictures[1], pictures[0]) << "MP4 pictures against the AVI's";
    }
}

// Recorded in free run from the middle of a minute: nothing paces the
// decoders, yet the sound spans the pictures and starts with them.
TEST(RecordSpeed, FreeRunFromTheMiddleKeepsSoundAndPicturesTogether)
{
    const std::string dir = avitest::ScratchDir("record_free_run");
    for (const char* name : {"middle.avi", "middle.mp4"}) {
        SCOPED_TRACE(name);
        const std::string out = dir + "/" + name;
        const RecordRun r = RunRecording(kBin + "/qvrplay " + TEST_DATA_DIR + "/av_60s.mp4 --free-run --record " +
                                         out + " --record-from 30000 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.end, 0u) << r.output;
        std::map<std::string, std::pair<double, double>> spans;  // start, duration per stream type
        std::istringstream lines(RunCommand(kFfprobe + " -v error -show_entries stream=codec_type,start_time,duration"
                                                       " -of csv=p=0 " + out));
        for (std::string line; std::getline(lines, line);) {
            char type[16] = {};
            double start = 0, duration = 0;
            if (std::sscanf(line.c_str(), "%15[a-z],%lf,%lf", type, &start, &duration) == 3)
                spans[type] = {start, duration};
        }
        ASSERT_EQ(spans.size(), 2u) << out;
        EXPECT_NEAR(spans["video"].second, 29.0, 1.1);
        EXPECT_NEAR(spans["audio"].first, spans["video"].first, 0.2);
        EXPECT_NEAR(spans["audio"].second, spans["video"].second, 0.3);
    }
}

// At twice the speed sound is skipped, not decoded: each sample still
// reaches the recording once.
TEST(RecordSpeed, TwiceTheSpeedWritesEachSoundSampleOnce)
{
    const std::string out = avitest::ScratchDir("record_speed") + "/fast.mp4";
    const RecordRun r = Record(Mp4Source(), out, "--speed 2");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.end, 0u);
    EXPECT_EQ(RunCommand(kFfprobe + " -v warning " + out + " 2>&1"), "");
    const std::vector<std::string> pictures = avitest::FrameMd5(out);
    ExpectSourcePictures(pictures, Mp4Source().pictures);
    ExpectSourceSound(FfmpegSound(out), Mp4Source(), pictures.size());
}

// Samples of an engine MP4 as its recovery headers tell: type and end.
struct WrittenSample {
    uint16_t type;
    uint64_t end;
};

std::vector<WrittenSample> RecoveryHeaders(const Bytes& f)
{
    std::vector<WrittenSample> samples;
    size_t at = 0;
    while (at + 8 <= f.size() && std::string(reinterpret_cast<const char*>(&f[at + 4]), 4) != "mdat")
        at += GetUINT32(&f[at]);
    const size_t end = at + GetUINT32(&f[at]);
    for (at += 8; at + 16 <= end;) {
        const uint64_t sampleEnd = at + 16 + GetUINT32(&f[at + 8]);
        samples.push_back({GetUINT16(&f[at]), sampleEnd});
        at = sampleEnd;
    }
    return samples;
}

std::vector<std::string> PacketMd5(const std::string& file, const char* stream)
{
    return Md5Column(RunCommand(kFfmpeg + " -v error -i " + file + " -map 0:" + stream + " -c copy -f framemd5 - 2>/dev/null"),
                     "0,");
}

// Cuts of an engine MP4 recording of the source at points all over it, each
// repaired: the file keeps exactly its complete samples.
void ExpectCutsRepairToTheirCompleteSamples(const Source& src)
{
    const std::string dir = avitest::ScratchDir("record_repair");
    const std::string whole = dir + "/whole.mp4";
    ASSERT_EQ(Record(src, whole, "--free-run").end, 0u);
    const Bytes intact = qvrfix::ReadFile(whole);
    const std::vector<WrittenSample> samples = RecoveryHeaders(intact);
    ASSERT_GT(samples.size(), 100u);
    const std::vector<std::string> video = PacketMd5(whole, "v:0"), sound = PacketMd5(whole, "a:0");
    const uint32_t mdat = [&] {
        for (size_t at = 0; at + 8 <= intact.size(); at += GetUINT32(&intact[at]))
            if (std::string(reinterpret_cast<const char*>(&intact[at + 4]), 4) == "mdat") return uint32_t(at);
        return 0u;
    }();
    const size_t n = samples.size();
    const std::vector<uint64_t> cuts = {samples[0].end,          samples[1].end - 5,      samples[n / 3].end,
                                        samples[n / 2].end - 100, samples[n / 2].end + 7,  samples[n - 2].end + 3,
                                        samples[n - 1].end,       intact.size() - 20};
    for (uint64_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Bytes f(intact.begin(), intact.begin() + long(cut));
        SetUINT32(&f[mdat], 0);
        const std::string path = dir + "/cut.mp4";
        qvrfix::WriteFile(path, f);
        ASSERT_EQ(MP4_RepairFile(path.c_str(), nullptr), 0u);
        EXPECT_EQ(RunCommand(kFfprobe + " -v warning " + path + " 2>&1"), "");
        size_t videoKept = 0, soundKept = 0;
        for (const WrittenSample& w : samples)
            if (w.end <= cut) ++(w.type == 1 ? videoKept : soundKept);
        EXPECT_EQ(PacketMd5(path, "v:0"), std::vector<std::string>(video.begin(), video.begin() + long(videoKept)));
        if (soundKept) {
            EXPECT_EQ(PacketMd5(path, "a:0"), std::vector<std::string>(sound.begin(), sound.begin() + long(soundKept)));
        }
    }
}

// An engine MP4 cut at any point (a power loss) is repaired to exactly its
// complete samples, also one whose pictures are stored in another order
// than shown (B-frames).
TEST(RecordRepair, AnEngineMp4CutAnywhereRepairsToItsCompleteSamples)
{
    for (const Source* src : {&Mp4Source(), &BFrameSource()}) {
        SCOPED_TRACE(src->path);
        ExpectCutsRepairToTheirCompleteSamples(*src);
    }
}

// The client's side: one acknowledgement per accepted command, a second
// start refused while one runs, and a URL closed while recording finishes
// the file and says so with acknowledgement 14.
TEST(RecordCommands, StartEndAndCloseWhileRecording)
{
    const std::string dir = avitest::ScratchDir("record_commands");
    engine_test::Client c;
    ASSERT_EQ(c.Open(Mp4Source().path), 0u);
    c.ConfigureAll();
    QVRMME_URLSetPreRecordTime(c.engine, c.handle, 5);
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), 0u);
    const std::string first = dir + "/first.qvr", second = dir + "/second.mp4";
    ASSERT_EQ(c.Do(QVRMME_URLRecordStart(c.engine, c.handle, first.c_str(), uint32_t(first.size() + 1), 0, 0),
                   QM_CMD_ACK_RECORDSTART),
              0u);
    EXPECT_TRUE(QVRMME_URLIsRecording(c.engine, c.handle));
    EXPECT_EQ(QVRMME_URLRecordStart(c.engine, c.handle, second.c_str(), uint32_t(second.size() + 1), 0, 0),
              uint32_t{QM_ERR_INVALID_STATE});
    ASSERT_TRUE(c.WaitFrames([](const auto& f) { return f.size() >= 40; }));
    ASSERT_EQ(c.Do(QVRMME_URLRecordEnd(c.engine, c.handle), QM_CMD_ACK_RECORDEND), 0u);
    EXPECT_FALSE(QVRMME_URLIsRecording(c.engine, c.handle));
    EXPECT_TRUE(ParseQvr(first).finished);

    ASSERT_EQ(c.Do(QVRMME_URLRecordStart(c.engine, c.handle, second.c_str(), uint32_t(second.size() + 1), 0, 0),
                   QM_CMD_ACK_RECORDSTART),
              0u);
    ASSERT_TRUE(c.WaitFrames([](const auto& f) { return f.size() >= 80; }));
    ASSERT_EQ(c.Close(), 0u);
    engine_test::Ack a;
    ASSERT_TRUE(c.Wait(QM_CMD_ACK_RECORDEND, &a));
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(RunCommand(kFfprobe + " -v warning " + second + " 2>&1"), "");
    ExpectSourcePictures(avitest::FrameMd5(second), Mp4Source().pictures);
    EXPECT_EQ(c.PendingAcks(), 0u);
}

// ---- The record layer on its own, fed like the decode threads feed it ----

const qvrfix::H264Stream& Pictures()
{
    static const qvrfix::H264Stream h =
        qvrfix::SplitAnnexB(qvrfix::ReadFile(std::string(TEST_DATA_DIR) + "/h264_640x480.h264"));
    return h;
}

uint64_t PictureTime(size_t k)
{
    return kSourceStart + k * 1000 / 30;
}

// A URL with the fixture's H.264 stream (id 1) and G.726-32 sound (id 2),
// its record layer, and the queue that receives 604.
class Layer {
public:
    explicit Layer(uint32_t videoBitrate = 2000000)
    {
        QVRMME_Create(&engine_, nullptr, nullptr, nullptr);
        UT_MSGQ_Create(&queue);
        url.info.handle = 1;
        QVRMME_STREAM_INFO* v = QM_NewStreamInfo();
        v->streamId = 1;
        v->type = QM_STREAM_VIDEO;
        v->codec = QM_CODEC_H264;
        v->width = 640;
        v->height = 480;
        v->bitrate = videoBitrate;
        QM_AddStreamConfigBlob(v, Pictures().sps.data(), uint32_t(Pictures().sps.size()));
        QM_AddStreamConfigBlob(v, Pictures().pps.data(), uint32_t(Pictures().pps.size()));
        QVRMME_STREAM_INFO* a = QM_NewStreamInfo();
        a->streamId = 2;
        a->type = QM_STREAM_AUDIO;
        a->codec = QM_CODEC_G726_32;
        a->sampleRate = 8000;
        a->channels = 1;
        a->bitrate = 32768;
        url.info.pStream[0] = v;
        url.info.pStream[1] = a;
        url.info.streamCount = 2;
        ML_Create(&ml, engine_, &url, queue);
    }
    ~Layer()
    {
        ML_Delete(ml);
        QM_FreeURLInfo(&url.info);
        UT_MSGQ_Delete(queue);
        QVRMME_Delete(engine_);
    }
    uint32_t Start(const std::string& path, uint32_t preRecordSec, uint32_t maxBytes = 0)
    {
        std::free(url.info.pRecordPath);
        url.info.pRecordPath = strdup(path.c_str());
        url.info.recordPathLen = uint32_t(path.size() + 1);
        url.info.preRecordSec = preRecordSec;
        url.info.recordMaxBytes = maxBytes;
        return ML_Open(ml);
    }
    // Picture k of an endless run of the fixture's pictures (key frames
    // every 30), as the QVR source delivers it: behind a start code.
    uint32_t PushPicture(size_t k)
    {
        Bytes data = {0, 0, 0, 1};
        const Bytes& unit = Pictures().units[k % Pictures().units.size()].payload;
        data.insert(data.end(), unit.begin(), unit.end());
        return Push(1, data, PictureTime(k));
    }
    uint32_t PushSound(size_t k)
    {
        return Push(2, Bytes(256, uint8_t(k)), kSourceStart + k * 64);
    }
    uint32_t Push(uint16_t id, Bytes data, uint64_t time)
    {
        UT_BUFFER_NODE node{};
        node.pData = data.data();
        node.size = uint32_t(data.size());
        node.timestamp = time;
        return ML_PushSample(ml, id, &node);
    }

    IL_URL_CTX url;
    UT_MSGQ* queue = nullptr;
    ML_CTX* ml = nullptr;

private:
    QVRMME_CTX* engine_ = nullptr;
};

TEST(RecordLayer, PathKinds)
{
    const struct {
        const char* path;
        uint32_t length;
        uint32_t kind;
    } cases[] = {
        {"rec.MP4", 8, ML_KIND_MP4},  {"rec.qvr", 8, ML_KIND_QVR},   {"rec.avi", 8, ML_KIND_AVI},
        {"rec.avi", 7, ML_KIND_AVI},  // the length need not count the NUL
        {"rec.avi", 6, ML_KIND_NONE},  // nothing past the length is read
        {"rec.mkv", 8, ML_KIND_NONE}, {".mp4", 5, ML_KIND_MP4},     {"mp4", 4, ML_KIND_NONE},
        {"", 1, ML_KIND_NONE},        {nullptr, 5, ML_KIND_NONE},
    };
    for (const auto& c : cases) EXPECT_EQ(FileExtensionCheck(c.path, c.length), c.kind) << (c.path ? c.path : "null");
}

// Pictures 0-99 played before the start, 100-179 after it: the recording
// begins at the first key frame inside the pre-record window.
TEST(RecordLayer, PreRecordWindowStartsAtAKeyFrame)
{
    const std::string dir = avitest::ScratchDir("record_layer_window");
    const struct {
        uint32_t preRecordSec;
        size_t firstPicture;
    } cases[] = {{0, 120}, {2, 60}, {1, 90}, {30, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("pre-record " + std::to_string(c.preRecordSec));
        Layer l;
        for (size_t k = 0; k < 100; ++k) ASSERT_EQ(l.PushPicture(k), 0u);
        const std::string out = dir + "/window" + std::to_string(c.preRecordSec) + ".mp4";
        ASSERT_EQ(l.Start(out, c.preRecordSec), 0u);
        for (size_t k = 100; k < 180; ++k) ASSERT_EQ(l.PushPicture(k), 0u);
        EXPECT_EQ(ML_Close(l.ml), 0u);
        EXPECT_EQ(l.url.info.recordFirstTime, PictureTime(c.firstPicture));
        EXPECT_EQ(l.url.info.recordLastTime, PictureTime(179));
        EXPECT_EQ(avitest::FrameMd5(out).size(), 180 - c.firstPicture) << "every picture from there on, once";
    }
}

// A ring too small for 20 s drops whole groups of pictures: what it keeps
// starts at a key frame and has no holes.
TEST(RecordLayer, AFullRingDropsWholeGroups)
{
    const std::string out = avitest::ScratchDir("record_layer_ring") + "/ring.mp4";
    // 20 s at this rate hold about one and a half groups of the fixture.
    uint64_t groupBytes = 0;
    for (size_t k = 0; k < 30; ++k) groupBytes += Pictures().units[k].payload.size() + 4;
    Layer l(uint32_t(groupBytes * 3 / 2 * 8 / 20));
    for (size_t k = 0; k < 100; ++k) ASSERT_EQ(l.PushPicture(k), 0u);
    ASSERT_EQ(l.Start(out, 30), 0u);
    ASSERT_EQ(l.PushPicture(100), 0u);
    EXPECT_EQ(ML_Close(l.ml), 0u);
    const uint64_t first = l.url.info.recordFirstTime;
    EXPECT_TRUE(first == PictureTime(60) || first == PictureTime(90)) << first - kSourceStart;
    const size_t firstPicture = first == PictureTime(60) ? 60 : 90;
    EXPECT_EQ(avitest::FrameMd5(out).size(), 101 - firstPicture);
}

// Sound pushed before the first picture waits in its ring; the MP4 writer
// does not take G.726, which leaves the recording without sound rather
// than ending it.
TEST(RecordLayer, RefusedStreamIsLeftOut)
{
    const std::string out = avitest::ScratchDir("record_layer_refused") + "/video_only.mp4";
    Layer l;
    ASSERT_EQ(l.Start(out, 0), 0u);
    for (size_t k = 0; k < 60; ++k) {
        ASSERT_EQ(l.PushSound(k), 0u);
        ASSERT_EQ(l.PushPicture(k), 0u);
    }
    EXPECT_EQ(ML_Close(l.ml), 0u);
    EXPECT_EQ(RunCommand(kFfprobe + " -v error -show_entries stream=codec_type -of csv=p=0 " + out), "video\n");
}

// A write error (here the size limit on the first drained picture) ends
// the recording: 604 names it with the recording's number, later samples
// go to the rings again and the close reports the error.
TEST(RecordLayer, AWriteErrorIsReportedOnceAndTheCloseCarriesIt)
{
    const std::string out = avitest::ScratchDir("record_layer_error") + "/small.qvr";
    Layer l;
    for (size_t k = 0; k < 40; ++k) ASSERT_EQ(l.PushPicture(k), 0u);
    ASSERT_EQ(l.Start(out, 5, 1000), 0u);
    const uint32_t number = ML_RecordingNumber(l.ml);
    EXPECT_NE(number, 0u);
    EXPECT_EQ(l.PushPicture(40), uint32_t{QM_ERR_NO_MEMORY});
    UT_MSG msg{};
    ASSERT_TRUE(UT_MSGQ_TryRead(l.queue, &msg));
    EXPECT_EQ(msg.id, uint32_t{ML_MSG_WRITE_ERROR});
    EXPECT_EQ(msg.p0, uint32_t{QM_ERR_NO_MEMORY});
    EXPECT_EQ(msg.p1, number);
    EXPECT_EQ(l.PushPicture(41), 0u) << "kept in the ring again";
    EXPECT_FALSE(UT_MSGQ_TryRead(l.queue, &msg));
    EXPECT_EQ(ML_RecordingNumber(l.ml), number);
    EXPECT_EQ(ML_Close(l.ml), uint32_t{QM_ERR_NO_MEMORY});
    EXPECT_EQ(ML_RecordingNumber(l.ml), 0u);
    EXPECT_EQ(ML_Close(l.ml), 0u) << "an idle layer closes with 0";
}

// The QVR writer's layout: SNUM and NAME only when the URL has them, the
// first record right behind the header with the first index entry on it,
// 36-byte record headers for samples with camera mask data, DURA 1 for a
// recording of one instant.
TEST(QvrWriter, HeaderRecordsAndIndex)
{
    const std::string dir = avitest::ScratchDir("qvr_writer_layout");
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "serial and name" : "no texts");
        Layer l;
        const std::string out = dir + (named ? "/named.qvr" : "/plain.qvr");
        l.url.info.pSerial = named ? strdup("SN42") : nullptr;
        l.url.info.pName = named ? strdup("Cam") : nullptr;
        l.url.info.pRecordPath = strdup(out.c_str());
        ML_QVR* w = nullptr;
        ASSERT_EQ(ML_QVR_Create(&w, nullptr, nullptr), 0u);
        ASSERT_EQ(ML_QVR_Open(w, &l.url.info), 0u);
        ASSERT_EQ(ML_QVR_SetStream(w, 1, QM_CODEC_H264, 640, 480, 0, 0, 0, 1, 1, 0, 1000), 0u);
        ASSERT_EQ(ML_QVR_SetStream(w, 2, QM_CODEC_G726_32, 0, 0, 8000, 1, 16, 1, 1, 0, 1000), 0u);
        EXPECT_EQ(ML_QVR_SetStream(w, 3, QM_CODEC_H263, 0, 0, 0, 0, 0, 1, 1, 0, 1000), uint32_t{QM_ERR_NOT_SUPPORTED});
        Bytes picture = {0, 0, 0, 1};
        picture.insert(picture.end(), Pictures().units[0].payload.begin(), Pictures().units[0].payload.end());
        Bytes sound(256, 7);
        UT_BUFFER_NODE node{};
        node.pData = sound.data();
        node.size = uint32_t(sound.size());
        node.timestamp = kSourceStart;
        EXPECT_EQ(ML_QVR_PushSample(w, 2, &node), 0u) << "sound before the first picture is left out";
        node.pData = picture.data();
        node.size = uint32_t(picture.size());
        node.maskType = 2;
        node.maskCount = 3;
        node.maskBlock[0] = 0x00010002;
        EXPECT_EQ(ML_QVR_PushSample(w, 1, &node), 0u);
        node.pData = sound.data();
        node.size = uint32_t(sound.size());
        node.maskType = node.maskCount = 0;
        EXPECT_EQ(ML_QVR_PushSample(w, 2, &node), 0u);
        EXPECT_EQ(ML_QVR_PushSample(w, 9, &node), uint32_t{QM_ERR_INVALID_ARG});
        EXPECT_EQ(ML_QVR_Close(w), 0u);
        ML_QVR_Delete(w);

        const Bytes f = qvrfix::ReadFile(out);
        ASSERT_GT(f.size(), 100u);
        const std::string head(f.begin(), f.begin() + 40);
        EXPECT_EQ(head.find("SNUM") != std::string::npos, named);
        EXPECT_EQ(head.find("NAME") != std::string::npos, named);
        const size_t data = 4 + GetUINT32(&f[4]);
        ASSERT_EQ(std::string(f.begin() + long(data) + 4, f.begin() + long(data) + 8), "DATA");
        const size_t first = data + 8;
        EXPECT_EQ(GetUINT16(&f[first + 4]), 36u) << "mask data: 36-byte header";
        EXPECT_EQ(GetUINT16(&f[first + 6]), 1u);
        EXPECT_EQ(GetUINT32(&f[first + 8]), 0u);
        EXPECT_EQ(GetUINT16(&f[first + 12]), 24u);
        EXPECT_EQ(GetUINT16(&f[first + 16]), 2u);
        EXPECT_EQ(GetUINT16(&f[first + 18]), 3u);
        EXPECT_EQ(GetUINT32(&f[first + 20]), 0x00010002u);
        EXPECT_EQ(f[first + 36], Pictures().units[0].payload[0]) << "the NAL unit without its start code";
        const size_t second = first + GetUINT32(&f[first]);
        EXPECT_EQ(GetUINT16(&f[second + 4]), 12u);
        EXPECT_EQ(GetUINT16(&f[second + 6]), 2u);
        const size_t index = data + GetUINT32(&f[data]);
        ASSERT_EQ(std::string(f.begin() + long(index) + 4, f.begin() + long(index) + 8), "INDX");
        EXPECT_EQ(GetUINT32(&f[index]), 16u);
        EXPECT_EQ(GetUINT32(&f[index + 8]), 0u);
        EXPECT_EQ(GetUINT32(&f[index + 12]), first);
        EXPECT_EQ(index + 16, f.size());
        const QvrFile q = ParseQvr(out);
        EXPECT_TRUE(q.finished);
        EXPECT_EQ(q.sound, sound);
        const size_t dura = std::string(f.begin(), f.begin() + long(data)).find("DURA");
        EXPECT_EQ(GetUINT32(&f[dura + 4]), 1u) << "a recording of one instant lasts 1 ms";
    }
}

// Two decode threads push while the engine thread starts and ends
// recordings into every kind of file (run under ThreadSanitizer too).
TEST(RecordLayer, PushingWhileRecordingsStartAndEnd)
{
    const std::string dir = avitest::ScratchDir("record_layer_threads");
    Layer l;
    std::atomic<bool> stop{false};
    std::thread video([&] {
        for (size_t k = 0; !stop; ++k) l.PushPicture(k);
    });
    std::thread sound([&] {
        for (size_t k = 0; !stop; ++k) l.PushSound(k);
    });
    const char* kinds[] = {".mp4", ".qvr", ".avi"};
    for (int i = 0; i < 12; ++i) {
        const std::string out = dir + "/rec" + std::to_string(i) + kinds[i % 3];
        ASSERT_EQ(l.Start(out, uint32_t(i % 2)), 0u);
        // Wait (bounded) until the recording has its first picture.
        for (int spin = 0; spin < 100000 && IL_Load(l.url.info.recordFirstTime) == 0; ++spin) std::this_thread::yield();
        const uint32_t rc = ML_Close(l.ml);
        EXPECT_TRUE(rc == QM_ERR_OK || rc == QM_ERR_INVALID_DATA) << rc;
        if (rc == QM_ERR_OK && i % 3 != 1) {
            EXPECT_EQ(RunCommand(kFfprobe + " -v warning " + out + " 2>&1"), "") << out;
        }
    }
    stop = true;
    video.join();
    sound.join();
}

}  // namespace
