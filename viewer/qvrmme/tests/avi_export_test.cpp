// AVI export of a recording: what other players read in the file, the
// pictures it holds, and that no failure is reported as success or leaves
// a partial file behind.

#include <gtest/gtest.h>

#include <atomic>

#include "SL_Export.h"
#include "avi_test_support.h"
#include "engine_client.h"

namespace {

using avitest::AviFile;

constexpr uint64_t kStart = 1700000000000ULL;

const std::string& SourceH264()
{
    static const std::string path = std::string(TEST_DATA_DIR) + "/h264_640x480.h264";
    return path;
}

// The fixture recording: 4 s of 30 fps video (a key frame every second)
// with G.726-32 sound in 64-ms blocks. Its first key frame opens with the
// encoder's SEI, as the engine's recordings of other files do.
const std::string& Recording()
{
    static const std::string path = [] {
        const std::string dir = avitest::ScratchDir("avi_export_src", true);
        qvrfix::Options o;
        o.keepSei = true;
        qvrfix::WriteFile(dir + "/rec.qvr", qvrfix::MakeRecording(o).file);
        return dir + "/rec.qvr";
    }();
    return path;
}

std::string ExportWithQvrplay(const std::string& out, const std::string& range, int* status)
{
    return avitest::RunCommand(std::string(BIN_DIR) + "/qvrplay " + Recording() + " --export " + out +
                   (range.empty() ? "" : " --range " + range) + " 2>/dev/null",
               status);
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

struct RangeCase {
    const char* name;
    std::string range;
    size_t firstFrame, lastFrame;  // pictures of the source expected, inclusive
    uint32_t audioChunks;
};

void PrintTo(const RangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExportRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ExportRange, OpensCleanlyWithTheSourcePicturesAndSound)
{
    const RangeCase& c = GetParam();
    const std::string out = avitest::ScratchDir(std::string("avi_export_") + c.name) + "/out.avi";
    int status = -1;
    EXPECT_EQ(ExportWithQvrplay(out, c.range, &status), "export result=0 QM_ERR_OK\n");
    ASSERT_EQ(status, 0);

    // Other players read it without a word.
    EXPECT_EQ(avitest::RunCommand(std::string(FFPROBE_EXECUTABLE) + " -v warning " + out + " 2>&1"), "");
    EXPECT_EQ(avitest::RunCommand(std::string(FFMPEG_EXECUTABLE) + " -v warning -i " + out + " -map 0:a -f s16le - 2>&1 >/dev/null"),
              "");
    const std::string audio = avitest::RunCommand(std::string(FFPROBE_EXECUTABLE) +
                                  " -v error -select_streams a -show_entries stream=codec_name,sample_rate,bit_rate "
                                  "-count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + out);
    EXPECT_EQ(audio, "adpcm_g726,8000,32000," + std::to_string(c.audioChunks) + "\n");

    // Exactly the source's pictures of the range, from the key frame at or
    // before its start.
    const auto source = avitest::FrameMd5(SourceH264());
    ASSERT_GT(source.size(), c.lastFrame);
    const std::vector<std::string> expected(source.begin() + long(c.firstFrame), source.begin() + long(c.lastFrame) + 1);
    EXPECT_EQ(avitest::FrameMd5(out), expected);

    // Start time: the recording's plus the time of its first picture.
    const AviFile f = avitest::ParseAvi(out);
    ASSERT_TRUE(f.sttmPresent);
    EXPECT_EQ(f.sttm, kStart + c.firstFrame * 1000 / 30);
    EXPECT_EQ(f.software, "DorQuanex Converter");

    // Every chunk is in the index at its place; key flags on the key frames
    // and every audio chunk; each video chunk opens with its parameter sets.
    const qvrfix::H264Stream h = qvrfix::SplitAnnexB(qvrfix::ReadFile(SourceH264()));
    ASSERT_EQ(f.index.size(), f.chunks.size());
    size_t frame = c.firstFrame;
    for (size_t i = 0; i < f.chunks.size(); ++i) {
        const avitest::Chunk& chunk = f.chunks[i];
        const avitest::IndexEntry& e = f.index[i];
        EXPECT_EQ(e.tag, chunk.tag);
        EXPECT_EQ(e.offset + f.moviFourcc, chunk.offset);
        EXPECT_EQ(e.size, chunk.size);
        if (chunk.tag == "01wb") {
            EXPECT_EQ(e.flags, 16u);
            continue;
        }
        ASSERT_EQ(chunk.tag, "00dc");
        EXPECT_EQ(e.flags, h.units[frame].idr ? 16u : 0u) << "frame " << frame;
        const uint8_t* data = &f.bytes[chunk.offset + 8];
        EXPECT_EQ(std::memcmp(data, "\0\0\0\1", 4), 0);
        EXPECT_EQ(std::memcmp(data + 4, h.sps.data(), h.sps.size()), 0);
        ++frame;
    }
    EXPECT_EQ(frame, c.lastFrame + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ExportRange,
    ::testing::Values(RangeCase{"whole", "", 0, 119, 62},
                      // 1500 ms lies inside the second group of pictures (key
                      // frame at 1000 ms); the picture at exactly 2500 ms is in.
                      RangeCase{"mid_gop", "1500:2500", 30, 75, 24}),
    [](const auto& info) { return std::string(info.param.name); });

// A write the file-size limit of the process cuts short fails the export
// as any failed write does.
TEST(ExportFailure, AFileSizeLimitIsReportedAndLeavesNoFile)
{
    const std::string out = avitest::ScratchDir("avi_export_fsize") + "/out.avi";
    int status = -1;
    const std::string said = avitest::RunCommand(
        avitest::UnderFileSizeLimit(200 * 1024, std::string(BIN_DIR) + "/qvrplay " + Recording() + " --export " + out) +
            " 2>/dev/null",
        &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(said.rfind("export result=", 0), 0u) << said;
    EXPECT_EQ(said.find("QM_ERR_OK"), std::string::npos) << said;
    EXPECT_FALSE(Exists(out));
}

TEST(ExportFailure, FullDiskAndReadOnlyFolderAreReportedAndLeaveNoFile)
{
    const std::string dir = avitest::ScratchDir("avi_export_fail");
    const std::string full = dir + "/full", readOnly = dir + "/ro";
    avitest::RunCommand("mkdir -p " + full + " " + readOnly);
    avitest::Mounted small(full, "size=256k");
    avitest::Mounted locked(readOnly, "ro,size=64k");
    if (!small.ok() || !locked.ok()) GTEST_SKIP() << "needs root to mount small file systems";

    for (const std::string& out : {full + "/out.avi", readOnly + "/out.avi"}) {
        int status = -1;
        const std::string said = ExportWithQvrplay(out, "", &status);
        EXPECT_NE(status, 0) << out;
        EXPECT_EQ(said.rfind("export result=", 0), 0u) << said;
        EXPECT_EQ(said.find("QM_ERR_OK"), std::string::npos) << said;
        EXPECT_FALSE(Exists(out)) << out;
    }
}

TEST(ExportFailure, SourcesThatAreNoRecordingLeaveNoFile)
{
    const std::string dir = avitest::ScratchDir("avi_export_refused");
    qvrfix::Options unfinished;
    unfinished.finished = false;
    qvrfix::WriteFile(dir + "/unfinished.qvr", qvrfix::MakeRecording(unfinished).file);
    qvrfix::WriteFile(dir + "/tiny.qvr", qvrfix::Bytes{'Q', 'V', 'R', '1'});
    const std::string out = dir + "/out.avi";
    struct Case {
        std::string source;
        uint32_t result;
    } cases[] = {{dir + "/unfinished.qvr", QM_ERR_INVALID_DATA},
                 {dir + "/tiny.qvr", QM_ERR_INVALID_DATA},
                 {dir + "/missing.qvr", QM_ERR_FILE_NOT_FOUND}};
    for (const Case& c : cases) {
        EXPECT_EQ(SL_Export_File(c.source.c_str(), 0, 0x0FFFFFFF, out.c_str(), nullptr), c.result) << c.source;
        EXPECT_FALSE(Exists(out)) << c.source;
    }

    // The destination must never be the recording itself: creating it
    // would empty the recording.
    const std::string copy = dir + "/copy.qvr";
    qvrfix::WriteFile(copy, qvrfix::ReadFile(Recording()));
    EXPECT_EQ(SL_Export_File(copy.c_str(), 0, 0x0FFFFFFF, copy.c_str(), nullptr), QM_ERR_INVALID_ARG);
    EXPECT_EQ(qvrfix::ReadFile(copy), qvrfix::ReadFile(Recording()));
}

// A record the walk cannot read ends the export with the source's code; a
// stop ends it with 3. Either way the file is finished over the chunks
// written before: other players and the engine read exactly those pictures.
TEST(ExportFailure, ADamagedRecordOrAStopKeepsAFinishedFileOfWhatCameBefore)
{
    const std::string dir = avitest::ScratchDir("avi_export_cut");
    const qvrfix::Layout recording = qvrfix::MakeRecording();
    const size_t damaged = recording.recordOffsets.size() / 2;
    size_t picturesBefore = 0;
    for (size_t k = 0; k < damaged; ++k)
        picturesBefore += GetUINT16(&recording.file[recording.recordOffsets[k] + 6]) == 1;  // the video track
    qvrfix::Bytes file = recording.file;
    SetUINT32(&file[recording.recordOffsets[damaged]], 0x7FFFFFF0);  // a size past the data
    qvrfix::WriteFile(dir + "/damaged.qvr", file);
    const auto source = avitest::FrameMd5(SourceH264());
    const std::atomic<bool> stop{true};
    const struct {
        const char* name;
        std::string source;
        const std::atomic<bool>* stop;
        uint32_t result;
        size_t pictures;
    } cases[] = {{"damaged record", dir + "/damaged.qvr", nullptr, QM_ERR_INVALID_DATA, picturesBefore},
                 {"stop before the walk", Recording(), &stop, QM_ERR_INVALID_STATE, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir + "/out.avi";
        EXPECT_EQ(SL_Export_File(c.source.c_str(), 0, 0x0FFFFFFF, out.c_str(), c.stop), c.result);
        ASSERT_TRUE(Exists(out));
        const AviFile f = avitest::ParseAvi(out);
        EXPECT_EQ(f.index.size(), f.chunks.size());
        if (c.pictures == 0) {
            EXPECT_TRUE(f.chunks.empty());
            continue;
        }
        EXPECT_EQ(avitest::RunCommand(std::string(FFPROBE_EXECUTABLE) + " -v warning " + out + " 2>&1"), "");
        const std::vector<std::string> expected(source.begin(), source.begin() + long(c.pictures));
        EXPECT_EQ(avitest::FrameMd5(out), expected);
        const std::string played =
            avitest::RunCommand(std::string(BIN_DIR) + "/qvrplay " + out + " --free-run --framemd5 2>/dev/null");
        EXPECT_EQ(engine_test::FramemdHashes(played), expected);
    }
}

// A record whose time lies outside the recording (a damaged header) is
// neither the end of the range nor a time of the file: the export holds
// every picture and sound block of the range, plays as the source does and
// keeps the recording's length; qvrplay reports success only then.
TEST(ExportDamagedTime, ARecordTimeOutsideTheRecordingLosesNothing)
{
    const std::string dir = avitest::ScratchDir("avi_export_bad_time");
    const qvrfix::Layout recording = qvrfix::MakeRecording();
    std::vector<size_t> video, audio;  // record numbers
    for (size_t k = 0; k < recording.recordOffsets.size(); ++k)
        (GetUINT16(&recording.file[recording.recordOffsets[k] + 6]) == 1 ? video : audio).push_back(k);
    ASSERT_EQ(video.size(), 120u);
    const uint32_t duration = GetUINT32(&recording.file[recording.duraOffset]);
    const auto source = avitest::FrameMd5(SourceH264());
    const struct {
        const char* name;
        size_t record;
        uint32_t time;
        std::string range;
        size_t firstFrame, lastFrame;
        uint32_t audioChunks;
    } cases[] = {
        {"picture at the largest time", video[61], 0xFFFFFFFF, "", 0, 119, 62},
        {"key frame past the end", video[60], duration + 5000, "", 0, 119, 62},
        {"sound block at the largest time", audio[31], 0xFFFFFFFF, "", 0, 119, 62},
        {"picture inside a range", video[45], 0xFFFFFFFF, "1000:2000", 30, 60, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvrfix::Bytes file = recording.file;
        SetUINT32(&file[recording.recordOffsets[c.record] + 8], c.time);
        qvrfix::WriteFile(dir + "/damaged.qvr", file);
        const std::string out = dir + "/out.avi";
        int status = -1;
        EXPECT_EQ(avitest::RunCommand(std::string(BIN_DIR) + "/qvrplay " + dir + "/damaged.qvr --export " + out +
                                          (c.range.empty() ? "" : " --range " + c.range),
                                      &status),
                  "export result=0 QM_ERR_OK\n");
        EXPECT_EQ(status, 0);
        const std::string counted = avitest::RunCommand(
            std::string(FFPROBE_EXECUTABLE) + " -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
            out);
        EXPECT_EQ(counted, std::to_string(c.lastFrame - c.firstFrame + 1) + "\n" + std::to_string(c.audioChunks) + "\n");
        const std::vector<std::string> expected(source.begin() + long(c.firstFrame),
                                                source.begin() + long(c.lastFrame) + 1);
        EXPECT_EQ(avitest::FrameMd5(out), expected);
        // The header's frame rate and length come from the real times.
        const std::string seconds = avitest::RunCommand(std::string(FFPROBE_EXECUTABLE) +
                                                        " -v error -select_streams v -show_entries stream=duration "
                                                        "-of csv=p=0 " + out);
        EXPECT_NEAR(std::atof(seconds.c_str()), (c.lastFrame - c.firstFrame) / 30.0, 0.1) << seconds;
    }
}

TEST(ExportInterface, OneExportAtATimeEachAcknowledgedOnce)
{
    const std::string dir = avitest::ScratchDir("avi_export_engine");
    engine_test::Client c;
    EXPECT_EQ(QVRMME_ExportOpen(nullptr, "a", 0, 1, "b"), uint32_t{QM_ERR_INVALID_ARG});
    EXPECT_EQ(QVRMME_ExportOpen(c.engine, nullptr, 0, 1, "b"), uint32_t{QM_ERR_INVALID_ARG});
    ASSERT_EQ(QVRMME_ExportOpen(c.engine, Recording().c_str(), 0, 0x0FFFFFFF, (dir + "/a.avi").c_str()), 0u);
    EXPECT_EQ(QVRMME_ExportOpen(c.engine, Recording().c_str(), 0, 0x0FFFFFFF, (dir + "/b.avi").c_str()),
              uint32_t{QM_ERR_INVALID_STATE});
    engine_test::Ack a;
    ASSERT_TRUE(c.Wait(QM_CMD_ACK_EXPORT_END, &a));
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(QVRMME_ExportClose(c.engine), 0u);
    EXPECT_TRUE(Exists(dir + "/a.avi"));
    EXPECT_FALSE(Exists(dir + "/b.avi"));
    EXPECT_FALSE(c.Wait(QM_CMD_ACK_EXPORT_END, &a, 1));

    // An export still running when the engine goes is stopped and closed.
    ASSERT_EQ(QVRMME_ExportOpen(c.engine, Recording().c_str(), 0, 0x0FFFFFFF, (dir + "/c.avi").c_str()), 0u);
}

}  // namespace
