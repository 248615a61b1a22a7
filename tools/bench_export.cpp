// AVI export benchmark, run by hand (not a test):
//   bench_export TEST_DATA_DIR [WORK_DIR]
// For a 1- and a 10-minute 720x480 recording with G.726 sound (the
// four-second fixture repeated), medians of 3 runs of:
// - the engine's export of the whole recording to AVI;
// - cp of the recording;
// - ffmpeg -c copy of the same elementary streams (extracted beforehand,
//   untimed) into an AVI file.
// The export only copies records, so its goal is at most 2x cp.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SL_Export.h"
#include "qvr_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Streams {
    qvrfix::H264Stream video;
    qvrfix::Bytes g726;
};

// The four-second fixture repeated to the given length (every group of
// pictures starts with its own key frame).
Streams Repeated(const std::string& dataDir, int minutes)
{
    Streams s;
    s.video = qvrfix::SplitAnnexB(qvrfix::ReadFile(dataDir + "/h264_720x480.h264"));
    const auto unit = s.video.units;
    const qvrfix::Bytes tone = qvrfix::ReadFile(dataDir + "/tone_8k.g726");
    s.g726 = tone;
    for (int i = 1; i < minutes * 15; ++i) {
        s.video.units.insert(s.video.units.end(), unit.begin(), unit.end());
        s.g726.insert(s.g726.end(), tone.begin(), tone.end());
    }
    return s;
}

// The video as an Annex B stream with its parameter sets, for ffmpeg.
qvrfix::Bytes AnnexB(const qvrfix::H264Stream& h)
{
    const qvrfix::Bytes sc = {0, 0, 0, 1};
    qvrfix::Bytes out;
    for (const auto& unit : h.units) {
        if (unit.idr) {
            for (const auto* set : {&h.sps, &h.pps}) {
                out.insert(out.end(), sc.begin(), sc.end());
                out.insert(out.end(), set->begin(), set->end());
            }
        }
        out.insert(out.end(), sc.begin(), sc.end());
        out.insert(out.end(), unit.payload.begin(), unit.payload.end());
    }
    return out;
}

bool Shell(const std::string& command)
{
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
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

int Bench(const std::string& data, const std::string& work, int minutes)
{
    const std::string base = work + "/bench_export_" + std::to_string(minutes) + "min";
    const std::string qvr = base + ".qvr", avi = base + ".avi", copy = base + ".copy.qvr";
    const std::string h264 = base + ".h264", g726 = base + ".g726", ffavi = base + ".ffmpeg.avi";
    const Streams s = Repeated(data, minutes);
    qvrfix::Options o;
    o.width = 720;
    qvrfix::WriteFile(qvr, qvrfix::Build(s.video, qvrfix::Interleave(s.video, s.g726, true), o).file);
    qvrfix::WriteFile(h264, AnnexB(s.video));
    qvrfix::WriteFile(g726, s.g726);
    if (!std::filesystem::exists(qvr) || std::filesystem::file_size(qvr) == 0) {
        std::fprintf(stderr, "bench_export: cannot write into %s\n", work.c_str());
        return 1;
    }
    const double exportMs = TimeMedian([&] { return SL_Export_File(qvr.c_str(), 0, 0x0FFFFFFF, avi.c_str(), nullptr) == 0; });
    const double cpMs = TimeMedian([&] { return Shell("cp " + qvr + " " + copy); });
    const double ffmpegMs = TimeMedian([&] {
        return Shell(std::string(FFMPEG_EXECUTABLE) + " -v quiet -y -f h264 -framerate 30 -i " + h264 +
                     " -f g726 -code_size 4 -sample_rate 8000 -i " + g726 + " -map 0 -map 1 -c copy " + ffavi);
    });
    if (exportMs < 0 || cpMs < 0 || ffmpegMs < 0) {
        std::fprintf(stderr, "bench_export: a run failed (%d min)\n", minutes);
        return 1;
    }
    std::printf("%2d min, %.1f MB: export %.0f ms, cp %.0f ms, ffmpeg -c copy %.0f ms; export/cp %.2f, export/ffmpeg %.2f\n",
                minutes, std::filesystem::file_size(qvr) / 1e6, exportMs, cpMs, ffmpegMs, exportMs / cpMs,
                exportMs / ffmpegMs);
    for (const std::string& f : {qvr, avi, copy, h264, g726, ffavi}) std::filesystem::remove(f);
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
    for (int minutes : {1, 10})
        if (Bench(argv[1], work, minutes) != 0) return 1;
    return 0;
}
