// Paused-seek benchmark, run by hand (not a test):
//   bench_seek WORK_DIR
// One minute of 720x480 H.264 is made with ffmpeg's x264 (-preset veryfast,
// three B-frames in a pyramid, a key frame every 30 pictures, AAC sound) and
// joined by stream copy into 10- and 30-minute MP4s, and the 30 minutes
// once more without B-frames. Each file is opened afresh for every seek;
// the seek at 10, 50 and 90 % of it (which lands just before a key frame)
// and half a second later (between key frames) is timed from the command
// to its acknowledgement (median of 5, wall time and the process's CPU
// time), then once more on the file already open (its decoder has made
// its buffers); the picture it showed is compared with the one ffmpeg
// decodes at that time.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::Ms;
using bench::OpenOrStop;
using bench::RunOrStop;

// One minute of the test picture with sound, then `minutes` copies of it
// joined without encoding again.
std::string MakeFile(const std::string& work, int minutes, bool bFrames)
{
    const std::string tag = bFrames ? "bf" : "plain";
    const std::string minute = work + "/seek_minute_" + tag + ".mp4";
    if (!std::filesystem::exists(minute))
        RunOrStop(std::string(FFMPEG_EXECUTABLE) +
                  " -nostdin -v error -y -f lavfi -i testsrc2=size=720x480:rate=30"
                  " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 60 -c:v libx264 -preset veryfast -g 30"
                  " -keyint_min 30 -pix_fmt yuv420p " +
                  (bFrames ? "-bf 3 -b-pyramid normal" : "-bf 0") + " -c:a aac -b:a 64k " + minute);
    const std::string list = work + "/seek_list.txt";
    FILE* f = std::fopen(list.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "bench_seek: cannot write %s (does the work folder exist?)\n", list.c_str());
        std::exit(1);
    }
    for (int i = 0; i < minutes; ++i) std::fprintf(f, "file '%s'\n", minute.c_str());
    std::fclose(f);
    const std::string path = work + "/seek_" + std::to_string(minutes) + "min_" + tag + ".mp4";
    RunOrStop(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -y -f concat -safe 0 -i " + list +
              " -c copy " + path);
    std::filesystem::remove(list);
    return path;
}

// The hash of the picture ffmpeg shows at `ms` from the start.
std::string FfmpegPicture(const std::string& path, uint64_t ms)
{
    int status = 0;
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", double(ms) / 1000);
    const std::string out = engine_test::RunCommand(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -ss " +
                                                        at + " -i " + path + " -map 0:v -frames:v 1 -f framemd5 -",
                                                    &status);
    const auto hashes = engine_test::FramemdHashes(out);
    return hashes.empty() ? "none" : hashes.front();
}

// CPU time of every thread of the process so far.
double CpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

uint64_t Duration(const std::string& path)
{
    engine_test::Client c;
    OpenOrStop(c, path);
    QVRMME_URL_INFO info{};
    info.handle = c.handle;
    QVRMME_GetURLInfo(c.engine, &info);
    const uint64_t duration = info.duration;
    QVRMME_FreeURLInfo(&info);
    c.Close();
    return duration;
}

void Measure(const std::string& path, const char* name)
{
    const uint64_t duration = Duration(path);
    for (int percent : {10, 50, 90}) {
        for (uint64_t later : {0, 500}) {
            const uint64_t target = duration * uint64_t(percent) / 100 + later;
            std::vector<double> ms, cpu, again;
            engine_test::ShownFrame shown{};
            for (int i = 0; i < 5; ++i) {
                engine_test::Client c;
                OpenOrStop(c, path);
                c.ConfigureAll();
                const auto start = Clock::now();
                const double cpuStart = CpuMs();
                c.Do(QVRMME_URLSeek(c.engine, c.handle, target), QM_CMD_ACK_URLSEEK);
                ms.push_back(Ms(Clock::now() - start));
                cpu.push_back(CpuMs() - cpuStart);
                const auto second = Clock::now();
                c.Do(QVRMME_URLSeek(c.engine, c.handle, target), QM_CMD_ACK_URLSEEK);
                again.push_back(Ms(Clock::now() - second));
                const auto frames = c.Frames();
                if (!frames.empty()) shown = frames.back();
                c.Close();
            }
            const std::string reference = FfmpegPicture(path, shown.time);
            std::printf("%s: seek to %d %% + %llu ms (%llu ms), paused: median %.1f ms (min %.1f, max %.1f), CPU %.1f ms, "
                        "again %.1f ms; picture at %llu ms %s ffmpeg's\n",
                        name, percent, (unsigned long long)later, (unsigned long long)target, Median(ms),
                        *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), Median(cpu),
                        Median(again), (unsigned long long)shown.time,
                        shown.md5 == reference ? "equals" : "DIFFERS FROM");
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_seek WORK_DIR\n");
        return 2;
    }
    const std::string work = argv[1];
    const struct {
        int minutes;
        bool bFrames;
        const char* name;
    } files[] = {{10, true, "10 min, B-frames"}, {30, true, "30 min, B-frames"}, {30, false, "30 min, no B-frames"}};
    for (const auto& f : files) {
        const std::string path = MakeFile(work, f.minutes, f.bFrames);
        Measure(path, f.name);
        std::filesystem::remove(path);
    }
    for (const char* tag : {"bf", "plain"}) std::filesystem::remove(work + "/seek_minute_" + tag + ".mp4");
    return 0;
}
