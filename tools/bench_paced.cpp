// Paced-play cost benchmark, run by hand (not a test):
//   taskset -c 2,3 bench_paced WORK_DIR [FILE...]
// Makes two 20-second 720x480 MP4s with ffmpeg in WORK_DIR (x264 with its
// default B-frames and AAC 48 kHz stereo; baseline without B-frames and
// AAC 8 kHz mono) and plays them, and each FILE given (a simdrive QVR), with
// the null display and sound: free run, paced at speed 1 and paced at
// speed 4, three times each in turn. For each it prints the process's CPU
// time (user + system, median of 3) and its ratio to the free run, the
// waits per second that ended by their bound (waits for work) or at their
// due time, and the lateness of the pictures against their due times
// (p50, p99).

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "PL_Thread.h"
#include "bench_support.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::Ms;
using bench::OpenOrStop;
using bench::RunOrStop;

std::string MakeMp4(const std::string& work, const std::string& name, const std::string& codecArgs)
{
    const std::string path = work + "/" + name;
    RunOrStop(std::string(FFMPEG_EXECUTABLE) +
              " -nostdin -v error -y -f lavfi -i testsrc2=size=720x480:rate=30:duration=20 -f lavfi -i "
              "sine=frequency=440:sample_rate=48000:duration=20 -pix_fmt yuv420p " +
              codecArgs + " " + path);
    return path;
}

double CpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Mode {
    const char* name;
    uint32_t syncMode;
    float speed;
};

struct Run {
    double cpuMs = 0;
    double idlePerSecond = 0;
    double duePerSecond = 0;
    std::vector<double> lateness;  // ms behind each picture's due time
};

// Every stream's end of play (guard: 5 minutes).
bool WaitForEnd(engine_test::Client& c, size_t streams)
{
    const auto counts = c.WaitForCounts({{QM_CMD_ACK_URLPLAYEND, int(streams)}});
    const auto ended = counts.find(QM_CMD_ACK_URLPLAYEND);
    return ended != counts.end() && ended->second >= int(streams);
}

std::vector<double> Lateness(const std::vector<engine_test::ShownFrame>& frames, float speed)
{
    std::vector<double> late;
    for (const auto& f : frames) {
        const double due = Ms(frames.front().shownAt.time_since_epoch()) + double(f.time - frames.front().time) / speed;
        late.push_back(Ms(f.shownAt.time_since_epoch()) - due);
    }
    std::sort(late.begin(), late.end());
    return late;
}

Run PlayOnce(const std::string& path, const Mode& mode)
{
    engine_test::Client c;
    c.hashFrames = false;
    OpenOrStop(c, path);
    c.ConfigureAll(mode.syncMode, mode.syncMode == 0 ? 0 : 30);
    if (mode.speed != 1.0f) QVRMME_URLSetPlaySpeed(c.engine, c.handle, mode.speed, 0);
    const PL_WAIT_COUNTS before = PL_GetWaitCounts();
    const double cpuBefore = CpuMs();
    const auto start = Clock::now();
    c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY);
    if (!WaitForEnd(c, c.configured.size())) std::fprintf(stderr, "bench_paced: %s did not end\n", path.c_str());
    Run run;
    run.cpuMs = CpuMs() - cpuBefore;
    const double seconds = Ms(Clock::now() - start) / 1000.0;
    const PL_WAIT_COUNTS after = PL_GetWaitCounts();
    run.idlePerSecond = double(after.idleTimeouts - before.idleTimeouts) / seconds;
    run.duePerSecond = double(after.dueTimeouts - before.dueTimeouts) / seconds;
    if (mode.syncMode != 0) run.lateness = Lateness(c.Frames(), mode.speed);
    c.Close();
    return run;
}

double MedianOf(const std::vector<Run>& runs, double Run::*field)
{
    std::vector<double> values;
    for (const Run& r : runs) values.push_back(r.*field);
    return Median(values);
}

double Percentile(const std::vector<Run>& runs, int percent)
{
    std::vector<double> all;
    for (const Run& r : runs) all.insert(all.end(), r.lateness.begin(), r.lateness.end());
    if (all.empty()) return 0;
    std::sort(all.begin(), all.end());
    return all[std::min(all.size() - 1, all.size() * size_t(percent) / 100)];
}

void Bench(const std::string& path)
{
    const Mode modes[] = {{"free run", 0, 1.0f}, {"paced x1", 2, 1.0f}, {"paced x4", 2, 4.0f}};
    std::vector<Run> runs[3];
    for (int round = 0; round < 3; ++round)
        for (int m = 0; m < 3; ++m) runs[m].push_back(PlayOnce(path, modes[m]));
    std::printf("%s\n", std::filesystem::path(path).filename().c_str());
    const double freeCpu = MedianOf(runs[0], &Run::cpuMs);
    for (int m = 0; m < 3; ++m) {
        const double cpu = MedianOf(runs[m], &Run::cpuMs);
        std::printf("  %-9s cpu %7.0f ms (%.2fx free run); timed-out waits/s: for work %6.1f, at due time %6.1f", modes[m].name,
                    cpu, cpu / freeCpu, MedianOf(runs[m], &Run::idlePerSecond), MedianOf(runs[m], &Run::duePerSecond));
        if (modes[m].syncMode != 0)
            std::printf("; lateness p50 %.1f ms, p99 %.1f ms", Percentile(runs[m], 50), Percentile(runs[m], 99));
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_paced WORK_DIR [FILE...]\n");
        return 2;
    }
    const std::string work = argv[1];
    std::vector<std::string> files = {
        MakeMp4(work, "bench_paced_bframes.mp4", "-c:v libx264 -c:a aac"),
        MakeMp4(work, "bench_paced_plain.mp4",
                "-c:v libx264 -profile:v baseline -x264-params bframes=0 -c:a aac -ar 8000 -ac 1 -b:a 16k")};
    for (int i = 2; i < argc; ++i) files.push_back(argv[i]);
    for (const std::string& path : files) Bench(path);
    return 0;
}
