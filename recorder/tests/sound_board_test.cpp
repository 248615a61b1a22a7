// The sound path in a whole recorder run on a simulated board: the prompts
// play through ALSA one at a time, in the order they were asked for, and
// the microphone ends up in the recording as G.726 that ffmpeg decodes.

#include "board_devices.h"
#include "sim_harness.h"
#include "sound_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr double kScale = 10;
constexpr double kGuardS = 60;

int64_t wall_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> playback_events(const std::string& root) {
    std::ifstream in(root + "/sim/prompt_playback.log");
    std::vector<std::string> events;
    std::string time, what, index;
    while (in >> time >> what >> index) {
        events.push_back(what + " " + index);
    }
    return events;
}

std::string recording(const std::string& root) {
    for (const auto& entry : fs::directory_iterator(root + "/mnt/mmc/Quorvane/Record")) {
        if (entry.path().extension() == ".qvr") {
            return entry.path();
        }
    }
    return "";
}

bool wait_for_recording(const std::string& root) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(kGuardS));
    while (recording(root).empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !recording(root).empty();
}

// Runs qvrcheck on the recording and gives its G.726 sound decoded.
std::vector<float> recorded_sound(const std::string& root) {
    const std::string qvr = recording(root);
    const std::string codes = root + "/sound.g726";
    const std::string command = std::string(BIN_DIR) + "/qvrcheck '" + qvr + "' --extract-g726 '" + codes + "'";
    if (qvr.empty() || std::system(command.c_str()) != 0) {
        return {};
    }
    return sound_test::decode_g726_ffmpeg(sound_test::read_bytes(codes), root);
}

// A board root that stays for a look when the test failed.
class SoundOnTheBoard : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path() / "stavik-sound-XXXXXX";
        root_ = mkdtemp(pattern.data());
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (HasFailure()) {
            std::printf("board root kept: %s\n", root_.c_str());
        } else {
            fs::remove_all(root_);
        }
    }
    std::string root_;
};

TEST_F(SoundOnTheBoard, PromptsInOrderAndTheMicrophoneInTheRecording) {
    const std::string& root = root_;
    SimBoard board(root);
    SimLayout layout;
    layout.config.alert_booting = 1;
    layout.config.alert_power_off = 1;
    layout.config.recording_type = 0;
    layout.config.audio_disable = 0;
    std::string error;
    ASSERT_TRUE(board.lay_out(layout, &error)) << error;
    std::ofstream(root + "/sim/microphone") << "tone 1000 9000\n";
    ASSERT_TRUE(board.start(std::string(BIN_DIR) + "/Stavik", kScale, wall_ms_now(), "UTC", &error)) << error;
    ASSERT_TRUE(board.wait_for_text("sim/stavik.out", "power_main : Thread Detached", kGuardS));
    // A few seconds of recording, however long the start took on this machine.
    ASSERT_TRUE(wait_for_recording(root));
    board.sleep_virtual_ms(6000);
    board.set_power(false);
    ASSERT_TRUE(board.wait_for_text(board.day_log(), "End System umount", kGuardS));
    board.set_power(true);
    EXPECT_EQ(board.wait_exit(kGuardS), SIM_RESET_EXIT_CODE);

    const std::vector<std::string> events = playback_events(root);
    ASSERT_GE(events.size(), 4u);
    ASSERT_EQ(events.size() % 2, 0u);
    for (size_t i = 0; i < events.size(); i += 2) {
        ASSERT_EQ(events[i].rfind("start ", 0), 0u) << i;
        EXPECT_EQ(events[i + 1], "end " + events[i].substr(6)) << i;
    }
    EXPECT_EQ(events.front(), "start 2");
    EXPECT_EQ(events[events.size() - 2], "start 4");
    // The prompts went through the ALSA library into the file device.
    EXPECT_GT(fs::file_size(root + "/sim/played.raw"), 0u);

    const std::vector<float> sound = recorded_sound(root);
    // How much of the run the recording holds depends on the machine's load;
    // a second of sound is enough to know the tone.
    ASSERT_GT(sound.size(), 8000u);
    EXPECT_GT(sound_test::tone_snr_db(sound, 1000, sound.size() / 4, sound.size() * 3 / 4), 20.0);
}

}  // namespace
