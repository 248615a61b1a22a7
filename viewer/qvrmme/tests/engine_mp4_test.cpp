// MP4 files played through the engine's interface and the headless
// player: the pictures equal ffmpeg's, the sound equals ffmpeg's decode, and
// seeks, stop and close are answered as for QVR recordings.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine_client.h"
#include "qvr_fixture.h"

namespace {

using engine_test::Ack;
using engine_test::Client;
using engine_test::FramemdHashes;
using engine_test::RunCommand;

std::string Data(const std::string& name) { return qvrfix::DataDir() + "/" + name; }

TEST(Mp4Play, PicturesAndSoundEqualFfmpeg)
{
    for (const char* name : {"av_moov_end.mp4", "av_faststart.mp4", "av_edit.mp4"}) {
        SCOPED_TRACE(name);
        int status = 0;
        const std::string wav = (std::filesystem::temp_directory_path() / ("mp4play_" + std::to_string(getpid()) + ".wav")).string();
        const std::string out = RunCommand(std::string(BIN_DIR) + "/qvrplay " + Data(name) +
                                               " --free-run --framemd5 --wav " + wav + " 2>/dev/null", &status);
        EXPECT_EQ(status, 0) << out;
        const std::string reference = RunCommand(std::string(FFMPEG_EXECUTABLE) + " -v error -threads 1 -i " +
                                                     Data(name) + " -map 0:v -f framemd5 -", &status);
        const auto expected = FramemdHashes(reference);
        ASSERT_EQ(expected.size(), 120u);
        EXPECT_EQ(FramemdHashes(out), expected);

        const qvrfix::Bytes played = qvrfix::ReadFile(wav);
        ASSERT_GT(played.size(), 44u);
        EXPECT_EQ(GetUINT16LE(&played[22]), 1);      // channels
        EXPECT_EQ(GetUINT32LE(&played[24]), 8000u);  // sample rate
        const std::string decoded = RunCommand(std::string(FFMPEG_EXECUTABLE) + " -v error -i " + Data(name) +
                                                   " -map 0:a -f s16le -", &status);
        // The engine's AAC decoder gives nothing for the first frame; ffmpeg
        // drops the first frame only where the edit list says so. Compare at
        // the better of the two alignments, one frame (1024 samples) apart.
        const auto* ref = reinterpret_cast<const uint8_t*>(decoded.data());
        const size_t played16 = (played.size() - 44) / 2, decoded16 = decoded.size() / 2;
        double best = -1e9;
        for (size_t lead : {size_t{0}, size_t{1024}}) {
            const size_t count = std::min(played16, decoded16 - std::min(decoded16, lead));
            ASSERT_GT(count, 30000u);
            double signal = 0, error = 0;
            for (size_t i = 0; i < count; ++i) {
                const double want = int16_t(GetUINT16LE(ref + 2 * (i + lead)));
                const double got = int16_t(GetUINT16LE(&played[44 + 2 * i]));
                signal += want * want;
                error += (want - got) * (want - got);
            }
            best = std::max(best, 10 * std::log10(signal / std::max(error, 1.0)));
        }
        EXPECT_GT(best, 40.0);
        std::filesystem::remove(wav);
    }
}

// Seeks while opened and while playing show the first picture at or after
// the target; stop and play start again; close is answered once.
TEST(Mp4Play, SeekStopAndCloseAreAnswered)
{
    Client c;
    ASSERT_EQ(c.Open(Data("av_moov_end.mp4")), QM_ERR_OK);
    c.ConfigureAll();
    ASSERT_EQ(c.configured.size(), 2u);
    for (const Ack& a : c.configured) EXPECT_EQ(a.result, QM_ERR_OK);
    struct Case {
        uint64_t target, shown;
    } cases[] = {{1000, 1000}, {1500, 1500}, {0, 0}, {99999, 3966}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target);
        Ack a;
        ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, k.target), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
        EXPECT_EQ(a.value, k.shown);
        EXPECT_EQ(c.State(), QM_URL_STATE_OPENED);
    }
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    Ack a;
    ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, 2500), QM_CMD_ACK_URLSEEK, &a), QM_ERR_OK);
    EXPECT_EQ(a.value, 2500u);
    ASSERT_EQ(c.Do(QVRMME_URLStop(c.engine, c.handle), QM_CMD_ACK_URLSTOP), QM_ERR_OK);
    c.ClearFrames();
    ASSERT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    std::map<uint16_t, Ack> ends;
    while (ends.size() < 2 && c.Wait(QM_CMD_ACK_URLPLAYEND, &a)) ends[a.streamId] = a;
    ASSERT_EQ(ends.size(), 2u);
    const auto frames = c.Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().time, 0u);  // played again from the start
    EXPECT_EQ(c.Close(), QM_ERR_OK);
    EXPECT_EQ(c.PendingAcks(), 0u);
}

}  // namespace
