// MP4 reading benchmarks, run by hand (not a test):
//   bench_mp4 TEST_DATA_DIR [WORK_DIR]
// The four-second fixture MP4 is repeated with ffmpeg (stream copy) into
// 1-, 10- and 30-minute files; then, median of 5 each:
// - open + GetURLInfo through the engine, against ffprobe -show_streams;
// - open to first picture of the 30-minute file;
// - seeks at 10, 50 and 90 % of the 30-minute file while paused (seek sent
//   to seek acknowledged), each on a freshly opened file;
// - the sample walk alone over every video sample of 1- and 30-minute files,
//   without and with composition offsets (the three-second B-frame fixture
//   repeated likewise).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "MP4_SampleWalk.h"
#include "bench_support.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::Ms;
using bench::OpenOrStop;
using bench::RunOrStop;

// A fixture of `seconds` repeated to about `minutes` minutes.
std::string MakeLong(const std::string& data, const std::string& work, int minutes,
                     const std::string& fixture = "av_moov_end.mp4", int seconds = 4)
{
    const std::string path = work + "/bench_" + std::to_string(minutes) + "min_" + fixture;
    RunOrStop(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -y -stream_loop " +
              std::to_string(minutes * 60 / seconds - 1) + " -i " + data + "/" + fixture + " -c copy " + path);
    return path;
}

// Every video sample of the file through the sample walk: ms for the walk
// and the samples walked (the median of 5).
std::pair<double, uint32_t> WalkVideo(const std::string& path)
{
    std::vector<double> ms;
    uint32_t walked = 0;
    for (int i = 0; i < 5; ++i) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        QVR_FD_INPUT input(fd);
        MP4_PARSE_RESULT result;
        MP4_WALK walk;
        MP4P_Open(&input, &result);
        MP4P_AddAllTrakState(&result, &input, &walk);
        const uint32_t track = MP4P_GetVideoTrackID(&result);
        uint32_t count = 0;
        MP4P_GetTotalSampleCount(&walk, track, &count);
        MP4_SAMPLE sample;
        const auto start = Clock::now();
        while (sample.number < count && MP4P_GetNextSample(&walk, &sample, track) == QM_ERR_OK) {
        }
        ms.push_back(Ms(Clock::now() - start));
        walked = sample.number;
        close(fd);
    }
    return {Median(ms), walked};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_mp4 TEST_DATA_DIR [WORK_DIR]\n");
        return 2;
    }
    const std::string data = argv[1];
    const std::string work = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    std::string thirty;
    for (int minutes : {1, 10, 30}) {
        const std::string path = MakeLong(data, work, minutes);
        std::vector<double> engine, probe;
        for (int i = 0; i < 5; ++i) {
            engine_test::Client c;
            const auto start = Clock::now();
            OpenOrStop(c, path);
            QVRMME_URL_INFO info{};
            info.handle = c.handle;
            QVRMME_GetURLInfo(c.engine, &info);
            engine.push_back(Ms(Clock::now() - start));
            QVRMME_FreeURLInfo(&info);
            c.Close();
            const auto probeStart = Clock::now();
            RunOrStop(std::string(FFPROBE_EXECUTABLE) + " -v error -show_streams " + path + " > /dev/null");
            probe.push_back(Ms(Clock::now() - probeStart));
        }
        std::printf("%2d min (%.0f MB): open + GetURLInfo %.1f ms; ffprobe -show_streams %.1f ms\n", minutes,
                    double(std::filesystem::file_size(path)) / 1e6, Median(engine), Median(probe));
        if (minutes == 30) thirty = path;
        else std::filesystem::remove(path);
    }

    std::vector<double> first;
    for (int i = 0; i < 5; ++i) {
        engine_test::Client c;
        const auto start = Clock::now();
        OpenOrStop(c, thirty);
        c.ConfigureAll();
        c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY);
        while (c.Frames().empty()) std::this_thread::yield();
        first.push_back(Ms(c.Frames().front().shownAt - start));
        c.Close();
    }
    std::printf("open to first picture (30 min): median %.1f ms\n", Median(first));

    QVRMME_URL_INFO probe{};
    {
        engine_test::Client c;
        OpenOrStop(c, thirty);
        probe.handle = c.handle;
        QVRMME_GetURLInfo(c.engine, &probe);
        c.Close();
    }
    for (int percent : {10, 50, 90}) {
        std::vector<double> seek;
        for (int i = 0; i < 5; ++i) {
            engine_test::Client c;
            OpenOrStop(c, thirty);
            c.ConfigureAll();
            const auto start = Clock::now();
            c.Do(QVRMME_URLSeek(c.engine, c.handle, probe.duration * uint64_t(percent) / 100), QM_CMD_ACK_URLSEEK);
            seek.push_back(Ms(Clock::now() - start));
            c.Close();
        }
        std::printf("seek to %d %% (30 min, paused, first seek of the file): median %.1f ms\n", percent, Median(seek));
    }
    QVRMME_FreeURLInfo(&probe);

    // The reader alone (no decoding): a fresh parse, then one seek.
    for (int percent : {10, 50, 90}) {
        std::vector<double> parse, seek;
        for (int i = 0; i < 5; ++i) {
            const int fd = open(thirty.c_str(), O_RDONLY | O_CLOEXEC);
            QVR_FD_INPUT input(fd);
            MP4_PARSE_RESULT result;
            MP4_WALK walk;
            const auto start = Clock::now();
            MP4P_Open(&input, &result);
            MP4P_AddAllTrakState(&result, &input, &walk);
            const auto parsed = Clock::now();
            MP4_SEEK_REQUEST request{MP4P_GetMOOVDuration(&result) * uint64_t(percent) / 100, 0, 0};
            MP4P_Seek(&walk, &request);
            seek.push_back(Ms(Clock::now() - parsed));
            parse.push_back(Ms(parsed - start));
            close(fd);
        }
        std::printf("reader only (30 min): parse %.2f ms, first seek to %d %% %.2f ms\n", Median(parse), percent,
                    Median(seek));
    }
    // The walk per sample, without and with composition offsets (ffmpeg's
    // H.264 with a pyramid of three B-frames), in short and long files.
    const struct {
        const char* fixture;
        int seconds;
    } walked[] = {{"av_moov_end.mp4", 4}, {"h264_bf3.mp4", 3}};
    for (const auto& w : walked) {
        for (int minutes : {1, 30}) {
            const std::string path = MakeLong(data, work, minutes, w.fixture, w.seconds);
            const auto [ms, samples] = WalkVideo(path);
            std::printf("walk of every video sample, %s x %d min: %u samples in %.2f ms, %.0f ns per sample\n",
                        w.fixture, minutes, samples, ms, ms * 1e6 / std::max(samples, 1u));
            std::filesystem::remove(path);
        }
    }
    std::filesystem::remove(thirty);
    return 0;
}
