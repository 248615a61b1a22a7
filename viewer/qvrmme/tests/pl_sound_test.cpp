// Sound output: volume scaling and mute, the ring of buffers, the null sink
// taking over when no ALSA device opens, the ALSA backend on ALSA's own
// "null" device, and WAV files that ffprobe reads back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PL_Sound.h"

namespace {

std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<int16_t> pcm_samples(const uint8_t* bytes, size_t length)
{
    std::vector<int16_t> samples(length / 2);
    std::memcpy(samples.data(), bytes, samples.size() * 2);
    return samples;
}

TEST(PlSoundVolume, ScalingTable)
{
    struct Case {
        int32_t level;
        std::vector<int16_t> in;
        std::vector<int16_t> out;
    };
    const Case cases[] = {
        {100, {1, -1, 32767, -32768, 12345}, {1, -1, 32767, -32768, 12345}},
        {0, {1, -1, 32767, -32768}, {0, 0, 0, 0}},
        {50, {3, -3, 1, -1, 32767}, {1, -1, 0, 0, 16383}},
        {200, {20000, -20000, 100}, {32767, -32768, 200}},
        {150, {-32768, 32767, 3}, {-32768, 32767, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        PL_SOUND_PARAM param;
        param.level = c.level;
        param.lastSample = 77;  // kept until the first scaled sample replaces it
        std::vector<uint8_t> block = pcm_bytes(c.in);
        NoiseReduction(&param, block.data(), static_cast<uint32_t>(block.size()));
        EXPECT_EQ(pcm_samples(block.data(), block.size()), c.out);
        EXPECT_EQ(param.lastSample.load(), c.out.back());
    }
}

TEST(PlSoundVolume, LastSampleStartsFromTheFirstSampleAndOddBytesStayPut)
{
    PL_SOUND_PARAM param;
    uint8_t one[1] = {0x7F};
    NoiseReduction(&param, one, 1);
    EXPECT_EQ(one[0], 0x7F);
    EXPECT_EQ(param.lastSample.load(), 0);

    std::vector<uint8_t> block = pcm_bytes({-5});
    block.push_back(0x55);  // half a sample at the end is left alone
    param.level = 100;
    NoiseReduction(&param, block.data(), 3);
    EXPECT_EQ(param.lastSample.load(), -5);
    EXPECT_EQ(block[2], 0x55);
}

// What the device was handed, block by block.
struct Tap {
    std::vector<std::vector<int16_t>> blocks;
    Tap()
    {
        PL_SoundSetTap(
            [](const PL_SOUND*, const uint8_t* data, uint32_t length, void* user) {
                static_cast<Tap*>(user)->blocks.push_back(pcm_samples(data, length));
            },
            this);
    }
    ~Tap() { PL_SoundSetTap(nullptr, nullptr); }
};

TEST(PlSoundOutput, MuteLevelAndRingOnTheNullSink)
{
    PL_SoundSetBackend(PL_SOUND_BACKEND_NULL, nullptr);
    PL_SOUND_PARAM param;
    PL_SOUND* sound = nullptr;
    ASSERT_EQ(PL_SoundOpen(&sound, &param, 3, 2, 1, 8000, 16, 10, 8), 1);
    Tap tap;

    // Each block reads mute and level once; muted blocks never reach the
    // device and do not use a buffer.
    struct Step {
        uint32_t mute;
        int32_t level;
        std::vector<int16_t> in;
        std::vector<int16_t> played;  // empty: nothing played
    };
    const Step steps[] = {
        {0, 100, {100, -100}, {100, -100}},
        {1, 100, {7, 7}, {}},
        {0, 50, {100, -100}, {50, -50}},
        {0, 0, {100, -100}, {0, 0}},
    };
    size_t expectedBlocks = 0;
    for (const Step& step : steps) {
        param.mute = step.mute;
        param.level = step.level;
        std::vector<uint8_t> block = pcm_bytes(step.in);
        PL_SoundOut(sound, block.data(), static_cast<uint32_t>(block.size()));
        if (!step.played.empty()) {
            ++expectedBlocks;
            ASSERT_EQ(tap.blocks.size(), expectedBlocks);
            EXPECT_EQ(tap.blocks.back(), step.played);
        }
    }
    EXPECT_EQ(sound->nextBuffer, 3u);

    // A block longer than a buffer is cut to the buffer and the buffer's
    // length says so.
    param.level = 100;
    std::vector<uint8_t> longBlock = pcm_bytes({1, 2, 3, 4, 5, 6});
    PL_SoundOut(sound, longBlock.data(), 12);
    EXPECT_EQ(sound->buffers[3].length, 8u);
    EXPECT_EQ(tap.blocks.back(), (std::vector<int16_t>{1, 2, 3, 4}));

    // With ten buffers the eleventh block lands in the first buffer again.
    for (int i = 4; i < 10; ++i) {
        std::vector<uint8_t> block = pcm_bytes({static_cast<int16_t>(i)});
        PL_SoundOut(sound, block.data(), 2);
    }
    EXPECT_EQ(sound->nextBuffer, 0u);
    std::vector<uint8_t> eleventh = pcm_bytes({1111});
    PL_SoundOut(sound, eleventh.data(), 2);
    EXPECT_EQ(pcm_samples(sound->buffers[0].data, 2)[0], 1111);
    EXPECT_EQ(sound->nextBuffer, 1u);
    EXPECT_EQ(sound->blocksPlayed, 11u);

    // Without a parameter record blocks play unscaled.
    sound->param = nullptr;
    std::vector<uint8_t> raw = pcm_bytes({-7});
    PL_SoundOut(sound, raw.data(), 2);
    EXPECT_EQ(tap.blocks.back(), (std::vector<int16_t>{-7}));

    PL_SoundOut(nullptr, raw.data(), 2);
    EXPECT_EQ(PL_SoundClose(sound), 1);
    EXPECT_EQ(PL_SoundClose(nullptr), 0);
}

TEST(PlSoundOutput, RefusesImpossibleRings)
{
    PL_SoundSetBackend(PL_SOUND_BACKEND_NULL, nullptr);
    PL_SOUND_PARAM param;
    PL_SOUND* sound = nullptr;
    EXPECT_EQ(PL_SoundOpen(nullptr, &param, 1, 1, 1, 8000, 16, 10, 2048), 0);
    EXPECT_EQ(PL_SoundOpen(&sound, &param, 1, 1, 0, 8000, 16, 10, 2048), 0);
    EXPECT_EQ(PL_SoundOpen(&sound, &param, 1, 1, 1, 8000, 16, 0, 2048), 0);
    EXPECT_EQ(PL_SoundOpen(&sound, &param, 1, 1, 1, 8000, 16, 0x10000, 0x10000), 0);
    EXPECT_EQ(sound, nullptr);
}

// Runs fn with standard error sent to a file and returns what was written.
template <typename Fn>
std::string capture_stderr(Fn fn)
{
    char path[] = "/tmp/pl_sound_stderr.XXXXXX";
    const int file = mkstemp(path);
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(file, 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    close(file);
    unlink(path);
    return text;
}

TEST(PlSoundBackend, NullSinkTakesOverQuietlyWhenTheDeviceCannotOpen)
{
    PL_SoundSetBackend(PL_SOUND_BACKEND_AUTO, "quorvane_no_such_device");
    PL_SOUND_PARAM param;
    PL_SOUND* sound = nullptr;
    const std::string errors = capture_stderr([&] {
        EXPECT_EQ(PL_SoundGetBackend(), PL_SOUND_BACKEND_NULL);
        ASSERT_EQ(PL_SoundOpen(&sound, &param, 1, 1, 1, 8000, 16, 20, 640), 1);
    });
    EXPECT_EQ(errors, "");
    Tap tap;
    std::vector<uint8_t> block(640, 0);
    PL_SoundOut(sound, block.data(), 640);
    EXPECT_EQ(tap.blocks.size(), 1u);
    EXPECT_EQ(sound->blocksPlayed, 1u);
    EXPECT_EQ(PL_SoundClose(sound), 1);

    // The choice holds for the process: no second probe of the device.
    EXPECT_EQ(PL_SoundGetBackend(), PL_SOUND_BACKEND_NULL);
}

TEST(PlSoundBackend, AlsaOnTheNullDevice)
{
    PL_SoundSetBackend(PL_SOUND_BACKEND_ALSA, "null");
    PL_SOUND_PARAM param;
    PL_SOUND* sound = nullptr;
    ASSERT_EQ(PL_SoundOpen(&sound, &param, 1, 1, 1, 8000, 16, 20, 640), 1);
    std::vector<uint8_t> block = pcm_bytes(std::vector<int16_t>(320, 1000));

    // Playing starts once the device holds one block, not a full ring (the
    // null device checks its start threshold before taking each write, so
    // it starts with the second block).
    EXPECT_EQ(PL_SoundIsPlaying(sound), 0);
    PL_SoundOut(sound, block.data(), 640);
    PL_SoundOut(sound, block.data(), 640);
    EXPECT_EQ(PL_SoundIsPlaying(sound), 1);
    sound->blocksPlayed = 0;

    for (int i = 0; i < 25; ++i) {
        PL_SoundOut(sound, block.data(), 640);
    }
    // Never waits: what the device has no room for is dropped and counted.
    EXPECT_EQ(sound->blocksPlayed + sound->blocksDropped, 25u);
    EXPECT_GE(sound->blocksPlayed, 20u);
    EXPECT_EQ(PL_SoundClose(sound), 1);

    PL_SOUND* stereo = nullptr;
    ASSERT_EQ(PL_SoundOpen(&stereo, &param, 1, 1, 2, 44100, 16, 10, 4096), 1);
    EXPECT_EQ(PL_SoundClose(stereo), 1);

    // Formats the backend cannot play and devices that do not exist.
    PL_SOUND* refused = nullptr;
    EXPECT_EQ(PL_SoundOpen(&refused, &param, 1, 1, 1, 8000, 8, 20, 640), 0);
    PL_SoundSetBackend(PL_SOUND_BACKEND_ALSA, "quorvane_no_such_device");
    EXPECT_EQ(PL_SoundOpen(&refused, &param, 1, 1, 1, 8000, 16, 20, 640), 0);
    EXPECT_EQ(refused, nullptr);
}

std::string ffprobe_stream(const std::string& path)
{
    const std::string command = std::string(FFPROBE_EXECUTABLE) +
                                " -v error -show_entries stream=codec_name,sample_rate,channels"
                                ",duration_ts -of compact=p=0 " +
                                path;
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, got);
    }
    pclose(pipe);
    return out;
}

TEST(PlSoundBackend, WavFilesAreReadBackByFfprobe)
{
    struct Case {
        uint16_t channels;
        uint16_t formatTag;
        const char* probe;
    };
    const Case cases[] = {
        {1, 1, "codec_name=pcm_s16le|sample_rate=8000|channels=1|duration_ts=8000\n"},
        {2, 1, "codec_name=pcm_s16le|sample_rate=8000|channels=2|duration_ts=4000\n"},
        {3, 0xFFFE, "codec_name=pcm_s16le|sample_rate=8000|channels=3|duration_ts=2666\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        char path[] = "/tmp/pl_sound_wav.XXXXXX";
        close(mkstemp(path));
        PL_SoundSetBackend(PL_SOUND_BACKEND_WAV, path);
        PL_SOUND_PARAM param;
        PL_SOUND* sound = nullptr;
        ASSERT_EQ(PL_SoundOpen(&sound, &param, 1, 1, c.channels, 8000, 16, 20, 800), 1);
        EXPECT_EQ(sound->format.formatTag, c.formatTag);
        EXPECT_EQ(sound->format.blockAlign, c.channels * 2);
        EXPECT_EQ(sound->format.avgBytesPerSec, 16000u * c.channels);
        std::vector<uint8_t> block = pcm_bytes(std::vector<int16_t>(400, 500));
        for (int i = 0; i < 20; ++i) {
            PL_SoundOut(sound, block.data(), 800);
        }
        ASSERT_EQ(PL_SoundClose(sound), 1);
        EXPECT_EQ(ffprobe_stream(path), c.probe);
        unlink(path);
    }
    PL_SoundSetBackend(PL_SOUND_BACKEND_WAV, "/nonexistent-dir/out.wav");
    PL_SOUND* sound = nullptr;
    PL_SOUND_PARAM param;
    EXPECT_EQ(PL_SoundOpen(&sound, &param, 1, 1, 1, 8000, 16, 20, 800), 0);

    // A full disk: the failed close is reported and keeps the record; the
    // next close frees it.
    PL_SoundSetBackend(PL_SOUND_BACKEND_WAV, "/dev/full");
    ASSERT_EQ(PL_SoundOpen(&sound, &param, 1, 1, 1, 8000, 16, 20, 800), 1);
    std::vector<uint8_t> block(800, 0);
    for (int i = 0; i < 20; ++i) {
        PL_SoundOut(sound, block.data(), 800);
    }
    EXPECT_GT(sound->blocksDropped, 0u);
    EXPECT_EQ(PL_SoundClose(sound), 0);
    EXPECT_EQ(PL_SoundClose(sound), 1);
}

}  // namespace
