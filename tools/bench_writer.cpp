// bench_writer: CPU time of the recorder's writer thread per recorded hour,
// against ffmpeg cutting the same elementary streams into one-minute segments.
// Run by hand:
//
//   bench_writer [--minutes M] [--scale S] [--only qvr|mp4] [--workdir DIR]
//
// Makes a 60-s 720x480 H.264 stream at 2 Mbit/s, a G.726-32 and an AAC-LC
// stream with ffmpeg. Starts the writer thread qvr_main on its own thread as
// the recorder does and, from the main thread, publishes M minutes of those
// streams in the capture rings (video at 30 frames/s, sound, a G-sensor
// sample every 100 ms, a GPS block every second), each sample when the
// recorder's clock reaches its time; that clock runs S times faster than real
// time (default 20), which only shortens the run: the writer's sleeps and
// waits are in the same clock. Normal recordings of one minute with their
// side files, once as QVR with G.726 and once as MP4 with AAC. The writer
// thread measures its own CPU time (user + system) and its voluntary context
// switches (each sleep or wait that blocked) from its start to its end; then
//   ffmpeg -c copy -f segment -segment_time 60
// runs over the same M minutes of each pair of streams and its CPU time is
// measured. The writer's thread id (TID) is printed, so that its system
// calls can be counted alone (a low scale keeps the pace under strace), e.g.
//   strace -f -o trace bench_writer --minutes 1 --scale 2 --only mp4
//   grep -cE '^TID +clock_nanosleep\(' trace; grep -cE '^TID +futex\(' trace

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "capture_rings.h"
#include "clock.h"
#include "file_format.h"
#include "files_support.h"
#include "main_app.h"

namespace fs = std::filesystem;
using namespace files_test;

namespace {

constexpr uint64_t kT0 = 1710028770000ULL;
// Clock time given to the writer after the last sample before it is stopped.
constexpr uint32_t kSettleMs = 1000;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// What the writer thread measured of itself when qvr_main returned.
struct WriterCost {
    double cpu_s = 0;  // user + system, from the thread's own clock
    double user_s = 0;
    double sys_s = 0;
    long waits = 0;  // voluntary context switches: sleeps and waits that blocked
};

struct WriterThread {
    std::promise<WriterCost> cost;
    std::atomic<pid_t> tid{0};
};

void* run_writer(void* arg) {
    auto* w = static_cast<WriterThread*>(arg);
    w->tid = gettid();
    qvr_main(&rk_ff);
    WriterCost c;
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    c.cpu_s = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    c.user_s = seconds(ru.ru_utime);
    c.sys_s = seconds(ru.ru_stime);
    c.waits = ru.ru_nvcsw;
    w->cost.set_value(c);
    return nullptr;
}

double children_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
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

// The writer still takes slots from the rings, which end with this run.
[[noreturn]] void report_hung_writer(bool mp4) {
    printf("%s: the writer did not end within 60 s of its stop code\n", mp4 ? "MP4 + AAC" : "QVR + G.726");
    fflush(stdout);
    _exit(1);
}

struct WriterRun {
    WriterCost cost;
    pid_t tid = 0;
    uint64_t bytes = 0;  // of the recordings and side files written
};

WriterRun bench_writer(const std::string& dir, int minutes, double scale, bool mp4) {
    const H264Fixture video = load_h264(dir + "/minute.h264");
    const auto audio = mp4 ? load_aac_frames(dir + "/minute.aac") : load_g726_frames(dir + "/minute.g726");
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
    clock_use_scaled(clock_params_starting_now(scale, static_cast<int64_t>(kT0)));

    WriterRun out;
    WriterThread writer;
    std::future<WriterCost> cost = writer.cost.get_future();
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_writer, &writer) != 0) {
        perror("pthread_create : qvr_main");
        exit(1);
    }
    feeder.produce_in_time(kT0 + static_cast<uint64_t>(minutes) * 60000);
    clock_sleep_ms(kSettleMs);
    set_stop_code(CLOSEAPP_NORMAL);
    if (cost.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        report_hung_writer(mp4);
    }
    out.cost = cost.get();
    out.tid = writer.tid;
    for (const auto& e : fs::directory_iterator(card_root() + "/Record")) out.bytes += fs::file_size(e.path());
    clock_use_real();
    return out;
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

void report(bool mp4, int minutes, double scale, const WriterRun& w, double ffmpeg) {
    const double per_hour = 60.0 / minutes;
    printf("%s: recorded %d min at %g times real time, %.1f MB of recordings\n", mp4 ? "MP4 + AAC" : "QVR + G.726",
           minutes, scale, static_cast<double>(w.bytes) / 1e6);
    const WriterCost& c = w.cost;
    printf("  writer thread (tid %d): %.3f s CPU, %.3f user + %.3f system (%.2f s per recorded hour)\n", w.tid,
           c.cpu_s, c.user_s, c.sys_s, c.cpu_s * per_hour);
    printf("  writer sleeps and waits that blocked: %ld, %.1f per recorded second\n", c.waits,
           static_cast<double>(c.waits) / (minutes * 60.0));
    printf("  ffmpeg segment -c copy: %.3f s CPU (%.2f s per recorded hour)\n", ffmpeg, ffmpeg * per_hour);
    printf("  ratio writer/ffmpeg: %.2f\n", ffmpeg > 0 ? c.cpu_s / ffmpeg : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 10;
    double scale = 20;
    std::string workdir;
    std::vector<bool> layouts = {false, true};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--minutes") == 0) minutes = std::max(1, atoi(argv[i + 1]));
        if (strcmp(argv[i], "--scale") == 0) scale = std::max(1.0, atof(argv[i + 1]));
        if (strcmp(argv[i], "--only") == 0) layouts = {strcmp(argv[i + 1], "mp4") == 0};
        if (strcmp(argv[i], "--workdir") == 0) workdir = argv[i + 1];
    }
    const std::string dir = workdir.empty() ? make_temp_dir("bench") : workdir;
    fs::create_directories(dir);
    make_streams(dir, minutes);
    struct Result {
        bool mp4;
        WriterRun writer;
        double ffmpeg;
    };
    std::vector<Result> results;
    for (bool mp4 : layouts) {
        const WriterRun w = bench_writer(dir, minutes, scale, mp4);
        results.push_back({mp4, w, bench_ffmpeg(dir, mp4)});
    }
    // After the recorder's own messages.
    for (const Result& r : results) report(r.mp4, minutes, scale, r.writer, r.ffmpeg);
    if (workdir.empty()) fs::remove_all(dir);
    return 0;
}
