/*
 * Installs a firmware set found on the card. run_upgrade looks for the set directory, checks the
 * whole set against its CRC companions, reads the version and then picks a course: write a
 * temporary kernel and stop, write kernel and root file system, or write nothing. The last two end
 * by playing the reboot prompt and deleting the set, because a set left on the card makes the next
 * start run the upgrade again. The writing itself is done by external flash tools, whose exit
 * status decides whether the work goes on.
 */
#include "upgrade.h"

#include <cstdio>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "aplay.h"
#include "board_paths.h"
#include "clock.h"
#include "command_runner.h"
#include "crc32.h"
#include "decimal_text.h"
#include "main_app.h"
#include "rk_config.h"

const char* const kUpgradeSetFiles[kUpgradeSetSize] = {"romfs.img", "uImage_tempPatch_20100921_vQeL",
                                                       "system_upgrade_mute.wav", "uImage", "system_reboot.wav"};

namespace {

// These values index kUpgradeSetFiles, so the enum and the array must change together.
enum SetIndex { kRomfs = 0, kTempKernel = 1, kUpgradePrompt = 2, kKernel = 3, kRebootPrompt = 4 };
enum UpgradePath { kPathTempKernel = 1, kPathOnTempKernel = 2, kPathCurrentKernel = 3 };

constexpr const char* kFlashErase = "/usr/sbin/flash_eraseall";
constexpr const char* kNandWrite = "/usr/sbin/nandwrite";
constexpr const char* kKernelPartition = "/dev/mtd/mtd3";
constexpr const char* kRomfsPartition = "/dev/mtd/mtd5";
constexpr const char* kBoardUpgradePrompt = "/root/system_upgrade.wav";
constexpr const char* kBoardStartPrompt = "/root/quorvane_start.wav";
constexpr double kLanguageSystemVersion = 1.33;
constexpr int kVersionOpenTries = 3;

std::string set_dir() { return card_root() + "/System/upgrade2"; }
std::string set_file(int index) { return set_dir() + "/" + kUpgradeSetFiles[index]; }

// Any stat failure counts as absent, so a path that cannot be examined is treated like a missing
// one.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// The mutex stays locked until play_wav returns, which keeps other holders of the same lock out
// for the whole call.
void play_muted(const std::string& path) {
    pthread_mutex_lock(&play_wav_flag_mutex);
    sim_log("prompt_playback.log", "file " + path);
    play_wav(path.c_str(), 1);
    pthread_mutex_unlock(&play_wav_flag_mutex);
}

// One mismatch rejects the whole set, even when it is in a file the chosen course would not use,
// such as the temporary kernel on a board that gets the final one.
bool set_matches_its_crcs() {
    for (int i = 0; i < kUpgradeSetSize; ++i) {
        const std::string file = set_file(i);
        const std::string companion = set_dir() + "/" + upgrade_companion_name(kUpgradeSetFiles[i]);
        if (check_CRC32(file.c_str(), companion.c_str()) != 0) return false;
    }
    return true;
}

// The system version in "kernel_version", or a negative value when the
// file cannot be opened.
double system_version() {
    FILE* file = nullptr;
    for (int i = 0; i < kVersionOpenTries && !file; ++i) file = fopen(config_path("kernel_version").c_str(), "r");
    if (!file) return -1;
    char text[31] = {};
    // At most 30 bytes are read into 31, which leaves room for the terminator written at
    // text[got].
    const size_t got = fread(text, 1, 30, file);
    fclose(file);
    text[got] = '\0';
    const double version = LeadingDecimal(text);
    printf("kernel_ver[%f]\n", version);
    return version;
}

bool run_tool(const std::vector<std::string>& argv, const char* what) {
    const int status = CommandRunner::run(argv);
    if (status == 0) return true;
    log_write("[Firmware Upgrade] : %s failed (%d)\n", what, status);
    return false;
}

// Erases a partition and writes an image into it. False when a flash tool
// failed; a missing image is only reported.
bool flash(int index, const char* partition, const char* name, uint32_t wait_after_erase_ms) {
    const std::string image = set_file(index);
    printf("%s upgrade\n", image.c_str());
    // This test has to come before the erase: a missing image then leaves the partition as it was
    // instead of blank.
    if (!exists(image)) {
        log_write("[MA] : %s image not found\n", name);
        return true;
    }
    const std::string device = board_path(partition);
    printf("Erasing %s\n", name);
    if (!run_tool({board_path(kFlashErase), device}, "erase")) return false;
    clock_sleep_ms(wait_after_erase_ms);
    printf("Flash Upgrading %s\n", name);
    // The -p option pads the last page, since NAND is written in whole pages and an image need not
    // end on a page boundary.
    const bool written = run_tool({board_path(kNandWrite), "-p", device, image}, "write");
    clock_sleep_ms(1000);
    return written;
}

// An absent file is passed over silently and a failed removal is only printed, so callers must
// test for themselves whether the file is gone.
void remove_reporting(const std::string& path) {
    if (exists(path) && remove(path.c_str()) != 0) printf("Error : %s():%d remove error\n", "run_upgrade", __LINE__);
}

void remove_set_once() {
    // Counting down deletes the root file system image after the other images and prompts;
    // remove_set then looks for that file to decide on a second pass.
    for (int i = kUpgradeSetSize - 1; i >= 0; --i) {
        remove_reporting(set_file(i));
        remove_reporting(set_dir() + "/" + upgrade_companion_name(kUpgradeSetFiles[i]));
    }
    board_sync();
    clock_sleep_ms(1000);
}

bool remove_set() {
    remove_set_once();
    if (exists(set_file(kRomfs))) remove_set_once();
    if (exists(set_dir())) {
        // rmdir only removes an empty directory, so a file that survived both passes, or one that
        // is not part of the set, makes this fail and run_upgrade return -1.
        if (rmdir(set_dir().c_str()) != 0) {
            log_write("Error : %s():%d remove error\n", "run_upgrade", __LINE__);
            return false;
        }
        clock_sleep_ms(100);
    }
    return true;
}

// Paths 2 and 3: kernel, then root file system.
bool flash_kernel_and_romfs(int path) {
    play_muted(path == kPathOnTempKernel ? set_file(kUpgradePrompt) : board_path(kBoardUpgradePrompt));
    clock_sleep_ms(2000);
    // A kernel failure returns before the root file system partition is touched.
    if (!flash(kKernel, kKernelPartition, "Kernel", 0)) return false;
    printf("[Firmware Upgrade] : Kernel upgrade complete \n");
    if (!flash(kRomfs, kRomfsPartition, "romfs", 1000)) return false;
    printf("[Firmware Upgrade] : romfs upgrade complete \n");
    return true;
}

}  // namespace

std::string upgrade_companion_name(const std::string& file) {
    // Only the part after the last dot is replaced: "romfs.img" gives "romfs.sue" and "uImage"
    // gives "uImage.sue". Callers pass bare names and add the directory afterwards, so a dot in a
    // directory name cannot be taken for the extension.
    const size_t dot = file.rfind('.');
    return (dot == std::string::npos ? file : file.substr(0, dot)) + ".sue";
}

int upgrade_language_code(long long size) {
    switch (size) {
        case 24910:
            return 0;
        case 18688:
            return 1;
        case 47254:
            return 2;
        default:
            return -1;
    }
}

int run_upgrade() {
    if (!exists(set_dir())) return 1;
    // Nothing from the card runs and nothing is flashed before every file
    // of the set has matched its CRC.
    if (!set_matches_its_crcs()) {
        closeapp_flag = CLOSEAPP_SD_CARD;
        return -1;
    }
    get_version2();
    const int path = version_decode();
    get_version();
    const double version = system_version();
    if (version < 0) return -1;

    bool flashed = true;
    const int language = upgrade_language_code(file_size(board_path(kBoardStartPrompt)));
    if (version == kLanguageSystemVersion) printf("Language %lld %d\n", file_size(board_path(kBoardStartPrompt)), language);
    // On this version with a start prompt of 24910 bytes (code 0) nothing is flashed, yet the set
    // is still removed and 0 returned, so the same set is not met again at the next start.
    if (version == kLanguageSystemVersion && language == 0) {
        play_muted(board_path(kBoardUpgradePrompt));
        clock_sleep_ms(5000);
        flashed = false;
    } else if (path == kPathTempKernel) {
        play_muted(board_path(kBoardUpgradePrompt));
        clock_sleep_ms(2000);
        if (flash(kTempKernel, kKernelPartition, "Kernel", 0)) {
            printf("[Firmware Upgrade] : Kernel tempPatch upgrade complete \n");
        }
        // The set stays: the next start, on the temporary kernel, finishes.
        return -1;
    } else if (!flash_kernel_and_romfs(path)) {
        // The set stays on the card, so the next start tries again.
        return -1;
    }

    // The prompt is itself a file of the set, so it has to be played before remove_set deletes it.
    play_muted(set_file(kRebootPrompt));
    clock_sleep_ms(2000);
    if (!remove_set()) return -1;
    // The sync inside remove_set runs before the directory is removed; this one covers the rmdir
    // as well.
    board_sync();
    log_write(flashed ? "[Firmware Upgrade] : upgrade complete \n"
                      : "[Firmware Upgrade] : this board takes no upgrade, set removed \n");
    return 0;
}
