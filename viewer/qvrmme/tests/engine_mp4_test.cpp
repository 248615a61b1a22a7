// MP4 files played through the engine's interface and the headless
// player: the pictures equal ffmpeg's, the sound equals ffmpeg's decode, and
// seeks, stop and close are answered as for QVR recordings. Streams that
// change mid-way are played from MP4 and AVI files alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "engine_client.h"
#include "qvr_fixture.h"

namespace {

using engine_test::Ack;
using engine_test::Client;
using engine_test::FramemdHashes;
using engine_test::RunCommand;

std::string Data(const std::string& name) { return qvrfix::DataDir() + "/" + name; }

TEST(Mp4Play, PicturesAndSoundEqualFfmpeg)
{
    for (const char* name : {"av_moov_end.mp4", "av_faststart.mp4", "av_edit.mp4"}) {
        SCOPED_TRACE(name);
        int status = 0;
        const std::string wav = (std::filesystem::temp_directory_path() / ("mp4play_" + std::to_string(getpid()) + ".wav")).string();
        const std::string out = RunCommand(std::string(BIN_DIR) + "/qvrplay " + Data(name) +
                                               " --free-run --framemd5 --wav " + wav + " 2>/dev/null", &status);
        EXPECT_EQ(status, 0) << out;
        const std::string reference = RunCommand(std::string(FFMPEG_EXECUTABLE) + " -v error -threads 1 -i " +
                                                     Data(name) + " -map 0:v -f framemd5 -", &status);
        const auto expected = FramemdHashes(reference);
        ASSERT_EQ(expected.size(), 120u);
        EXPECT_EQ(FramemdHashes(out), expected);

        const qvrfix::Bytes played = qvrfix::ReadFile(wav);
        ASSERT_GT(played.size(), 44u);
        EXPECT_EQ(GetUINT16LE(&played[22]), 1);      // channels
        EXPECT_EQ(GetUINT32LE(&played[24]), 8000u);  // sample rate
        const std::string decoded = RunCommand(std::string(FFMPEG_EXECUTABLE) + " -v error -i " + Data(name) +
                                                   " -map 0:a -f s16le -", &status);
        // The engine's AAC decoder gives nothing for the first frame; ffmpeg
        // drops the first frame only where the edit list says so. Compare at
        // the better of the two alignments, one frame (1024 samples) apart.
        const auto* ref = reinterpret_cast<const uint8_t*>(decoded.data());
        const size_t played16 = (played.size() - 44) / 2, decoded16 = decoded.size() / 2;
        double best = -1e9;
        for (size_t lead : {size_t{0}, size_t{1024}}) {
            const size_t count = std::min(played16, decoded16 - std::min(decoded16, lead));
            ASSERT_GT(count, 30000u);
            double signal = 0, error = 0;
            for (size_t i = 0; i < count; ++i) {
                const double want = int16_t(GetUINT16LE(ref + 2 * (i + lead)));
                const double got = int16_t(GetUINT16LE(&played[44 + 2 * i]));
                signal += want * want;
                error += (want - got) * (want - got);
            }
            best = std::max(best, 10 * std::log10(signal / std::max(error, 1.0)));
        }
        EXPECT_GT(best, 40.0);
        std::filesystem::remove(wav);
    }
}

// Seeks while opened and while playing show the first picture at or after
// the target; stop and play start again; close is answered once.
TEST(Mp4Play, SeekStopAndCloseAreAnswered)
{
    Client c;
    ASSERT_EQ(c.Open(Data("av_moov_end.mp4")), QM_ERR_OK);
    c.ConfigureAll();
    ASSERT_EQ(c.configured.size(), 2u);
    for (const Ack& a : c.configured) EXPECT_EQ(a.result, QM_ERR_OK);
    struct Case {
        uint64_t target, shown;
    } cases[] = {{1000, 1000}, {1500, 1500}, {99999, 3966}, {0, 0}};  // play then starts from the start
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target);
        Ack a;
        ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, k.target), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
        EXPECT_EQ(a.value, k.shown);
        EXPECT_EQ(c.State(), QM_URL_STATE_OPENED);
    }
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    Ack a;
    ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, 2500), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
    EXPECT_EQ(a.value, 2500u);
    ASSERT_EQ(c.Do(QVRMME_URLStop(c.engine, c.handle), QM_CMD_ACK_URLSTOP), QM_ERR_OK);
    c.ClearFrames();
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    std::map<uint16_t, Ack> ends;
    while (ends.size() < 2 && c.Wait(QM_CMD_ACK_URLPLAYEND, &a)) ends[a.streamId] = a;
    ASSERT_EQ(ends.size(), 2u);
    const auto frames = c.Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().time, 0u);  // played again from the start
    EXPECT_EQ(c.Close(), QM_ERR_OK);
    EXPECT_EQ(c.PendingAcks(), 0u);
}

// ffmpeg's picture hashes, each picture at the size it was coded at (by
// default ffmpeg scales every picture to the first one's size) and none
// doubled or dropped for a constant rate. options:
// the decoder's, in front of the input.
std::vector<std::string> FfmpegHashes(const std::string& path, const std::string& options = "")
{
    int status = 0;
    return FramemdHashes(RunCommand(std::string(FFMPEG_EXECUTABLE) + " -v error -threads 1 " + options + " -i " +
                                        path + " -map 0:v -fps_mode passthrough -autoscale 0 -f framemd5 -",
                                    &status));
}

// qvrplay's picture hashes of a file played without pacing.
std::vector<std::string> PlayedHashes(const std::string& path, int* status)
{
    return FramemdHashes(
        RunCommand(std::string(BIN_DIR) + "/qvrplay " + path + " --free-run --framemd5 2>/dev/null", status));
}

struct Picture {
    uint64_t time;  // ms
    std::string md5;
};

// qvrplay's framemd5 lines: each picture's time (ms from the first) and hash.
std::vector<Picture> PlayedPictures(const std::string& out)
{
    std::vector<Picture> pictures;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("0,", 0) != 0) continue;
        pictures.push_back({std::stoull(line.substr(2)), line.substr(line.rfind(' ') + 1)});
    }
    return pictures;
}

// The presentation times ffprobe gives the file's pictures, in ms, in the
// order they are shown.
std::vector<uint64_t> PresentationTimes(const std::string& path)
{
    int status = 0;
    std::istringstream lines(RunCommand(std::string(FFPROBE_EXECUTABLE) +
                                            " -v error -select_streams v:0 -show_entries frame=pts_time"
                                            " -of default=nw=1:nk=1 " + path,
                                        &status));
    std::vector<uint64_t> times;
    for (std::string line; std::getline(lines, line);) times.push_back(uint64_t(std::llround(std::stod(line) * 1000)));
    return times;
}

std::string ScratchPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + name)).string();
}

// The file with its edit list starting one picture later: the first
// picture is still decoded (the others refer to it) but not shown.
std::string WithFirstPictureLeftOut(const std::string& source, const std::string& name)
{
    qvrfix::Bytes file = qvrfix::ReadFile(Data(source));
    const std::string text(file.begin(), file.end());
    const size_t elst = text.find("elst"), stts = text.find("stts");
    EXPECT_EQ(file[elst + 4], 0);  // version 0: u32 duration, i32 media time
    const uint32_t pictureDuration = GetUINT32(&file[stts + 16]);
    SetUINT32(&file[elst + 16], GetUINT32(&file[elst + 16]) + pictureDuration);
    const std::string path = ScratchPath(name);
    qvrfix::WriteFile(path, file);
    return path;
}

// H.264 with B-frames is stored in decode order with composition offsets:
// the pictures come out as ffmpeg shows them, each at its presentation
// time, with the edit list ffmpeg writes, without one, and with an edit
// that leaves the first picture out. Paced play shows them at those times
// too, in increasing order (pictures it drops as late aside).
TEST(Mp4Play, BFramePicturesComeAtTheirCompositionTimes)
{
    for (const std::string bframes : {"bf3", "bf2", "bf0"}) {
        for (const std::string edit : {"", "_noedit", "_first_left_out"}) {
            const std::string source = "h264_" + bframes + (edit == "_noedit" ? edit : "") + ".mp4";
            const bool leftOut = edit == "_first_left_out";
            const std::string path = leftOut ? WithFirstPictureLeftOut(source, "_" + bframes + edit + ".mp4")
                                             : Data(source);
            SCOPED_TRACE(bframes + edit);
            const auto hashes = FfmpegHashes(path);
            const auto times = PresentationTimes(path);
            ASSERT_EQ(hashes.size(), leftOut ? 74u : 75u);
            ASSERT_EQ(times.size(), hashes.size());
            int status = 0;
            const auto freeRun = PlayedPictures(
                RunCommand(std::string(BIN_DIR) + "/qvrplay " + path + " --free-run --framemd5 2>/dev/null", &status));
            EXPECT_EQ(status, 0);
            ASSERT_EQ(freeRun.size(), hashes.size());
            for (size_t i = 0; i < freeRun.size(); ++i) {
                EXPECT_EQ(freeRun[i].md5, hashes[i]) << i;
                EXPECT_EQ(freeRun[i].time, times[i] - times[0]) << i;
            }
            if (bframes == "bf3") {
                const auto paced = PlayedPictures(
                    RunCommand(std::string(BIN_DIR) + "/qvrplay " + path + " --framemd5 2>/dev/null", &status));
                EXPECT_EQ(status, 0);
                ASSERT_FALSE(paced.empty());
                size_t next = 0;
                for (const Picture& shown : paced) {
                    const auto at = std::find(hashes.begin() + long(next), hashes.end(), shown.md5);
                    ASSERT_NE(at, hashes.end()) << "shown out of order at " << shown.time;
                    const size_t index = size_t(at - hashes.begin());
                    EXPECT_EQ(shown.time, times[index] - times[0]) << index;
                    next = index + 1;
                }
            }
            if (leftOut) std::filesystem::remove(path);
        }
    }
}

// Seeks go by presentation times: the picture shown and the position
// answered are those of the first picture at or after the target.
TEST(Mp4Play, SeeksInAFileWithBFramesShowThePictureAtTheTarget)
{
    for (const char* name : {"h264_bf3.mp4", "h264_bf3_noedit.mp4"}) {
        SCOPED_TRACE(name);
        const auto hashes = FfmpegHashes(Data(name));
        const auto times = PresentationTimes(Data(name));
        ASSERT_EQ(hashes.size(), 75u);
        Client c;
        ASSERT_EQ(c.Open(Data(name)), QM_ERR_OK);
        c.ConfigureAll();
        for (const uint64_t target : {1500u, 1000u, 20u, 2010u}) {
            SCOPED_TRACE(target);
            const size_t index = size_t(std::lower_bound(times.begin(), times.end(), target) - times.begin());
            ASSERT_LT(index, times.size());
            Ack a;
            ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, target), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
            EXPECT_EQ(a.value, times[index]);
            const auto frames = c.Frames();
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(frames.back().time, times[index]);
            EXPECT_EQ(frames.back().md5, hashes[index]);
        }
        EXPECT_EQ(c.Close(), QM_ERR_OK);
    }
}

// The file with the slice data of every picture that no other refers to
// and that is shown before `before` ms overwritten, so that decoding one of
// them fails with a line in the engine's log.
std::string WithNonReferencePicturesSpoilt(const std::string& source, uint64_t before, const std::string& name)
{
    int status = 0;
    std::istringstream packets(RunCommand(std::string(FFPROBE_EXECUTABLE) +
                                              " -v error -select_streams v:0 -show_entries packet=pts_time,pos,size"
                                              " -of csv=p=0 " + Data(source),
                                          &status));
    qvrfix::Bytes file = qvrfix::ReadFile(Data(source));
    for (std::string line; std::getline(packets, line);) {
        double seconds = 0;
        size_t size = 0, pos = 0;
        if (std::sscanf(line.c_str(), "%lf,%zu,%zu", &seconds, &size, &pos) != 3 || seconds * 1000 >= double(before))
            continue;
        for (size_t at = pos; at + 5 <= pos + size;) {
            const size_t length = GetUINT32(&file[at]);
            const uint8_t header = file[at + 4];
            if ((header & 0x1F) == 1 && (header & 0x60) == 0)
                std::fill(file.begin() + long(at + 5), file.begin() + long(at + 4 + length), 0xFF);
            at += 4 + length;
        }
    }
    const std::string path = ScratchPath(name);
    qvrfix::WriteFile(path, file);
    return path;
}

// A paused seek decodes only what the picture at the target needs: the
// pictures before it that no other refers to are not decoded (spoilt here,
// any decode of them would be logged), and the picture shown is ffmpeg's.
// Targets: on a key frame (the group before it is not needed), just after
// one, on a B-frame no other refers to, between key frames, and after the
// last key frame.
TEST(Mp4Play, APausedSeekDecodesOnlyWhatThePictureAtTheTargetNeeds)
{
    const auto hashes = FfmpegHashes(Data("h264_bf3.mp4"));
    const auto times = PresentationTimes(Data("h264_bf3.mp4"));
    ASSERT_EQ(hashes.size(), 75u);
    for (const uint64_t target : {1000u, 1020u, 1080u, 1500u, 2010u}) {
        SCOPED_TRACE(target);
        const size_t index = size_t(std::lower_bound(times.begin(), times.end(), target) - times.begin());
        ASSERT_LT(index, times.size());
        const std::string path = WithNonReferencePicturesSpoilt("h264_bf3.mp4", target, "_spoilt.mp4");
        const std::string log = ScratchPath("_spoilt.log");
        {
            Client c(log.c_str());
            ASSERT_EQ(c.Open(path), QM_ERR_OK);
            c.ConfigureAll();
            Ack a;
            ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, target), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
            EXPECT_EQ(a.value, times[index]);
            const auto frames = c.Frames();
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames.back().time, times[index]);
            EXPECT_EQ(frames.back().md5, hashes[index]);
            EXPECT_EQ(c.Close(), QM_ERR_OK);
        }
        const qvrfix::Bytes lines = qvrfix::ReadFile(log);
        EXPECT_EQ(std::string(lines.begin(), lines.end()).find("DEC_ERROR"), std::string::npos);
        std::filesystem::remove(path);
        std::filesystem::remove(log);
    }
}

// The file with its first sample entry of the given format (avc1, mp4v)
// given another width and height.
std::string WithEntrySize(const std::string& source, const char* format, const std::string& name, uint16_t width,
                          uint16_t height)
{
    qvrfix::Bytes file = qvrfix::ReadFile(Data(source));
    const std::string text(file.begin(), file.end());
    const size_t entry = text.find(format, text.find("stsd"));
    SetUINT16(&file[entry + 28], width);
    SetUINT16(&file[entry + 30], height);
    const std::string path = ScratchPath(name);
    qvrfix::WriteFile(path, file);
    return path;
}

// A baseline sequence parameter set for a picture of the given macroblocks,
// padded with zeros to the length given.
qvrfix::Bytes SequenceParameterSet(uint32_t mbWidth, uint32_t mbHeight, size_t length)
{
    std::vector<bool> bits;
    auto put = [&](uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    };
    auto ue = [&](uint32_t value) {
        const int size = 32 - __builtin_clz(value + 1);
        put(0, size - 1);
        put(value + 1, size);
    };
    put(66, 8), put(0xC0, 8), put(40, 8);  // profile, constraints, level
    ue(0), ue(0), ue(2), ue(1), put(0, 1);  // id, frame number bits, POC type 2, one reference
    ue(mbWidth - 1), ue(mbHeight - 1);
    put(1, 1), put(1, 1), put(0, 1), put(0, 1), put(1, 1);  // frames only, 8x8 inference, no crop, no VUI, stop bit
    qvrfix::Bytes sps(length, 0);
    sps[0] = 0x67;
    for (size_t i = 0; i < bits.size(); ++i) sps[1 + i / 8] |= uint8_t(bits[i] << (7 - i % 8));
    return sps;
}

// The container's picture size is a hint: the stream's own parameter sets
// decide, whatever the avc1 entry says.
TEST(Mp4Play, TheStreamsOwnPictureSizeWinsOverTheContainers)
{
    const auto expected = FfmpegHashes(Data("av_moov_end.mp4"));
    ASSERT_EQ(expected.size(), 120u);
    for (const auto& [width, height] : {std::pair{32768, 32768}, {320, 180}, {0, 0}, {1920, 1080}}) {
        const std::string label = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(label);
        const std::string path =
            WithEntrySize("av_moov_end.mp4", "avc1", "_avc1_" + label + ".mp4", uint16_t(width), uint16_t(height));
        int status = 0;
        EXPECT_EQ(PlayedHashes(path, &status), expected);
        EXPECT_EQ(status, 0);
        std::filesystem::remove(path);
    }
}

// A video stream whose own parameter set asks for more than the decoder
// holds is refused at the open: a file of it alone does not open, one with
// sound plays its sound, and the player says which stream it left out.
TEST(Mp4Play, APictureSizeBeyondTheDecoderIsRefusedAtTheOpen)
{
    const std::string base = (std::filesystem::temp_directory_path() / std::to_string(getpid())).string();
    int status = 0;
    RunCommand(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -y -i " + Data("av_moov_end.mp4") +
                   " -an -c copy " + base + "_video.mp4",
               &status);
    ASSERT_EQ(status, 0);
    const struct {
        std::string source;
        int exit;
        std::string output;
    } cases[] = {
        {base + "_video.mp4", QM_ERR_NOT_SUPPORTED, "qvrplay: open failed: QM_ERR_NOT_SUPPORTED (7)\n"},
        {Data("av_moov_end.mp4"), 0, "qvrplay: video stream 1 cannot be decoded\nframes=0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        qvrfix::Bytes file = qvrfix::ReadFile(c.source);
        const std::string text(file.begin(), file.end());
        const size_t avcC = text.find("avcC");
        ASSERT_NE(avcC, std::string::npos);
        const size_t spsAt = avcC + 4 + 8;  // behind the configuration's six bytes and the SPS length
        const qvrfix::Bytes sps = SequenceParameterSet(2048, 2048, GetUINT16(&file[spsAt - 2]));  // 32768 x 32768
        std::copy(sps.begin(), sps.end(), file.begin() + long(spsAt));
        const std::string path = base + "_sps_32768.mp4";
        qvrfix::WriteFile(path, file);
        const std::string out = RunCommand(std::string(BIN_DIR) + "/qvrplay " + path + " --free-run 2>&1", &status);
        EXPECT_EQ(WEXITSTATUS(status), c.exit);
        EXPECT_EQ(out.substr(0, c.output.size()), c.output);
        std::filesystem::remove(path);
    }
    std::filesystem::remove(base + "_video.mp4");
}

// New parameter sets inside the stream change the picture size from their
// key frame on, while playing and for the picture a seek shows.
TEST(Mp4Play, APictureSizeChangeInsideTheStreamIsFollowed)
{
    auto expected = FfmpegHashes(Data("size_a.h264"));
    const auto second = FfmpegHashes(Data("size_b.h264"));
    ASSERT_EQ(expected.size(), 30u);
    ASSERT_EQ(second.size(), 30u);
    expected.insert(expected.end(), second.begin(), second.end());
    int status = 0;
    EXPECT_EQ(PlayedHashes(Data("size_change.mp4"), &status), expected);
    EXPECT_EQ(status, 0);

    Client c;
    ASSERT_EQ(c.Open(Data("size_change.mp4")), QM_ERR_OK);
    c.ConfigureAll();
    for (const uint64_t target : {1500u, 500u, 1600u}) {  // into the new size, back, and on again
        SCOPED_TRACE(target);
        Ack a;
        ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, target), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
        ASSERT_EQ(a.value, target);
        const auto frames = c.Frames();
        ASSERT_FALSE(frames.empty());
        const bool small = target >= 1000;
        EXPECT_EQ(frames.back().width, small ? 176 : 320);
        EXPECT_EQ(frames.back().height, small ? 144 : 240);
        EXPECT_EQ(frames.back().md5, expected[target * 30 / 1000]);
    }
    EXPECT_EQ(c.Close(), QM_ERR_OK);
}

// H.264 streams joined end to end, as ffmpeg muxes them into MP4 and AVI:
// every picture of both parts, at its own size and in order, also where
// the decoder holds pictures back for B-frames when the size changes.
TEST(StreamChange, SizeAndProfileChangesPlayAsFfmpegDecodesThem)
{
    for (const char* name : {"change_size", "change_profile", "change_size_bframes"}) {
        for (const char* container : {".mp4", ".avi"}) {
            const std::string path = Data(std::string(name) + container);
            SCOPED_TRACE(path);
            const auto expected = FfmpegHashes(path);
            ASSERT_EQ(expected.size(), 50u);
            int status = 0;
            EXPECT_EQ(PlayedHashes(path, &status), expected);
            EXPECT_EQ(status, 0);
        }
    }
}

// The picture size of MPEG-4 Part 2 video is the one its layer header
// gives, whatever the mp4v entry says: no picture is lost to the size
// change, the first key frame included, nor the one the decoder holds for
// B-frames at the end.
TEST(StreamChange, Mpeg4PlaysAtItsOwnSizeWhateverTheContainerSays)
{
    // ffmpeg's SIMD paths for this codec are not bit-exact with its C path;
    // xvidcore matches the C path.
    const std::string xvidExact = "-cpuflags 0 -idct xvid";
    for (const char* source : {"mpeg4.mp4", "mpeg4_bframes.mp4"}) {
        const auto expected = FfmpegHashes(Data(source), xvidExact);
        ASSERT_EQ(expected.size(), 50u);
        for (const auto& [width, height] : {std::pair{320, 240}, {640, 480}, {176, 144}, {0, 0}}) {
            const std::string label = std::to_string(width) + "x" + std::to_string(height);
            SCOPED_TRACE(std::string(source) + " as " + label);
            const std::string path =
                WithEntrySize(source, "mp4v", "_mp4v_" + label + ".mp4", uint16_t(width), uint16_t(height));
            int status = 0;
            EXPECT_EQ(PlayedHashes(path, &status), expected);
            EXPECT_EQ(status, 0);
            std::filesystem::remove(path);
        }
    }
}

}  // namespace
