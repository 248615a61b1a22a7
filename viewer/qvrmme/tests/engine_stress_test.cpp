// Random command sequences against one engine (fixed seed): no command is
// lost or answered twice, and nothing hangs. Meant to run under
// ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "engine_client.h"
#include "qvr_fixture.h"
#include "rtsp_peer.h"

namespace {

using engine_test::Client;

constexpr uint64_t kStart = 1700000000000ULL;

// Threads that keep every core busy while they live, so that the engine's
// threads are preempted at any point.
class CpuLoad {
public:
    CpuLoad()
    {
        const unsigned count = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                volatile uint64_t sink = 0;
                while (!stop_) sink = sink * 6364136223846793005ULL + 1;
            });
    }
    ~CpuLoad()
    {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A speed set while the URL is opened, then a seek (the first frame shown,
// the URL stays opened) and a play: each command gets its acknowledgement.
TEST(EngineStress, SpeedSeekAndPlayFromOpenedAreAnsweredUnderLoad)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("engine_speed_" + std::to_string(getpid()) + ".qvr")).string();
    qvrfix::WriteFile(path, qvrfix::MakeRecording().file);
    CpuLoad load;
    Client c;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(c.Open(path), QM_ERR_OK);
        c.ConfigureAll();
        ASSERT_EQ(QVRMME_URLSetPlaySpeed(c.engine, c.handle, 4.0f, 0), QM_ERR_OK);
        ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, kStart + 40 * (round % 3)), QM_CMD_ACK_URLSEEK), QM_ERR_OK);
        ASSERT_EQ(c.State(), QM_URL_STATE_OPENED);
        ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
        ASSERT_EQ(c.Close(), QM_ERR_OK);
    }
    std::filesystem::remove(path);
}

TEST(EngineStress, RandomCommandsGetExactlyOneAcknowledgementEach)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("engine_stress_" + std::to_string(getpid()) + ".qvr")).string();
    qvrfix::WriteFile(path, qvrfix::MakeRecording().file);
    // A recording whose audio track no decoder takes: its video plays alone.
    qvrfix::Options unknownAudio;
    unknownAudio.audioCodec = "QZ99";
    const std::string unplayed = path + ".unknown-audio.qvr";
    qvrfix::WriteFile(unplayed, qvrfix::MakeRecording(unknownAudio).file);
    // And an MP4 file (its times start at 0, so most targets lie past its end),
    // and a live stream when the GStreamer RTSP server can run here.
    std::vector<std::string> paths = {path, unplayed, qvrfix::DataDir() + "/av_moov_end.mp4"};
    rtsp_test::GstServer server;
    if (server.port) paths.push_back(server.Url());
    Client c;
    std::mt19937 rng(20261217);
    std::map<uint32_t, int> expected;
    bool open = false;
    bool configured[3] = {false, false, false};
    std::vector<uint8_t> picture(640 * 480 * 3 / 2);
    // Half of the accepted commands are waited for, so that sequences also
    // run one by one into playback, ends and steps.
    auto settle = [&] {
        if (rng() % 2 == 0) c.WaitForCounts(expected);
    };
    auto count = [&](uint32_t rc, uint32_t ack) {
        if (rc != QM_ERR_OK) return;
        ++expected[ack];
        settle();
    };
    const uint64_t targets[] = {0, kStart + 1000, kStart + 1500, kStart + 3966, kStart + 99999};
    for (int i = 0; i < 3000; ++i) {
        const uint16_t h = c.handle;
        switch (rng() % 16) {
        case 0: {
            const std::string& file = paths[rng() % paths.size()];
            if (QVRMME_URLOpen(c.engine, 1, file.c_str(), uint32_t(file.size() + 1), &c.handle, "Halvion") ==
                QM_ERR_OK) {
                ++expected[QM_CMD_ACK_URLOPEN];
                open = true;
                configured[1] = configured[2] = false;
                settle();
            }
            break;
        }
        case 1:
            if (rng() % 4 == 0) count(QVRMME_URLClose(c.engine, h), QM_CMD_ACK_URLCLOSE);
            break;
        case 2: {
            const uint16_t stream = uint16_t(1 + rng() % 2);
            QVRMME_STREAM_CONFIG config{};
            config.pRenderTarget = stream == 1 ? static_cast<void*>(&c.display) : &c.sound;
            if (QVRMME_SetStreamConfig(c.engine, h, stream, &config) == QM_ERR_OK && open && !configured[stream]) {
                configured[stream] = true;
                ++expected[QM_CMD_ACK_SETSTREAMCONFIG];
                settle();
            }
            break;
        }
        case 3: count(QVRMME_URLPlay(c.engine, h), QM_CMD_ACK_URLPLAY); break;
        case 4: count(QVRMME_URLStop(c.engine, h), QM_CMD_ACK_URLSTOP); break;
        case 5: count(QVRMME_URLPause(c.engine, h), QM_CMD_ACK_URLPAUSE); break;
        case 6: count(QVRMME_URLResume(c.engine, h), QM_CMD_ACK_URLRESUME); break;
        case 7: count(QVRMME_URLSeek(c.engine, h, targets[rng() % 5]), QM_CMD_ACK_URLSEEK); break;
        case 8: count(QVRMME_URLDisplayNextVideoFrame(c.engine, h), QM_CMD_ACK_NEXTFRAME); break;
        case 9: count(QVRMME_URLDisplayPrevVideoFrame(c.engine, h), QM_CMD_ACK_PREVFRAME); break;
        case 10: count(QVRMME_URLDisplayCurrentVideoFrame(c.engine, h, 1), QM_CMD_ACK_CURRENTFRAME); break;
        case 11: {
            const float speeds[] = {0.25f, 1.0f, 4.0f};
            QVRMME_URLSetPlaySpeed(c.engine, h, speeds[rng() % 3], uint8_t(rng() % 2));
            break;
        }
        case 12: QVRMME_URLSetBuffering(c.engine, h, rng() % 3, 30); break;
        case 13: {
            uint64_t time = 0;
            QVRMME_URLCaptureVideoFrame(c.engine, h, 1, picture.data(), uint32_t(picture.size()), &time);
            break;
        }
        case 14: {
            QVRMME_URL_INFO info{};
            info.handle = h;
            QVRMME_GetURLInfo(c.engine, &info);
            QVRMME_FreeURLInfo(&info);
            break;
        }
        default: {
            uint32_t state = 0;
            QVRMME_GetURLState(c.engine, h, &state);
            uint64_t time = 0;
            QVRMME_GetURLPlayTime(c.engine, h, &time);
            break;
        }
        }
        if (rng() % 8 == 0) std::this_thread::yield();
    }
    if (QVRMME_URLClose(c.engine, c.handle) == QM_ERR_OK) ++expected[QM_CMD_ACK_URLCLOSE];
    // Commands are served in order, so once the last close is answered every
    // earlier command has been answered too.
    auto received = c.WaitForCounts(expected);
    received.erase(QM_CMD_ACK_URLPLAYEND);  // unsolicited: one per stream end
    received.erase(QM_CMD_ACK_CREATE);
    EXPECT_EQ(received, expected);
    uint16_t handle = 0;
    EXPECT_EQ(QVRMME_URLOpen(c.engine, 1, path.c_str(), uint32_t(path.size() + 1), &handle, nullptr), QM_ERR_OK);
    std::filesystem::remove(path);
    std::filesystem::remove(unplayed);
}

}  // namespace
