// Repair benchmarks, run by hand (not a test):
//   bench_repair TEST_DATA_DIR [WORK_DIR]
// For recordings of 1, 10 and 30 minutes (the four-second fixtures played
// over and over) in the engine's MP4 layout, the recorder's MP4 layout and
// the QVR container, each cut by a power loss at 90 %: the median time of
// the in-place repair, of `cat FILE >/dev/null` on the cut file (warm
// cache) and of `ffmpeg -c copy` of the finished MP4 of the same content.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SL_RecoverMP4.h"
#include "SL_RecoverQVR.h"
#include "mp4_recording_fixture.h"
#include "qvr_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
// Odd, so the median is one of the measured times.
constexpr int kRuns = 5;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because it sorts. The list must not be empty; five values give the one at index 2.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Writes only the first `length` bytes, which is how the cut is made. Opening with "wb" also
// empties what the previous run left under that name.
bool WriteSynced(const std::string& path, const std::vector<uint8_t>& bytes, size_t length)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, length, f) == length;
    // fsync sees only what stdio has already handed to the kernel, so the flush comes first.
    // Syncing here keeps the disk writes out of the times taken next.
    std::fflush(f);
    fsync(fileno(f));
    std::fclose(f);
    return written;
}

// The time includes starting the shell. A failed command is reported on stderr, and its time is
// still returned.
double TimeCommand(const std::string& command)
{
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return Ms(Clock::now() - start);
}

// Median times in milliseconds, and the return code of the last repair.
struct Result {
    double repair = 0, cat = 0;
    uint32_t rc = 0;
};

// Repairs fresh copies of the file cut at 90 % and reads them with cat.
template <class RepairFn>
Result Measure(const std::string& path, const std::vector<uint8_t>& file, size_t cut, RepairFn repair)
{
    std::vector<double> repairs, cats;
    Result r;
    for (int i = 0; i < kRuns; ++i) {
        // The repair changes the file in place, so every run needs a newly cut copy.
        if (!WriteSynced(path, file, cut)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
        TimeCommand("cat '" + path + "' >/dev/null");  // warms the cache
        cats.push_back(TimeCommand("cat '" + path + "' >/dev/null"));
        // The repair comes after both reads, so it starts with the file in the page cache just as
        // the timed cat did.
        const auto start = Clock::now();
        r.rc = repair(path.c_str());
        repairs.push_back(Ms(Clock::now() - start));
    }
    r.repair = Median(repairs);
    r.cat = Median(cats);
    return r;
}

// Times the remux of the whole, uncut file. Both work files are removed before returning.
double RemuxMs(const std::string& work, const std::vector<uint8_t>& finished)
{
    const std::string in = work + "/bench_finished.mp4", out = work + "/bench_remux.mp4";
    WriteSynced(in, finished, finished.size());
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.push_back(TimeCommand("ffmpeg -nostdin -v error -y -i '" + in + "' -map 0 -c copy '" + out + "'"));
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return Median(runs);
}

// The size is that of the cut file in units of 10^6 bytes. A ratio of 2 means the repair took
// twice as long as reading the file once.
void Print(const char* kind, int minutes, size_t bytes, const Result& r, double remux)
{
    std::printf("%-12s %2d min %7.1f MB  repair %8.1f ms (rc %u)  cat %7.1f ms  ratio %5.2f  ffmpeg -c copy %8.1f ms\n",
                kind, minutes, bytes / 1e6, r.repair, r.rc, r.cat, r.repair / r.cat, remux);
}

qvrfix::Layout QvrMinutes(const std::string& data, int minutes)
{
    qvrfix::H264Stream h = qvrfix::SplitAnnexB(qvrfix::ReadFile(data + "/h264_640x480.h264"));
    // A copy is needed because a vector cannot insert a range of its own elements into itself.
    const auto unit = h.units;
    const qvrfix::Bytes tone = qvrfix::ReadFile(data + "/tone_8k.g726");
    qvrfix::Bytes g726 = tone;
    // Fifteen four-second clips make a minute. Counting starts at 1 because the first clip is
    // already there: 10 minutes add 149 copies for 150 in all.
    for (int i = 1; i < minutes * 15; ++i) {
        h.units.insert(h.units.end(), unit.begin(), unit.end());
        g726.insert(g726.end(), tone.begin(), tone.end());
    }
    qvrfix::Options o;
    o.finished = false;
    return qvrfix::Build(h, qvrfix::Interleave(h, g726, true), o);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_repair TEST_DATA_DIR [WORK_DIR]\n");
        return 2;
    }
    const std::string data = argv[1];
    const std::string work = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    if (!std::filesystem::is_directory(work)) {
        std::fprintf(stderr, "no folder %s\n", work.c_str());
        return 2;
    }
    const mp4rec::Media clip = mp4rec::LoadMedia(data + "/av_moov_end.mp4");
    const std::string path = work + "/bench_repair.cut";
    for (int minutes : {1, 10, 30}) {
        const mp4rec::Media media = mp4rec::Repeat(clip, minutes * 15);
        double remux = 0;
        for (mp4rec::Kind kind : {mp4rec::Kind::Engine, mp4rec::Kind::Recorder}) {
            const mp4rec::Layout l = mp4rec::MakeLayout(media, {kind});
            // Measured once per length, on the engine layout, which must therefore stay first in
            // the list; the recorder and QVR rows print the same figure.
            if (kind == mp4rec::Kind::Engine) remux = RemuxMs(work, l.file);
            // 90 % of the data in front of the moov box, not of the whole file, so the cut copy
            // never contains the index. Multiplying before dividing avoids losing the fraction
            // early.
            const size_t cut = l.moovStart * 9 / 10;
            const Result r = Measure(path, l.file, cut, [](const char* p) { return MP4_RepairFile(p, nullptr); });
            Print(kind == mp4rec::Kind::Engine ? "MP4 engine" : "MP4 recorder", minutes, cut, r, remux);
        }
        const qvrfix::Layout q = QvrMinutes(data, minutes);
        // Here the cut is taken from the full file size.
        const size_t cut = q.file.size() * 9 / 10;
        const Result r = Measure(path, q.file, cut, [](const char* p) { return QVR_RepairFile(p, nullptr); });
        Print("QVR", minutes, cut, r, remux);
    }
    // All measurements reuse this one path, so it is removed once at the end.
    std::filesystem::remove(path);
    return 0;
}
