// bench_card_space: start-up scan of a full card and one deletion pass of
// the card-space manager, with the pauses that yield the card to the writer
// switched off. Run by hand:
//
//   bench_card_space [--recordings N] [--workdir DIR]
//
// Lays out N one-minute recordings (container, ".3gf", ".gps"; sparse files
// of their real sizes at 2 Mbit/s) in a card's "Record" folder, then times
//   1. card_space_init: the folder scan, sorting and listing, and the first
//      space check (quota mode, nothing to delete yet);
//   2. checking_card_space: the size scan of every file and the first quota
//      pass, which deletes the oldest tenth of the normal recordings (the
//      free space is given as if the card were just full);
//   3. the writer's periodic card tasks on a pass when none is due.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "board_paths.h"
#include "card_space.h"
#include "file_format.h"
#include "main_app.h"
#include "rk_config.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kRate = (2048000 + 32768) / 8;
constexpr uint64_t kContainer = kRate * 60;

void make_sparse(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        perror(path.c_str());
        exit(1);
    }
    ::close(fd);
}

long peak_rss_kb() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    int recordings = 10000;
    std::string workdir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--recordings")) {
            recordings = atoi(argv[i + 1]);
        } else if (!strcmp(argv[i], "--workdir")) {
            workdir = argv[i + 1];
        }
    }
    const std::string board = workdir + "/bench_card_space";
    fs::remove_all(board);
    set_board_root(board);
    const std::string record = card_root() + "/Record/";
    fs::create_directories(record);
    fs::create_directories(card_root() + "/System");
    uint64_t used = 0;
    for (int i = 0; i < recordings; ++i) {
        char base[32];
        const int day = i / 1440, minute = i % 1440;
        snprintf(base, sizeof base, "2024%02d%02d_%02d%02d00_%c", 1 + day / 28, 1 + day % 28, minute / 60,
                 minute % 60, i % 10 == 3 ? 'E' : 'N');
        make_sparse(record + base + ".qvr", kContainer);
        make_sparse(record + base + ".3gf", 6000);
        make_sparse(record + base + ".gps", 60000);
        used += kContainer + 66000;
    }
    // Shares sized so that the normal class is a tenth over its limit.
    default_config(&main_rk.rk_config);
    main_rk.rk_config.Protected_Event = 15;
    main_rk.rk_config.Protected_Parking = 5;
    main_rk.rk_config.Protected_Normal = 80;
    rk_ff.root = card_root();
    rk_ff.overwrite = 0;
    rk_ff.vid_bitrate = 2048000;
    rk_ff.aud_bitrate = 32768;
    rk_ff.normal_recording_filesize = 1;
    rk_ff.g3_event_recording_filesize = 1;
    const uint64_t normal_bytes = used / 10 * 9;
    const uint64_t card = (normal_bytes - normal_bytes / 10) * 100 / 80 + 3 * kContainer;
    CardSpaceHooks hooks;
    hooks.free_space = [&](uint64_t* bytes) {
        *bytes = card > used ? card - used : 0;
        return true;
    };
    hooks.sleep_ms = [](uint32_t) {};
    hooks.play = [](uint32_t) {};
    card_space_set_hooks(hooks);
    sync();

    const long rss_before = peak_rss_kb();
    auto t = std::chrono::steady_clock::now();
    card_space_init(&rk_ff);
    const double init_ms = ms_since(t);
    const size_t listed = card_space_view().files.size();
    t = std::chrono::steady_clock::now();
    checking_card_space(&rk_ff);
    const double pass_ms = ms_since(t);
    const size_t left = card_space_view().files.size();
    fprintf(stderr, "recordings %d (%zu files)\n", recordings, listed);
    fprintf(stderr, "card_space_init (scan, sort, list, space check): %.1f ms\n", init_ms);
    fprintf(stderr, "checking_card_space (size scan, quota pass deleting %zu files): %.1f ms\n", listed - left,
            pass_ms);
    fprintf(stderr, "total: %.1f ms\n", init_ms + pass_ms);
    remove_logfile(&rk_ff);  // the first pass rotates the day logs
    constexpr int kPasses = 1000000;
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < kPasses; ++i) {
        remove_logfile(&rk_ff);
    }
    fprintf(stderr, "remove_logfile with nothing due: %.1f ns per pass\n", ms_since(t) * 1e6 / kPasses);
    fprintf(stderr, "peak memory growth (lists and scan names): %ld KB\n", peak_rss_kb() - rss_before);
    fs::remove_all(board);
    return 0;
}
