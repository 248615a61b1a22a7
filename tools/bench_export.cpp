// AVI export benchmark, run by hand (not a test):
//   bench_export TEST_DATA_DIR [WORK_DIR]
// For a 10-, a 30- and a 100-minute 720x480 recording at about 1 Mbit/s
// with G.726 sound (four seconds made by ffmpeg, repeated), medians of 3
// runs of:
// - the engine's export of the whole recording to AVI, started and awaited
//   as a client does (QVRMME_ExportOpen, acknowledgement 20, ExportClose):
//   the work runs on the engine's export worker;
// - cp of the recording;
// - ffmpeg -c copy of the same elementary streams (extracted beforehand,
//   untimed) into an AVI file.
// The export only copies records, so its goal is at most 2x cp, and its
// time per minute of recording the same at every length.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bytes_be.h"
#include "qvr_fixture.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::Ms;

constexpr uint32_t kRoundMs = 4000;  // length of the fixture

// The four-second fixture: its pictures and its records (video at 30 fps,
// 256-byte G.726 blocks), repeated round after round to make a long
// recording. Every round starts with its own key frame.
struct Round {
    qvrfix::H264Stream video;
    qvrfix::Bytes g726;
    std::vector<qvrfix::Record> records;
};

bool Shell(const std::string& command)
{
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Four seconds of 720x480 pictures at the recorder's rate of about 1 Mbit/s
// (a key frame every second), so that 100 minutes stay well within the 2 GB
// an AVI file may hold. Empty when ffmpeg fails.
qvrfix::Bytes RoundPictures(const std::string& work)
{
    const std::string path = work + "/bench_export_round.h264";
    const bool made = Shell(std::string(FFMPEG_EXECUTABLE) +
                            " -v error -y -f lavfi -i testsrc2=size=720x480:rate=30:duration=4 -c:v libx264"
                            " -profile:v baseline -preset ultrafast -pix_fmt yuv420p"
                            " -x264-params keyint=30:min-keyint=30:scenecut=0:bframes=0"
                            " -b:v 1M -maxrate 1M -bufsize 1M -f h264 " + path);
    qvrfix::Bytes pictures = made ? qvrfix::ReadFile(path) : qvrfix::Bytes{};
    std::filesystem::remove(path);
    return pictures;
}

Round FixtureRound(const std::string& dataDir, const std::string& work)
{
    Round r;
    r.video = qvrfix::SplitAnnexB(RoundPictures(work));
    r.g726 = qvrfix::ReadFile(dataDir + "/tone_8k.g726");
    r.records = qvrfix::Interleave(r.video, r.g726, true);
    return r;
}

bool WriteBytes(FILE* out, const qvrfix::Bytes& bytes)
{
    return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

bool PatchU32(FILE* out, uint64_t offset, uint32_t value)
{
    uint8_t b[4];
    SetUINT32(b, value);
    return std::fseek(out, long(offset), SEEK_SET) == 0 && std::fwrite(b, 1, 4, out) == 4;
}

// Writes a finished recording of the given rounds record by record (a long
// recording is larger than what should be held in memory): the header of
// the fixture writer, DATA, INDX, then DURA and the DATA size patched.
bool WriteRecording(const std::string& path, const Round& round, int rounds)
{
    qvrfix::Options o;
    o.width = 720;
    o.finished = false;
    const qvrfix::Layout head = qvrfix::Build(round.video, {}, o);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    bool ok = WriteBytes(out, head.file);
    uint64_t at = head.file.size();
    uint32_t lastTime = 0;
    qvrfix::Bytes index, record;
    for (int i = 0; ok && i < rounds; ++i)
        for (qvrfix::Record r : round.records) {
            r.time += uint32_t(i) * kRoundMs;
            if (r.streamId == 1 && r.idr) {
                qvrfix::Put32(index, r.time);
                qvrfix::Put32(index, uint32_t(at));
            }
            record.clear();
            qvrfix::PutRecord(record, r, r.streamId);
            ok = ok && WriteBytes(out, record);
            at += record.size();
            lastTime = r.time;
        }
    qvrfix::Bytes indx;
    qvrfix::PutChunk(indx, "INDX", index);
    ok = ok && WriteBytes(out, indx) && PatchU32(out, head.duraOffset, lastTime) &&
         PatchU32(out, head.dataHeaderOffset, uint32_t(at - head.dataHeaderOffset));
    return std::fclose(out) == 0 && ok;
}

// The same rounds as elementary streams for ffmpeg: the video in Annex B
// with its parameter sets before every key frame, the sound as it is.
bool WriteElementaryStreams(const std::string& h264, const std::string& g726, const Round& round, int rounds)
{
    const qvrfix::Bytes startCode = {0, 0, 0, 1};
    qvrfix::Bytes once;
    for (const auto& unit : round.video.units) {
        for (const qvrfix::Bytes* part : {&round.video.sps, &round.video.pps, &unit.payload}) {
            if (!unit.idr && part != &unit.payload) continue;
            once.insert(once.end(), startCode.begin(), startCode.end());
            once.insert(once.end(), part->begin(), part->end());
        }
    }
    FILE* video = std::fopen(h264.c_str(), "wb");
    FILE* sound = std::fopen(g726.c_str(), "wb");
    bool ok = video && sound;
    for (int i = 0; ok && i < rounds; ++i) ok = WriteBytes(video, once) && WriteBytes(sound, round.g726);
    if (video) ok = std::fclose(video) == 0 && ok;
    if (sound) ok = std::fclose(sound) == 0 && ok;
    return ok;
}

template <typename F>
double TimeMedian(F run)
{
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        Shell("sync");
        const auto start = Clock::now();
        if (!run()) return -1;
        times.push_back(Ms(Clock::now() - start));
    }
    return Median(times);
}

// The export of the whole recording through the engine's worker.
bool EngineExport(const std::string& qvr, const std::string& avi)
{
    engine_test::Client c;
    if (QVRMME_ExportOpen(c.engine, qvr.c_str(), 0, 0x0FFFFFFF, avi.c_str()) != QM_ERR_OK) return false;
    engine_test::Ack a;
    const bool ended = c.Wait(QM_CMD_ACK_EXPORT_END, &a, 3600);
    QVRMME_ExportClose(c.engine);
    return ended && a.result == QM_ERR_OK;
}

int Bench(const Round& round, const std::string& work, int minutes)
{
    const std::string base = work + "/bench_export_" + std::to_string(minutes) + "min";
    const std::string qvr = base + ".qvr", avi = base + ".avi", copy = base + ".copy.qvr";
    const std::string h264 = base + ".h264", g726 = base + ".g726", ffavi = base + ".ffmpeg.avi";
    const int rounds = minutes * 60000 / int(kRoundMs);
    if (!WriteRecording(qvr, round, rounds) || !WriteElementaryStreams(h264, g726, round, rounds)) {
        std::fprintf(stderr, "bench_export: cannot write into %s\n", work.c_str());
        return 1;
    }
    const double exportMs = TimeMedian([&] { return EngineExport(qvr, avi); });
    const double cpMs = TimeMedian([&] { return Shell("cp " + qvr + " " + copy); });
    const double ffmpegMs = TimeMedian([&] {
        return Shell(std::string(FFMPEG_EXECUTABLE) + " -v quiet -y -f h264 -framerate 30 -i " + h264 +
                     " -f g726 -code_size 4 -sample_rate 8000 -i " + g726 + " -map 0 -map 1 -c copy " + ffavi);
    });
    const std::string files[] = {qvr, avi, copy, h264, g726, ffavi};
    const uint64_t bytes = std::filesystem::file_size(qvr);
    for (const std::string& f : files) std::filesystem::remove(f);
    if (exportMs < 0 || cpMs < 0 || ffmpegMs < 0) {
        std::fprintf(stderr, "bench_export: a run failed (%d min)\n", minutes);
        return 1;
    }
    std::printf("%3d min, %6.1f MB: export %6.0f ms (%5.1f ms/min), cp %5.0f ms, ffmpeg -c copy %5.0f ms; "
                "export/cp %.2f, export/ffmpeg %.2f\n",
                minutes, bytes / 1e6, exportMs, exportMs / minutes, cpMs, ffmpegMs,
                exportMs / cpMs, exportMs / ffmpegMs);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_export TEST_DATA_DIR [WORK_DIR]\n");
        return 2;
    }
    const std::string work = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    const Round round = FixtureRound(argv[1], work);
    if (round.video.units.empty() || round.g726.empty()) {
        std::fprintf(stderr, "bench_export: cannot make the four-second fixture in %s\n", work.c_str());
        return 1;
    }
    for (int minutes : {10, 30, 100})
        if (Bench(round, work, minutes) != 0) return 1;
    return 0;
}
