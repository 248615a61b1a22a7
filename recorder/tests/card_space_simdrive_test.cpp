// The recorder on the simulated board with a small card (a tmpfs of 128 MB,
// mounted only where mounting is permitted) that is nearly full of older
// recordings: recording goes on, the oldest normal recordings make room, the
// event recording within its share stays, and the card never fills.

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <unistd.h>

#include "card_space.h"
#include "drive_speed.h"
#include "files_support.h"
#include "rk_config.h"

namespace fs = std::filesystem;
using namespace files_test;

namespace {

constexpr uint64_t kMB = 1000000;

void fill_file(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(size)), 0) << path;
    ::close(fd);
}

// A tmpfs mounted at "<root>/<at>" for the test's life; the whole root
// goes afterwards.
struct TmpfsCard {
    std::string root;
    std::string at;
    bool mounted = false;
    TmpfsCard(const std::string& root_dir, const std::string& path, const char* size) : root(root_dir), at(root_dir + path) {
        fs::create_directories(at);
        mounted = mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
    }
    ~TmpfsCard() {
        if (mounted) {
            umount2(at.c_str(), MNT_DETACH);
        }
        fs::remove_all(root);
    }
};

TEST(CardSpaceSimDrive, SmallNearlyFullCardKeepsRecording) {
    const std::string root = make_temp_dir("cardsim");
    const std::string board = root + "/board";
    TmpfsCard card(root, "/board/mnt/mmc", "size=128m");
    if (!card.mounted) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    }
    RKConfig cfg{};
    default_config(&cfg);
    cfg.recording_type = 0;  // QVR
    cfg.normal_recording = 0;
    cfg.normal_recording_filesize = 1;
    cfg.video_bitrate = 2;  // 1024 kbit/s: 10 minutes of recording are 79 MB
    cfg.overwrite = 0;
    cfg.Protected_Event = 40;
    cfg.Protected_Normal = 50;
    cfg.Protected_Parking = 10;
    const std::string config = root + "/config.bin";
    std::ofstream(config, std::ios::binary).write(reinterpret_cast<const char*>(&cfg), sizeof cfg);

    // 12 older recordings of 7 MB, one of them an event recording: 91 MB on
    // a 128 MB card.
    const std::string record = board + "/mnt/mmc/Quorvane/Record/";
    fs::create_directories(record);
    std::vector<std::string> old_normals;
    for (int i = 0; i < 13; ++i) {
        char base[32];
        snprintf(base, sizeof base, "20200101_00%02d00_%c", i, i == 9 ? 'E' : 'N');
        if (i != 9) {
            old_normals.push_back(base);
        }
        fill_file(record + base + ".qvr", 7 * kMB - 20000);
        fill_file(record + base + ".3gf", 6000);
        fill_file(record + base + ".gps", 14000);
    }

    // --keep with the board's marker: simdrive lays the board out around the
    // card that is already there.
    fs::create_directories(board + "/sim");
    std::ofstream(board + "/sim/.simboard").close();
    RunResult drive = run(std::string(BIN_DIR) + "/simdrive --root '" + board + "' --seconds 190 " + drive_scale_arg(10) + " --keep --config '" +
                          config + "'");
    ASSERT_EQ(drive.status, 0) << drive.output;

    std::vector<std::string> old_left, new_normals;
    bool event_left = false;
    for (const std::string& path : list_files(record, ".qvr")) {
        const std::string name = fs::path(path).filename().string();
        if (name.rfind("2020", 0) == 0) {
            event_left |= name[16] == 'E';
            if (name[16] == 'N') {
                old_left.push_back(name.substr(0, 17));
            }
        } else if (name[16] == 'N') {
            new_normals.push_back(path);
            EXPECT_EQ(side_file_fault(path.substr(0, path.size() - 4), false), "");
        }
    }
    EXPECT_GE(new_normals.size(), 3u) << "recording went on";
    EXPECT_TRUE(event_left) << "the event recording is within its share";
    ASSERT_LT(old_left.size(), old_normals.size()) << "room was made";
    EXPECT_TRUE(std::equal(old_left.begin(), old_left.end(), old_normals.end() - old_left.size()))
        << "the oldest normal recordings went first";
    // Nothing is left of a deleted recording.
    for (const char* ext : {".3gf", ".gps"}) {
        EXPECT_EQ(list_files(record, ext).size(), list_files(record, ".qvr").size()) << ext;
    }
    for (const std::string& log : list_files(board + "/mnt/mmc/Quorvane/System", ".log")) {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("No space left"), std::string::npos) << log;
    }
}

}  // namespace
