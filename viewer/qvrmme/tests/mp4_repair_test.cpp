// Repair of MP4 recordings a power loss left without their moov box: cut
// copies of recordings in the engine's and in the recorder's layout are
// repaired in place; ffprobe and ffmpeg must then read them without a
// warning, and their packets must be exactly the intact file's packets
// before the cut. Files that need no repair, or allow none, stay untouched.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "QVRMME.h"
#include "SL_RecoverMP4.h"
#include "engine_client.h"
#include "mp4_box_check.h"
#include "mp4_recording_fixture.h"

namespace {

using mp4rec::Bytes;
using mp4rec::Kind;

// Builds damaged recordings from a fixture, runs MP4_RepairFile on them and judges the result by
// its return code, its bytes and what external programs read from it. Repair puts the input into a
// temporary file and hands back the bytes before and after; ExpectRepairedTo compares these with
// the layout the input was cut from. FrameMd5 turns ffmpeg's packet listing into lists per stream,
// so that a repaired file can be held against an intact one. The source media and the two layouts
// are built once and shared as constants. The checks with external programs read the file by its
// path, so a test removes it only after them.
std::string TempPath(const std::string& name)
{
    // The process id keeps test processes that run at the same time from overwriting each other's
    // files. Within one process the name alone tells files apart.
    return (std::filesystem::temp_directory_path() / ("mp4_repair_" + std::to_string(getpid()) + "_" + name)).string();
}

Bytes ReadFile(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    Bytes bytes;
    // A file that cannot be opened reads as empty, so the caller's comparison fails rather than
    // this helper.
    if (!f) return bytes;
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
    std::fclose(f);
    return bytes;
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // A failed ASSERT leaves only this function, not the calling test, which goes on. ASSERT also
    // needs a function that returns void.
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

struct Output {
    int status;
    std::string text;
};

Output RunCommand(const std::string& command)
{
    // status stays -1 when the pipe cannot be opened. Otherwise it is the wait status from pclose,
    // so a nonzero exit code has to be taken out with WEXITSTATUS.
    Output out{-1, ""};
    // Standard error joins the text, which lets a test demand silence by expecting an empty
    // string. In a pipeline the redirection covers only the last command.
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
    out.status = pclose(pipe);
    return out;
}

// One framemd5 line of a packet: dts, pts, duration, size and MD5.
struct PacketLine {
    std::string timesSizeHash;  // dts, pts, size, MD5
    // Kept apart because a repair can't know how long the last packet lasted, while all other
    // fields must match exactly.
    std::string duration;
};

// Packets per stream, from ffmpeg's framemd5 muxer with stream copy.
std::map<int, std::vector<PacketLine>> FrameMd5(const std::string& path)
{
    const Output out = RunCommand(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -i '" + path +
                           "' -map 0 -c copy -f framemd5 -");
    std::map<int, std::vector<PacketLine>> streams;
    std::istringstream lines(out.text);
    std::string line;
    while (std::getline(lines, line)) {
        // framemd5 starts with header lines marked by '#'.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ',')) fields.push_back(field.substr(field.find_first_not_of(' ')));
        // A packet line has six fields: stream, dts, pts, duration, size and MD5. Anything else,
        // such as an error message mixed into the text, is skipped.
        if (fields.size() != 6) continue;
        // The line "0, 33, 33, 33, 1200, ab" goes to stream 0 as "33,33,1200,ab" with the duration
        // "33".
        streams[std::stoi(fields[0])].push_back({fields[1] + "," + fields[2] + "," + fields[4] + "," + fields[5], fields[3]});
    }
    return streams;
}

const mp4rec::Media& Media()
{
    // Loaded at the first call and kept until the process ends, so references to it stay valid in
    // every test.
    static const mp4rec::Media m = mp4rec::LoadMedia(std::string(TEST_DATA_DIR) + "/av_moov_end.mp4");
    return m;
}

const mp4rec::Layout& LayoutOf(Kind kind)
{
    // Both layouts are made at the first call, whichever kind is asked for. Tests get a const
    // reference and must copy the bytes before damaging them.
    static const mp4rec::Layout engine = mp4rec::MakeLayout(Media(), {Kind::Engine});
    static const mp4rec::Layout recorder = mp4rec::MakeLayout(Media(), {Kind::Recorder});
    return kind == Kind::Engine ? engine : recorder;
}

struct Repaired {
    uint32_t rc;
    Bytes file;
    std::string path;  // kept until the test removes it
    // The bytes as they were before the repair, to show what it changed.
    Bytes input;
};

Repaired Repair(const Bytes& input, const std::string& name, bool stop = false)
{
    const std::string path = TempPath(name);
    WriteFile(path, input);
    // With stop set, the flag is already raised when the repair begins, so the test doesn't depend
    // on timing.
    std::atomic<bool> stopFlag{stop};
    const uint32_t rc = MP4_RepairFile(path.c_str(), &stopFlag);
    return {rc, ReadFile(path), path, input};
}

// The repaired file holds exactly the first `samples` samples of the
// layout, passes the strict checker, ffprobe and an ffmpeg decode without a
// word, and its packets are the intact file's first packets.
void ExpectRepairedTo(const mp4rec::Layout& l, const Repaired& r, size_t samples,
                      const std::map<int, std::vector<PacketLine>>& intact)
{
    const mp4check::File parsed = mp4check::Check(r.file);
    ASSERT_EQ(parsed.error, "");
    // Needs at least one sample; with samples == 0 the index would wrap around.
    EXPECT_EQ(parsed.moovStart, l.sampleEnds[samples - 1]);  // right behind the last good sample
    // Nothing before the moov changed but the mdat size.
    Bytes before(r.file.begin(), r.file.begin() + long(parsed.moovStart));
    // Putting the input's old size back into the copy lets one comparison cover everything in
    // front of the moov. The input must reach at least to moovStart, as std::equal takes its
    // length from the first range.
    SetUINT32(&before[l.mdatStart], GetUINT32(&r.input[l.mdatStart]));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), r.input.begin()));
    // A box size counts its own header, so the mdat runs from the start of its header up to the
    // moov.
    EXPECT_EQ(GetUINT32(&r.file[l.mdatStart]), parsed.moovStart - l.mdatStart);
    std::map<uint16_t, std::vector<std::pair<uint64_t, uint32_t>>> expected, got;
    for (size_t k = 0; k < samples; ++k) {
        // Counting back from the sample's end gives the offset of the payload itself, without any
        // header that stands in front of it.
        const uint64_t start = l.sampleEnds[k] - Media().packets[k].data.size();
        expected[l.types[k]].push_back({start, uint32_t(Media().packets[k].data.size())});
    }
    for (const auto& track : parsed.tracks)
        for (const auto& s : track.samples) got[track.handler == "vide" ? 1 : 2].push_back({s.offset, s.size});
    // Offsets and sizes must agree in order. A track that is missing from the file gives an empty
    // list here and fails unless no samples were expected.
    EXPECT_EQ(got[1], expected[1]);
    EXPECT_EQ(got[2], expected[2]);

    const Output probe = RunCommand(std::string(FFPROBE_EXECUTABLE) + " -hide_banner -v warning -i '" + r.path + "'");
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.text, "");
    const Output decode =
        RunCommand(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v warning -i '" + r.path + "' -map 0 -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.text, "");
    const auto packets = FrameMd5(r.path);
    for (const auto& [stream, lines] : packets) {
        SCOPED_TRACE(stream);
        ASSERT_TRUE(intact.count(stream));
        const auto& reference = intact.at(stream);
        // Checked first because the loop below indexes the reference with the same i.
        ASSERT_LE(lines.size(), reference.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].timesSizeHash, reference[i].timesSizeHash) << "packet " << i;
            // The last packet's duration is a guess: the one before it.
            if (i + 1 < lines.size()) {
                EXPECT_EQ(lines[i].duration, reference[i].duration) << "packet " << i;
            }
        }
    }
    // The loop above only shows that the packets found are right. The total shows that none are
    // missing, and it also fails when ffmpeg listed nothing at all.
    size_t packetCount = 0;
    for (const auto& [stream, lines] : packets) packetCount += lines.size();
    EXPECT_EQ(packetCount, samples);
}

std::map<int, std::vector<PacketLine>> IntactPackets(Kind kind, const std::string& name)
{
    const std::string path = TempPath(name);
    WriteFile(path, LayoutOf(kind).file);
    auto packets = FrameMd5(path);
    // Only the packet list is needed later, so unlike Repair this leaves no file behind.
    std::filesystem::remove(path);
    return packets;
}

class Mp4Repair : public ::testing::TestWithParam<Kind> {};

// Checks the fixture itself: the other tests take their reference packets from our own layouts,
// which would prove little if those differed from ffmpeg's file.
TEST_P(Mp4Repair, IntactLayoutCarriesFfmpegsPackets)
{
    const auto source = FrameMd5(std::string(TEST_DATA_DIR) + "/av_moov_end.mp4");
    const auto ours = IntactPackets(GetParam(), "intact.mp4");
    ASSERT_EQ(ours.size(), 2u);
    for (int stream : {0, 1}) {
        const auto& mine = ours.at(stream);
        const auto& theirs = source.at(stream);
        // ffmpeg's file hides the encoder's priming frame behind an edit;
        // ours shows every frame.
        const size_t hidden = stream == 1 ? 1 : 0;
        // For audio, our packet 1 is ffmpeg's packet 0, hence the shifted index below. Times are
        // left out of the comparison.
        ASSERT_EQ(mine.size(), theirs.size() + hidden);
        for (size_t i = 0; i < theirs.size(); ++i) {
            // Same size and MD5 (the last two fields).
            const auto tail = [](const std::string& s) { return s.substr(s.find(',', s.find(',') + 1)); };
            EXPECT_EQ(tail(mine[i + hidden].timesSizeHash), tail(theirs[i].timesSizeHash));
        }
    }
}

TEST_P(Mp4Repair, CutRecordingsHoldExactlyTheSamplesBeforeTheCut)
{
    const mp4rec::Layout& l = LayoutOf(GetParam());
    const auto intact = IntactPackets(GetParam(), "reference.mp4");
    const size_t n = l.sampleEnds.size();
    const size_t mid = n / 2;
    const struct {
        const char* name;
        Bytes file;
        // The offset of the damage, from which the expected number of samples follows: a cut at
        // sampleEnds[7] keeps 8 samples, one at sampleStarts[40] + 7 keeps 40, and one behind
        // moovStart keeps all.
        uint64_t cut;
    } cuts[] = {
        {"power loss on a sample boundary", mp4rec::PowerLossAt(l, l.sampleEnds[7]), l.sampleEnds[7]},
        {"power loss inside a sample's first bytes", mp4rec::PowerLossAt(l, l.sampleStarts[40] + 7),
         l.sampleStarts[40] + 7},
        {"power loss mid-sample", mp4rec::PowerLossAt(l, (l.sampleStarts[mid] + l.sampleEnds[mid]) / 2),
         (l.sampleStarts[mid] + l.sampleEnds[mid]) / 2},
        {"power loss behind the last sample", mp4rec::PowerLossAt(l, l.moovStart), l.moovStart},
        {"finished file cut mid-sample", Bytes(l.file.begin(), l.file.begin() + long(l.sampleEnds[mid + 9] - 3)),
         l.sampleEnds[mid + 9] - 3},
        {"finished file cut inside moov", Bytes(l.file.begin(), l.file.begin() + long(l.moovStart + 100)),
         l.moovStart + 100},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        const Repaired r = Repair(c.file, "cut.mp4");
        ASSERT_EQ(r.rc, QM_ERR_OK);
        ExpectRepairedTo(l, r, mp4rec::CompleteSamples(l, c.cut), intact);
        std::filesystem::remove(r.path);
    }
}

TEST_P(Mp4Repair, ARepairCutShortBeforeItsLastPatchIsDoneAgain)
{
    const mp4rec::Layout& l = LayoutOf(GetParam());
    const Repaired first = Repair(mp4rec::PowerLossAt(l, l.sampleEnds[60] + 5), "first.mp4");
    ASSERT_EQ(first.rc, QM_ERR_OK);
    // Power lost again after the moov was made durable, before the mdat size.
    Bytes interrupted = first.file;
    // The size is the last thing a repair writes, so zeroing it in a repaired file gives the state
    // just before that step.
    SetUINT32(&interrupted[l.mdatStart], 0);
    const Repaired again = Repair(interrupted, "again.mp4");
    ASSERT_EQ(again.rc, QM_ERR_OK);
    // The second repair must replace the moov already there, not append another. The cut lies 5
    // bytes behind sample 60, so samples 0 to 60 make 61.
    EXPECT_EQ(again.file.size(), first.file.size());
    ExpectRepairedTo(l, again, 61, IntactPackets(GetParam(), "reference.mp4"));
    std::filesystem::remove(first.path);
    std::filesystem::remove(again.path);
}

TEST_P(Mp4Repair, FilesThatNeedNoOrAllowNoRepairAreUntouched)
{
    const mp4rec::Layout& l = LayoutOf(GetParam());
    mp4rec::Options mp4v{GetParam()};
    mp4v.videoCodec = "mp4v";
    Bytes foreignFirst = mp4rec::PowerLossAt(l, l.sampleEnds[20]);
    // Streams are numbered 1 for video and 2 for audio, so 3 is unknown. The engine's layout has
    // this number at the start of the sample, the recorder's at qvmeStart.
    SetUINT16(&foreignFirst[GetParam() == Kind::Engine ? l.sampleStarts[0] : l.qvmeStart], 3);
    const struct {
        const char* name;
        Bytes file;
        // The two refusals are told apart: a file that is already whole gives QM_ERR_REGULAR_FILE,
        // while damaged ones give one of the other two codes.
        uint32_t expected;
    } cases[] = {
        {"finished recording", l.file, QM_ERR_REGULAR_FILE},
        {"cut inside the mdat header", Bytes(l.file.begin(), l.file.begin() + long(l.mdatStart + 5)),
         QM_ERR_RECOVERY_IMPOSSIBLE},
        {"no sample behind the mdat header", mp4rec::PowerLossAt(l, l.mdatStart + 8), QM_ERR_INVALID_DATA},
        {"first sample of an unknown stream", foreignFirst, QM_ERR_INVALID_DATA},
        {"MPEG-4 Part 2 video", mp4rec::PowerLossAt(mp4rec::MakeLayout(Media(), mp4v), l.sampleEnds[20]),
         QM_ERR_RECOVERY_IMPOSSIBLE},
        {"no maker box", Bytes(l.file.begin(), l.file.begin() + 24), QM_ERR_RECOVERY_IMPOSSIBLE},
        {"eight bytes", Bytes(l.file.begin(), l.file.begin() + 8), QM_ERR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        const Repaired r = Repair(c.file, "untouched.mp4");
        EXPECT_EQ(r.rc, c.expected) << c.name;
        EXPECT_TRUE(r.file == c.file) << c.name;
        std::filesystem::remove(r.path);
    }
    // A cut on a sample boundary can be repaired, as the test of cut recordings shows, so the
    // refusal here comes from the stop flag alone.
    const Bytes cut = mp4rec::PowerLossAt(l, l.sampleEnds[50]);
    const Repaired stopped = Repair(cut, "stopped.mp4", true);
    EXPECT_EQ(stopped.rc, QM_ERR_INVALID_DATA);
    EXPECT_TRUE(stopped.file == cut);
    std::filesystem::remove(stopped.path);
}

TEST_P(Mp4Repair, LessThanABoxBehindTheMoovGrowsTheFile)
{
    const mp4rec::Layout& l = LayoutOf(GetParam());
    // The moov that 31 samples get, then a cut three bytes behind it (the
    // next sample, a key frame, is larger than the moov).
    const Repaired probe = Repair(mp4rec::PowerLossAt(l, l.sampleEnds[30]), "probe.mp4");
    ASSERT_EQ(probe.rc, QM_ERR_OK);
    const uint64_t moovEnd = probe.file.size();
    // The second cut must still lie inside sample 31. Then the same 31 samples are complete and
    // the moov has the same size as in the probe.
    ASSERT_GT(l.sampleEnds[31], moovEnd + 3);
    const Repaired r = Repair(mp4rec::PowerLossAt(l, moovEnd + 3), "grown.mp4");
    ASSERT_EQ(r.rc, QM_ERR_OK);
    // Three bytes are too few for a box header, which takes eight. With a moov ending at 10000,
    // the cut at 10003 becomes a file of 10008 bytes that ends in an empty free box.
    ASSERT_EQ(r.file.size(), moovEnd + 8);
    EXPECT_EQ(GetUINT32(&r.file[moovEnd]), 8u);
    EXPECT_EQ(std::string(r.file.begin() + long(moovEnd) + 4, r.file.begin() + long(moovEnd) + 8), "free");
    EXPECT_EQ(mp4check::Check(r.file).error, "");
    std::filesystem::remove(probe.path);
    std::filesystem::remove(r.path);
}

// The width and height of the first avc1 sample entry behind a stsd box.
std::pair<uint16_t, uint16_t> Avc1Size(const Bytes& file)
{
    const std::string text(file.begin(), file.end());
    // If there is no stsd, the inner search gives npos, the outer one then finds nothing either,
    // and the result is {0, 0}.
    const size_t entry = text.find("avc1", text.find("stsd"));
    if (entry == std::string::npos || entry + 32 > file.size()) return {0, 0};
    // Counted from the type "avc1": 4 bytes of type, 6 reserved, 2 of data reference index and 16
    // predefined or reserved come before the width at 28. The height follows at 30.
    return {GetUINT16(&file[entry + 28]), GetUINT16(&file[entry + 30])};
}

TEST_P(Mp4Repair, ADamagedPictureSizeInQvviGivesWayToTheParameterSets)
{
    const mp4rec::Layout& l = LayoutOf(GetParam());
    // Cut where the moov began, so every sample is complete and all pictures can be compared with
    // the source.
    const Bytes cut = mp4rec::PowerLossAt(l, l.moovStart);
    const std::string text(cut.begin(), cut.end());
    const size_t qvvi = text.find("qvvi");
    ASSERT_NE(qvvi, std::string::npos);
    const std::string reference =
        RunCommand(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -i " + TEST_DATA_DIR +
                   "/av_moov_end.mp4 -map 0:v -f framemd5 - | grep -v '^#' | cut -d, -f6")
            .text;
    // A size far too large, an empty one, and one that looks plausible: the last could not be
    // caught by a range check alone.
    for (const auto& [width, height] : {std::pair{32768, 32768}, {0, 0}, {320, 180}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        Bytes damaged = cut;
        // qvvi is the offset of the box type, so 4 bytes of type, 2 of track id and 4 of codec tag
        // give 10.
        SetUINT16(&damaged[qvvi + 10], uint16_t(width));  // behind the track id and the codec tag
        SetUINT16(&damaged[qvvi + 12], uint16_t(height));
        const Repaired r = Repair(damaged, "qvvi.mp4");
        ASSERT_EQ(r.rc, QM_ERR_OK);
        EXPECT_EQ(Avc1Size(r.file), std::make_pair(Media().width, Media().height));
        EXPECT_EQ(mp4check::Check(r.file).error, "");
        // The engine shows ffmpeg's pictures of the source.
        const Output played = RunCommand(std::string(BIN_DIR) + "/qvrplay '" + r.path +
                                         "' --free-run --framemd5 | grep '^0,' | cut -d, -f6");
        // The status of a pipeline is that of its last command, cut, so a player that fails shows
        // up here as missing or different MD5 lines.
        EXPECT_EQ(played.text, reference);
        std::filesystem::remove(r.path);
    }
}

// LayoutOf and the naming function below both take whatever isn't Engine for Recorder, so a
// further Kind needs a change in both.
INSTANTIATE_TEST_SUITE_P(Layouts, Mp4Repair, ::testing::Values(Kind::Engine, Kind::Recorder),
                         [](const auto& info) { return info.param == Kind::Engine ? "Engine" : "Recorder"; });

TEST(Mp4RepairRecorder, AudioOfAnUndescribedTrackIsLeftOut)
{
    mp4rec::Options noQvso{Kind::Recorder};
    // The audio samples are still in the mdat, but nothing describes their track. The repair must
    // succeed with the video alone rather than refuse the file.
    noQvso.withAudioDescription = false;
    const mp4rec::Layout l = mp4rec::MakeLayout(Media(), noQvso);
    const Repaired r = Repair(mp4rec::PowerLossAt(l, l.moovStart), "video_only.mp4");
    ASSERT_EQ(r.rc, QM_ERR_OK);
    const mp4check::File parsed = mp4check::Check(r.file);
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.tracks.size(), 1u);
    size_t videoSamples = 0;
    // The comparison adds 1 for each video sample and 0 for the others.
    for (uint16_t type : l.types) videoSamples += type == 1;
    EXPECT_EQ(parsed.tracks[0].samples.size(), videoSamples);
    std::filesystem::remove(r.path);
}

TEST(Mp4RepairEngine, ThroughTheEngineInterfaceAndQvrplay)
{
    const mp4rec::Layout& l = LayoutOf(Kind::Recorder);
    // Eleven bytes into what follows sample 90, so 91 samples are complete.
    const Bytes cut = mp4rec::PowerLossAt(l, l.sampleEnds[90] + 11);
    const std::string path = TempPath("engine.mp4");
    WriteFile(path, cut);
    {
        // The client lives only in this block, so it is gone before the file is read back and
        // before other processes open it.
        engine_test::Client c;
        EXPECT_EQ(c.Do(QVRMME_RecoverMP4Open(c.engine, path.c_str()), QM_CMD_ACK_RECOVERMP4_END), QM_ERR_OK);
        EXPECT_EQ(QVRMME_RecoverMP4Close(c.engine), QM_ERR_OK);
        EXPECT_EQ(QVRMME_RecoverMP4Open(nullptr, path.c_str()), QM_ERR_INVALID_ARG);
    }
    EXPECT_EQ(mp4check::Check(ReadFile(path)).error, "");

    // The headless player runs the same worker: the file needs no repair now.
    const Output again = RunCommand(std::string(BIN_DIR) + "/qvrplay '" + path + "' --repair");
    EXPECT_EQ(again.text, "repair=20 QM_ERR_REGULAR_FILE\n");
    // The player's exit code is the same number that it prints as the repair result.
    EXPECT_EQ(WEXITSTATUS(again.status), 20);
    // The engine has already repaired the file, so the damaged bytes are written again to give the
    // player something to repair.
    WriteFile(path, cut);
    const Output repaired = RunCommand(std::string(BIN_DIR) + "/qvrplay '" + path + "' --repair");
    EXPECT_EQ(repaired.text, "repair=0 QM_ERR_OK\n");
    EXPECT_EQ(WEXITSTATUS(repaired.status), 0);
    // The engine plays it: every complete video frame before the cut.
    size_t frames = 0;
    for (size_t k = 0; k < mp4rec::CompleteSamples(l, l.sampleEnds[90] + 11); ++k) frames += l.types[k] == 1;
    const Output played = RunCommand(std::string(BIN_DIR) + "/qvrplay '" + path + "' --free-run");
    EXPECT_EQ(WEXITSTATUS(played.status), 0) << played.text;
    // The space behind the number keeps a count of 45 from matching "frames=450".
    EXPECT_NE(played.text.find("frames=" + std::to_string(frames) + " "), std::string::npos) << played.text;
    std::filesystem::remove(path);
}

}  // namespace
