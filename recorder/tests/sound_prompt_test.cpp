/*
 * Checks how the samples in a prompt file are found and played, and how capture reads behave. The
 * WavWalk table builds small files in memory, damages some of them, and compares the layout that
 * wav_layout reports with the expected one; readable files it cannot take as PCM waves fall back
 * to raw 8-bit mono at 8000 Hz. Playback sends files through play_wav and compares the bytes read
 * back from the output file. The last test takes the capture functions through their order of
 * open, read and stop.
 */
#include "aplay.h"
#include "board_paths.h"
#include "bytes_be.h"
#include "clock.h"
#include "sound_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

using sound_test::wave;

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes count up from 1 and wrap after 255, so a lost, repeated or shifted stretch shows in
// the comparison.
Bytes samples(size_t n) {
    Bytes data(n);
    std::iota(data.begin(), data.end(), uint8_t{1});
    return data;
}

// Byte 36 lies behind the 12-byte RIFF header and the 24-byte fmt chunk, right where the data
// chunk begins. `size` is what the chunk claims and `body_bytes` what it holds. With 5 and 6 the
// odd size gets its padding byte, and the samples move from 44 to 44 + 8 + 6 = 58.
Bytes with_chunk_after_fmt(Bytes file, const char* tag, uint32_t size, size_t body_bytes) {
    Bytes chunk(8 + body_bytes, 0x55);
    std::copy(tag, tag + 4, chunk.begin());
    SetUINT32LE(chunk.data() + 4, size);
    file.insert(file.begin() + 36, chunk.begin(), chunk.end());
    return file;
}

// In these files offset 16 holds the fmt chunk's size and offset 40 the data size.
Bytes patched32(Bytes file, size_t at, uint32_t value) {
    SetUINT32LE(file.data() + at, value);
    return file;
}

Bytes text(size_t n) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) {
        data[i] = static_cast<uint8_t>("voice prompt "[i % 13]);
    }
    return data;
}

struct WalkCase {
    const char* name;
    std::function<Bytes()> file;
    WavKind kind;
    WavLayout layout;  // for Raw, data_bytes 0 stands for the whole file
};

constexpr auto U8 = PcmSampleFormat::U8;

class WavWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(WavWalk, FindsTheSamplesOrFallsBack) {
    const WalkCase& c = GetParam();
    const Bytes bytes = c.file();
    const std::string path = sound_test::root() + "/walk.wav";
    sound_test::write_bytes(path, bytes);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    WavLayout layout{};
    EXPECT_EQ(wav_layout(fd, layout), c.kind);
    close(fd);
    if (c.kind == WavKind::Unreadable) {
        return;
    }
    const uint64_t data_bytes = c.kind == WavKind::Raw ? bytes.size() : c.layout.data_bytes;
    EXPECT_EQ(layout.format, c.layout.format);
    EXPECT_EQ(layout.channels, c.layout.channels);
    EXPECT_EQ(layout.rate, c.layout.rate);
    EXPECT_EQ(layout.data_offset, c.layout.data_offset);
    EXPECT_EQ(layout.data_bytes, data_bytes);
}

const WavLayout kRaw{U8, 1, 8000, 0, 0};

// For 24-bit samples the bytes per frame decide: 6 over 2 channels is the packed 3-byte form, 8
// gives 4 bytes, and 10 gives 5, which falls back to raw. In the data-size cases the header claims
// more than the 70 bytes there are, and the length is cut to them.
INSTANTIATE_TEST_SUITE_P(
    Files, WavWalk,
    testing::Values(
        WalkCase{"Pcm8Mono", [] { return wave(1, 8000, 8, 1, samples(100)); }, WavKind::Wave, {U8, 1, 8000, 44, 100}},
        WalkCase{"Pcm16Stereo", [] { return wave(2, 44100, 16, 4, samples(400)); }, WavKind::Wave,
                 {PcmSampleFormat::S16_LE, 2, 44100, 44, 400}},
        WalkCase{"Pcm24In3Bytes", [] { return wave(2, 48000, 24, 6, samples(600)); }, WavKind::Wave,
                 {PcmSampleFormat::S24_3LE, 2, 48000, 44, 600}},
        WalkCase{"Pcm24In4Bytes", [] { return wave(2, 48000, 24, 8, samples(800)); }, WavKind::Wave,
                 {PcmSampleFormat::S24_LE, 2, 48000, 44, 800}},
        WalkCase{"Pcm32Mono", [] { return wave(1, 16000, 32, 4, samples(400)); }, WavKind::Wave,
                 {PcmSampleFormat::S32_LE, 1, 16000, 44, 400}},
        WalkCase{"OddListChunkSkipped",
                 [] { return with_chunk_after_fmt(wave(1, 8000, 8, 1, samples(50)), "LIST", 5, 6); },
                 WavKind::Wave, {U8, 1, 8000, 58, 50}},
        WalkCase{"DataSizeMeansToTheEnd",
                 [] { return patched32(wave(1, 8000, 8, 1, samples(70)), 40, 0xFFFFFFFF); }, WavKind::Wave,
                 {U8, 1, 8000, 44, 70}},
        WalkCase{"DataPastTheEndIsCut", [] { return patched32(wave(1, 8000, 8, 1, samples(70)), 40, 5000); },
                 WavKind::Wave, {U8, 1, 8000, 44, 70}},
        WalkCase{"NotRiffPlaysRaw", [] { return text(3000); }, WavKind::Raw, kRaw},
        WalkCase{"RiffButNotWave",
                 [] {
                     Bytes file = wave(1, 8000, 8, 1, samples(10));
                     // Bytes 8 to 11 hold the form type, so the file is still RIFF but no longer
                     // WAVE.
                     std::copy_n("AVI ", 4, file.begin() + 8);
                     return file;
                 },
                 WavKind::Raw, kRaw},
        WalkCase{"NotPcmCoded", [] { return wave(1, 8000, 32, 4, samples(40), 3); }, WavKind::Raw, kRaw},
        WalkCase{"TwelveBitSamples", [] { return wave(1, 8000, 12, 2, samples(40)); }, WavKind::Raw, kRaw},
        WalkCase{"Pcm24In5Bytes", [] { return wave(2, 8000, 24, 10, samples(40)); }, WavKind::Raw, kRaw},
        WalkCase{"NoChannels", [] { return wave(0, 8000, 16, 2, samples(40)); }, WavKind::Raw, kRaw},
        WalkCase{"ShortFmtChunk", [] { return patched32(wave(1, 8000, 8, 1, samples(40)), 16, 14); }, WavKind::Raw,
                 kRaw},
        WalkCase{"FmtPastTheEnd", [] { return patched32(wave(1, 8000, 8, 1, samples(40)), 16, 0xFFFFFFF0); },
                 WavKind::Raw, kRaw},
        WalkCase{"ChunkPastTheEnd",
                 [] { return with_chunk_after_fmt(wave(1, 8000, 8, 1, samples(50)), "LIST", 0x7FFFFFF0, 4); },
                 WavKind::Raw, kRaw},
        WalkCase{"NoDataChunk",
                 [] {
                     // Cutting at 36 also removes the 8-byte header of the empty data chunk.
                     Bytes file = wave(1, 8000, 8, 1, {});
                     file.resize(36);
                     return file;
                 },
                 WavKind::Raw, kRaw},
        WalkCase{"ShorterThanAHeader", [] { return text(20); }, WavKind::Unreadable, kRaw}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// Playback runs through the real ALSA library: "default" is a file plugin
// over "null", so the played samples can be read back.
class Playback : public testing::Test {
protected:
    void SetUp() override {
        set_board_root("");
        clock_use_scaled(clock_params_starting_now(50, 1700000000000));
        // Played bytes from an earlier test must not be read back as this one's.
        unlink(sound_test::played_file().c_str());
    }
    void TearDown() override { clock_use_real(); }

    Bytes play(const Bytes& file) {
        const std::string path = sound_test::root() + "/prompt.wav";
        sound_test::write_bytes(path, file);
        play_wav(path.c_str(), 1);
        EXPECT_EQ(bplaying, 0);
        return sound_test::read_bytes(sound_test::played_file());
    }
};

// The played bytes are the samples followed by silence up to a whole
// period, never a whole period of silence.
void expect_played(const Bytes& played, const Bytes& data, uint8_t silence, size_t frame_bytes, size_t rate) {
    // Ends the check when too little was played; the comparison and the unsigned subtraction below
    // need `played` to be at least as long as `data`.
    ASSERT_GE(played.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), played.begin()));
    EXPECT_TRUE(std::all_of(played.begin() + static_cast<long>(data.size()), played.end(),
                            [&](uint8_t b) { return b == silence; }));
    EXPECT_EQ(played.size() % frame_bytes, 0u);
    // The padding must stay under half a second: at 8000 Hz with 2-byte frames that is 8000 bytes,
    // so 3000 bytes of data may get up to 7999 of silence.
    EXPECT_LT(played.size() - data.size(), rate / 2 * frame_bytes);
}

TEST_F(Playback, PlaysEachSampleFormatThroughAlsa) {
    // Signed samples are silent at 0. Unsigned 8-bit samples have their middle at 0x80, so the raw
    // text further down is padded with that.
    const Bytes pcm16 = samples(2 * 1500);
    expect_played(play(wave(1, 8000, 16, 2, pcm16)), pcm16, 0, 2, 8000);
    const Bytes pcm24 = samples(6 * 700);
    expect_played(play(wave(2, 16000, 24, 6, pcm24)), pcm24, 0, 6, 16000);
    const Bytes raw = text(3000);
    expect_played(play(raw), raw, 0x80, 1, 8000);
}

TEST_F(Playback, MissingFileEndsOnlyThatPrompt) {
    play_wav((sound_test::root() + "/no such prompt.wav").c_str(), 1);
    EXPECT_EQ(bplaying, 0);
    // A normal prompt afterwards shows that the failed one left the player usable.
    const Bytes pcm = samples(200);
    expect_played(play(wave(1, 8000, 8, 1, pcm)), pcm, 0x80, 1, 8000);
}

// The board's capture path against ALSA's "null" device, which delivers
// at once: a read takes one chunk, never more than the caller's buffer.
TEST(SoundCapture, AlsaCaptureReadsWholeChunksWithinTheBuffer) {
    set_board_root("");
    ASSERT_EQ(capture_init(), CAPTURE_CHUNK_FRAMES);
    // Capture is already open, so a second init gives 0 and reading still works after it.
    EXPECT_EQ(capture_init(), 0);
    std::vector<int16_t> chunk(CAPTURE_CHUNK_FRAMES);
    uint64_t stamp = 0;
    EXPECT_EQ(capture_buffer(chunk.data(), CAPTURE_CHUNK_FRAMES, &stamp), CAPTURE_CHUNK_FRAMES);
    EXPECT_GT(stamp, 0u);
    std::vector<int16_t> small(100);
    EXPECT_EQ(capture_buffer(small.data(), static_cast<int32_t>(small.size()), &stamp), 100);
    std::vector<int16_t> large(4 * CAPTURE_CHUNK_FRAMES);
    EXPECT_EQ(capture_buffer(large.data(), static_cast<int32_t>(large.size()), &stamp), CAPTURE_CHUNK_FRAMES);
    // While a prompt plays, a read gives 0 frames, which is neither an error nor sound.
    bplaying = 1;
    EXPECT_EQ(capture_buffer(chunk.data(), CAPTURE_CHUNK_FRAMES, &stamp), 0);
    bplaying = 0;
    EXPECT_EQ(capture_stop(), 0);
    // After the stop a read fails with -1, while stopping once more still returns 0.
    EXPECT_EQ(capture_buffer(chunk.data(), CAPTURE_CHUNK_FRAMES, &stamp), -1);
    EXPECT_EQ(capture_stop(), 0);
}

}  // namespace
