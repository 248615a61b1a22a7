// bench_writer: CPU time of the recording writer per recorded hour, against
// ffmpeg cutting the same elementary streams into one-minute segments.
// Run by hand:
//
//   bench_writer [--minutes M] [--workdir DIR]
//
// Makes a 60-s 720x480 H.264 stream at 2 Mbit/s, a G.726-32 and an AAC-LC
// stream with ffmpeg, feeds M minutes of them through the capture rings to
// the writer (1-minute segments, side files included) and measures the CPU
// time spent inside the writer's passes, once for QVR recordings with
// G.726 and once for MP4 recordings with AAC; then runs
//   ffmpeg -c copy -f segment -segment_time 60
// over the same M minutes of each pair of streams and measures its CPU time.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

#include "capture_rings.h"
#include "clock.h"
#include "file_format.h"
#include "files_support.h"
#include "main_app.h"

namespace fs = std::filesystem;
using namespace files_test;

namespace {

constexpr uint64_t kT0 = 1710028770000ULL;

// User-space CPU time of this thread: the writer's own code without the
// system calls it makes.
double thread_user_s() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
}

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double children_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool sh(const std::string& command) { return run(command).status == 0; }

void make_streams(const std::string& dir, int minutes) {
    const std::string ff = std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -y ";
    sh(ff + "-f lavfi -i testsrc2=size=720x480:rate=30 -t 60 -c:v libx264 -profile:v baseline -preset ultrafast "
            "-b:v 2M -maxrate 2M -bufsize 1M -x264-params keyint=30:min-keyint=30:scenecut=0 -f h264 " +
       dir + "/minute.h264");
    sh(ff + "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=60 -ac 1 -c:a g726 -b:a 32k -f g726 " + dir +
       "/minute.g726");
    sh(ff + "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=60 -ac 1 -c:a aac -b:a 16k -f adts " + dir +
       "/minute.aac");
    for (const char* ext : {"h264", "g726", "aac"}) {
        std::string cat = "cat";
        for (int i = 0; i < minutes; ++i) cat += " " + dir + "/minute." + ext;
        sh(cat + " > " + dir + "/all." + ext);
    }
}

using Positions = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int>;

Positions positions() {
    return {rk_ff.vid_buff_idx, rk_ff.aud_buff_idx, rk_ff.sen3g_buff_idx, rk_ff.gps_buff_idx, recording_type.load(),
            rk_ff.curr_fp};
}

struct IdlePass {
    double cpu_us = 0;   // with its sleep call
    double user_us = 0;  // the pass's own code
    double share = 0;    // of the writer's CPU, spent in passes that took nothing
};

double bench_writer(const std::string& dir, int minutes, bool mp4, uint64_t* bytes, IdlePass* idle) {
    const H264Fixture video = load_h264(dir + "/minute.h264");
    const auto audio = mp4 ? load_aac_frames(dir + "/minute.aac") : load_g726_frames(dir + "/minute.g726");
    clock_use_scaled(clock_params_starting_now(1000.0, static_cast<int64_t>(kT0)));
    reset_recorder_state(dir + (mp4 ? "/board-mp4" : "/board"), 390);
    rk_ff.mp4_layout = mp4;
    rk_ff.root = card_root();
    rk_ff.serial_num = "313131000001";
    rk_ff.device_name = "dorqaVM420-2.011";
    rk_ff.vid_width = 720;
    rk_ff.vid_height = 480;
    rk_ff.vid_bitrate = 2048000;
    rk_ff.vid_fps = 30;
    rk_ff.sps_data = video.sps;
    rk_ff.pps_data = video.pps;
    rk_ff.maxVidFrameBufCnt = 390;
    rk_ff.normal_recording = 1;
    rk_ff.normal_recording_filesize = 1;
    RingFeeder feeder(video, audio, kT0, mp4 ? kAacStepMs : kG726StepMs);
    WriterPassState st;
    double cpu = 0;
    double idle_cpu = 0;
    auto drain = [&] {
        int still = 0;
        while (still < 3) {
            Positions before = positions();
            const double t = thread_cpu_s();
            qvr_writer_pass(&rk_ff, &st);
            const double spent = thread_cpu_s() - t;
            cpu += spent;
            still = positions() == before ? still + 1 : 0;
            if (still > 0) idle_cpu += spent;
        }
    };
    qvr_writer_begin(&rk_ff, &st);
    feeder.produce_until(kT0 + static_cast<uint64_t>(minutes) * 60000, drain);
    drain();
    // Passes over rings with nothing new, as between two frames.
    constexpr int kIdlePasses = 20000;
    const double idle_start = thread_cpu_s();
    const double idle_user_start = thread_user_s();
    for (int i = 0; i < kIdlePasses; ++i) qvr_writer_pass(&rk_ff, &st);
    idle->cpu_us = (thread_cpu_s() - idle_start) / kIdlePasses * 1e6;
    idle->user_us = (thread_user_s() - idle_user_start) / kIdlePasses * 1e6;
    idle->share = cpu > 0 ? idle_cpu / cpu : 0;
    closeapp_flag = CLOSEAPP_NORMAL;
    const double t = thread_cpu_s();
    qvr_writer_end(&rk_ff, qvr_writer_pass(&rk_ff, &st));
    cpu += thread_cpu_s() - t;
    *bytes = 0;
    for (const auto& e : fs::directory_iterator(card_root() + "/Record")) *bytes += fs::file_size(e.path());
    return cpu;
}

// QVR's G.726 goes into Matroska segments, MP4's AAC into MP4 segments.
double bench_ffmpeg(const std::string& dir, bool mp4) {
    fs::create_directories(dir + "/segments");
    const std::string audio = mp4 ? "-f aac -i " + dir + "/all.aac"
                                   : "-f g726 -code_size 4 -sample_rate 8000 -i " + dir + "/all.g726";
    const double before = children_cpu_s();
    sh(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -y -fflags +genpts -f h264 -framerate 30 -i " + dir +
       "/all.h264 " + audio + " -map 0 -map 1 -c copy -f segment -segment_time 60 -segment_format " +
       (mp4 ? "mp4 " : "matroska ") + dir + "/segments/seg%03d." + (mp4 ? "mp4" : "mkv"));
    return children_cpu_s() - before;
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 10;
    std::string workdir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--minutes") == 0) minutes = std::max(1, atoi(argv[i + 1]));
        if (strcmp(argv[i], "--workdir") == 0) workdir = argv[i + 1];
    }
    const std::string dir = workdir.empty() ? make_temp_dir("bench") : workdir;
    fs::create_directories(dir);
    make_streams(dir, minutes);
    const double per_hour = 60.0 / minutes;
    for (bool mp4 : {false, true}) {
        uint64_t bytes = 0;
        IdlePass idle;
        const double writer = bench_writer(dir, minutes, mp4, &bytes, &idle);
        const double ffmpeg = bench_ffmpeg(dir, mp4);
        printf("%s: recorded %d min, %.1f MB of recordings\n", mp4 ? "MP4 + AAC" : "QVR + G.726", minutes,
               static_cast<double>(bytes) / 1e6);
        printf("  writer: %.3f s CPU (%.2f s per recorded hour)\n", writer, writer * per_hour);
        printf("  ffmpeg segment -c copy: %.3f s CPU (%.2f s per recorded hour)\n", ffmpeg, ffmpeg * per_hour);
        printf("  ratio writer/ffmpeg: %.2f\n", ffmpeg > 0 ? writer / ffmpeg : 0.0);
        printf("  idle pass: %.2f us CPU with its 10 ms sleep call, %.2f us in user space; idle passes are %.0f%%"
               " of the writer's CPU\n",
               idle.cpu_us, idle.user_us, idle.share * 100);
    }
    if (workdir.empty()) fs::remove_all(dir);
    return 0;
}
