/*
 * Tests the G.726 codec through both its interfaces, the G726Context functions and the DorqaG726
 * functions on an opaque handle. Parameter checks come first, then packing and byte counts, null
 * arguments, the noise left by an encode and decode, and a byte comparison with a reference file.
 * G.726 adapts to the signal as it goes, so the longer tests feed their frames in order to one
 * instance.
 */
#include "g726.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, which the ASSERT_FALSE on the raw
    // samples turns into a failure.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<int16_t> tone(int samples, double hz, double amplitude) {
    std::vector<int16_t> pcm(samples);
    for (int i = 0; i < samples; ++i) {
        // The cast does not clamp, so the amplitude has to stay within 32767.
        pcm[i] = static_cast<int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * i / 8000.0));
    }
    return pcm;
}

struct InitCase {
    int sample_rate, bit_rate, channels, encode;
    int expected_result;
    int expected_code_size;
};

class G726Init : public testing::TestWithParam<InitCase> {};

TEST_P(G726Init, ChecksParametersAndDerivesCodeSize) {
    const InitCase c = GetParam();
    G726Context ctx{};
    EXPECT_EQ(g726_init(&ctx, c.sample_rate, c.bit_rate, c.channels, c.encode), c.expected_result);
    if (c.expected_result == 0) {
        EXPECT_EQ(ctx.code_size, c.expected_code_size);
    }
    // Close is expected to return 0 even after a refused init.
    EXPECT_EQ(g726_close(&ctx), 0);

    void* handle = nullptr;
    EXPECT_EQ(DorqaG726_Init(&handle, c.sample_rate, c.bit_rate, c.channels, c.encode), c.expected_result);
    // A refused init has to leave the handle null.
    EXPECT_EQ(handle != nullptr, c.expected_result == 0);
    if (handle != nullptr) {
        EXPECT_EQ(DorqaG726_Close(handle), 0);
    }
}

// The code size is the bit rate over the sample rate: 24000 / 8000 = 3 bits, while 48000 would
// need 6 and is refused. 30000 gives 3.75, which the encoder refuses and the decoder takes as 4.
INSTANTIATE_TEST_SUITE_P(EdgeCases, G726Init,
                         testing::Values(InitCase{8000, 32000, 1, 1, 0, 4}, InitCase{8000, 16000, 1, 1, 0, 2},
                                         InitCase{8000, 24000, 1, 0, 0, 3}, InitCase{8000, 40000, 1, 0, 0, 5},
                                         InitCase{8000, 48000, 1, 0, -1, 0}, InitCase{8000, 30000, 1, 1, -1, 0},
                                         InitCase{8000, 30000, 1, 0, 0, 4}, InitCase{8000, 32000, 2, 1, -1, 0},
                                         InitCase{0, 32000, 1, 1, -1, 0}, InitCase{-8000, 32000, 1, 0, -1, 0},
                                         InitCase{8000, 8000, 1, 1, -1, 0}),
                         [](const testing::TestParamInfo<InitCase>& info) {
                             const InitCase& c = info.param;
                             // Test names may not contain a minus sign, so a negative rate is
                             // printed as 0 and marked by a suffix that sets it apart from a real
                             // 0.
                             return "rate" + std::to_string(c.sample_rate < 0 ? 0 : c.sample_rate) + "_bits" +
                                    std::to_string(c.bit_rate) + "_ch" + std::to_string(c.channels) +
                                    (c.encode ? "_enc" : "_dec") + (c.sample_rate < 0 ? "_negative" : "");
                         });

TEST(G726, PacksPartialBytesAndCountsDecodedSamples) {
    G726Context enc{};
    ASSERT_EQ(g726_init(&enc, 8000, 32000, 1, 1), 0);
    const int16_t three[3] = {1000, -1000, 500};
    // Three 4-bit codes make 12 bits, hence two bytes. The 0xAA filling would show in the low half
    // of out[1] if the padding were not cleared.
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(g726_encode_frame(&enc, out, 3, three), 2);
    EXPECT_EQ(out[1] & 0x0F, 0);
    g726_close(&enc);

    G726Context dec4{};
    ASSERT_EQ(g726_init(&dec4, 8000, 32000, 1, 0), 0);
    std::vector<uint8_t> codes(256, 0x5A);
    std::vector<int16_t> pcm(1024);
    int data_size = 0;
    // Returns the input bytes consumed, while data_size counts output bytes: 256 bytes hold 512
    // codes, each a 2-byte sample, so 1024.
    EXPECT_EQ(g726_decode_frame(&dec4, pcm.data(), &data_size, codes.data(), 256), 256);
    EXPECT_EQ(data_size, 1024);
    g726_close(&dec4);

    G726Context dec5{};
    ASSERT_EQ(g726_init(&dec5, 8000, 40000, 1, 0), 0);
    // 24 bits hold four whole 5-bit codes with 4 bits left over, so four samples or 8 bytes come
    // out.
    EXPECT_EQ(g726_decode_frame(&dec5, pcm.data(), &data_size, codes.data(), 3), 3);
    EXPECT_EQ(data_size, 8);
    g726_close(&dec5);
}

TEST(G726, NullHandlesAreRefused) {
    int16_t pcm[4] = {};
    uint8_t codes[4] = {};
    int size = 0;
    EXPECT_EQ(DorqaG726_Close(nullptr), -1);
    EXPECT_EQ(DorqaG726_encode_frame(nullptr, codes, 4, pcm), -1);
    EXPECT_EQ(DorqaG726_decode_frame(nullptr, pcm, &size, codes, 4), -1);
    // Here the null is the place where the new handle would be stored.
    EXPECT_EQ(DorqaG726_Init(nullptr, 8000, 32000, 1, 0), -1);
}

TEST(G726, RecorderFramesRoundTripThroughTheViewerFormAbove25dB) {
    G726Context enc{};
    ASSERT_EQ(g726_init(&enc, 8000, 32000, 1, 1), 0);
    void* dec = nullptr;
    ASSERT_EQ(DorqaG726_Init(&dec, 8000, 32000, 1, 0), 0);

    const std::vector<int16_t> pcm = tone(512 * 40, 440, 8000);
    std::vector<int16_t> decoded;
    for (size_t off = 0; off < pcm.size(); off += 512) {
        uint8_t frame[256];
        ASSERT_EQ(g726_encode_frame(&enc, frame, 512, pcm.data() + off), 256);
        int16_t out[512];
        int data_size = 0;
        ASSERT_EQ(DorqaG726_decode_frame(dec, out, &data_size, frame, 256), 256);
        ASSERT_EQ(data_size, 1024);
        decoded.insert(decoded.end(), out, out + 512);
    }
    double signal = 0, noise = 0;
    for (size_t i = 512; i < pcm.size(); ++i) {  // skip the adaptation of the first frame
        signal += double(pcm[i]) * pcm[i];
        noise += double(pcm[i] - decoded[i]) * (pcm[i] - decoded[i]);
    }
    // 25 dB means a signal power about 316 times that of the noise.
    EXPECT_GT(10 * std::log10(signal / noise), 25.0);
    g726_close(&enc);
    DorqaG726_Close(dec);
}

TEST(G726, CodesAreBitIdenticalToFfmpegG726Output) {
    const std::vector<uint8_t> raw = read_file(std::string(TEST_DATA_DIR) + "/tone_8k.s16");
    const std::vector<uint8_t> reference = read_file(std::string(TEST_DATA_DIR) + "/tone_8k.g726");
    ASSERT_FALSE(raw.empty());
    // Two 16-bit samples, 4 raw bytes, become two 4-bit codes in one byte.
    ASSERT_EQ(reference.size(), raw.size() / 4);

    std::vector<int16_t> pcm(raw.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        // Joins the low byte first, whatever the byte order of the host.
        pcm[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    }
    G726Context enc{};
    ASSERT_EQ(g726_init(&enc, 8000, 32000, 1, 1), 0);
    std::vector<uint8_t> ours(reference.size());
    size_t written = 0;
    for (size_t off = 0; off < pcm.size(); off += 512) {
        // The last frame may be shorter. The others have an even 512 samples and end on a whole
        // byte, so no padding lands in the middle of the codes.
        const int n = static_cast<int>(std::min<size_t>(512, pcm.size() - off));
        written += g726_encode_frame(&enc, ours.data() + written, n, pcm.data() + off);
    }
    g726_close(&enc);
    ASSERT_EQ(written, reference.size());
    EXPECT_EQ(ours, reference);
}

}  // namespace
