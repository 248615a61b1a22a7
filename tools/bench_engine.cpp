// Engine benchmarks, run by hand (not a test):
//   bench_engine TEST_DATA_DIR [WORK_DIR]
// - QVR repair throughput on a 10-minute recording cut at 90 %, against a
//   plain sequential read of the same file;
// - open-to-first-frame latency of that recording (open, configure, play,
//   first picture at the display), median of 5;
// - render jitter at 1x with the null display: p50 and p99 of the lateness
//   of each picture against its due time.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "SL_RecoverQVR.h"
#include "bench_support.h"
#include "qvr_fixture.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::Ms;
using bench::OpenOrStop;

// Ten minutes of 720x480 pictures: the four-second fixture repeated (every
// group of pictures starts with its own key frame).
qvrfix::Layout TenMinutes(const std::string& dataDir, bool finished)
{
    qvrfix::H264Stream h = qvrfix::SplitAnnexB(qvrfix::ReadFile(dataDir + "/h264_720x480.h264"));
    const auto unit = h.units;
    for (int i = 1; i < 150; ++i) h.units.insert(h.units.end(), unit.begin(), unit.end());
    const qvrfix::Bytes tone = qvrfix::ReadFile(dataDir + "/tone_8k.g726");
    qvrfix::Bytes g726;
    for (int i = 0; i < 150; ++i) g726.insert(g726.end(), tone.begin(), tone.end());
    qvrfix::Options o;
    o.width = 720;
    o.finished = finished;
    return qvrfix::Build(h, qvrfix::Interleave(h, g726, true), o);
}

// Stops the bench with a message when a work file cannot be written (a
// missing work folder, a full disk): nothing that follows could measure.
void WriteOrStop(const std::string& path, const qvrfix::Bytes& bytes)
{
    if (qvrfix::WriteFile(path, bytes)) return;
    std::fprintf(stderr, "bench_engine: cannot write %s (does the work folder exist?)\n", path.c_str());
    std::exit(1);
}

double SequentialReadMs(const std::string& path)
{
    std::vector<char> buffer(1 << 20);
    const auto start = Clock::now();
    const int fd = open(path.c_str(), O_RDONLY);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    return Ms(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_engine TEST_DATA_DIR [WORK_DIR]\n");
        return 2;
    }
    const std::string data = argv[1];
    const std::string work = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    const std::string cutPath = work + "/bench_cut.qvr", fullPath = work + "/bench_full.qvr";
    const qvrfix::Layout unfinished = TenMinutes(data, false);
    const qvrfix::Bytes cut(unfinished.file.begin(), unfinished.file.begin() + long(unfinished.file.size() * 9 / 10));
    std::vector<double> repair, plain;
    for (int i = 0; i < 5; ++i) {
        WriteOrStop(cutPath, cut);
        const int fd = open(cutPath.c_str(), O_RDONLY);  // the copy is on disk before the clock starts
        fsync(fd);
        close(fd);
        plain.push_back(SequentialReadMs(cutPath));
        const auto start = Clock::now();
        const uint32_t rc = QVR_RepairFile(cutPath.c_str(), nullptr);
        repair.push_back(Ms(Clock::now() - start));
        if (rc != QM_ERR_OK) std::fprintf(stderr, "repair failed: %u\n", rc);
    }
    const double mb = cut.size() / 1e6;
    std::printf("repair: %.1f MB in %.1f ms (%.0f MB/s); sequential read %.1f ms; ratio %.2f\n", mb, Median(repair),
                mb / Median(repair) * 1000, Median(plain), Median(repair) / Median(plain));

    WriteOrStop(fullPath, TenMinutes(data, true).file);
    std::vector<double> latency, opened, playing;
    for (int i = 0; i < 5; ++i) {
        engine_test::Client c;
        const auto start = Clock::now();
        OpenOrStop(c, fullPath);
        opened.push_back(Ms(Clock::now() - start));
        c.ConfigureAll();
        c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY);
        playing.push_back(Ms(Clock::now() - start));
        while (c.Frames().empty()) std::this_thread::yield();
        latency.push_back(Ms(c.Frames().front().shownAt - start));
        c.Close();
    }
    std::printf("open to first frame (10 min, 720x480): median %.1f ms (opened %.1f, play answered %.1f)\n",
                Median(latency), Median(opened), Median(playing));

    engine_test::Client c;
    OpenOrStop(c, fullPath);
    c.ConfigureAll();
    c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const auto frames = c.Frames();
    c.Close();
    std::vector<double> late;
    for (const auto& f : frames) {
        const double due = Ms(frames.front().shownAt.time_since_epoch()) + double(f.time - frames.front().time);
        late.push_back(Ms(f.shownAt.time_since_epoch()) - due);
    }
    std::sort(late.begin(), late.end());
    std::printf("render lateness at 1x over %zu frames: p50 %.1f ms, p99 %.1f ms\n", late.size(),
                late[late.size() / 2], late[late.size() * 99 / 100]);
    std::filesystem::remove(cutPath);
    std::filesystem::remove(fullPath);
    return 0;
}
