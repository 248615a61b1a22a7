/*
 * Feeds whole frames of tone, noise and empty input to the AAC encoder and judges the output by
 * frame size and by decoding it with two separate decoders. The encoder tests start with
 * InitAACEnc, hold the encoder in a smart pointer, and let encode_all turn a sample vector into
 * the list of non-empty frames that later checks work on. The silence test goes past the encoder
 * and decodes a constant frame instead.
 */
#include "AACCoder_main.h"
#include "sound_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

using sound_test::Frames;

namespace {

// Releases the encoder also when an ASSERT leaves the test early.
struct EncoderDeleter {
    void operator()(AACEncoder* e) const { ReleaseAACEnc(e); }
};
using EncoderPtr = std::unique_ptr<AACEncoder, EncoderDeleter>;

// Encodes the samples frame by frame; the frame indices that gave no
// output are collected in `empty_calls`.
Frames encode_all(AACEncoder* encoder, const std::vector<int16_t>& pcm, std::vector<size_t>* empty_calls = nullptr) {
    Frames frames;
    uint8_t out[kAACMaxFrameBytes];
    // A tail shorter than a frame is not encoded, so callers pass a multiple of kAACFrameSamples.
    for (size_t at = 0; at + kAACFrameSamples <= pcm.size(); at += kAACFrameSamples) {
        const int bytes = EncodeAAC(encoder->hEncoder, pcm.data() + at, kAACFrameSamples, out);
        EXPECT_GE(bytes, 0);
        if (bytes > 0) {
            frames.emplace_back(out, out + bytes);
        } else if (empty_calls != nullptr) {
            empty_calls->push_back(at / kAACFrameSamples);
        }
    }
    return frames;
}

TEST(SoundAac, ToneDecodesWithFaadAndLibavcodec) {
    EncoderPtr encoder(InitAACEnc());
    ASSERT_NE(encoder, nullptr);
    const std::vector<int16_t> pcm = sound_test::tone(kAACFrameSamples * 40, 440, 10000);
    std::vector<size_t> empty_calls;
    const Frames frames = encode_all(encoder.get(), pcm, &empty_calls);

    // The encoder holds back one frame: only the first call gives nothing.
    EXPECT_EQ(empty_calls, std::vector<size_t>{0});
    ASSERT_EQ(frames.size(), 39u);
    for (const auto& frame : frames) {
        EXPECT_LE(frame.size(), 512u);
    }

    const auto faad = sound_test::decode_aac_faad(frames);
    const auto lavc = sound_test::decode_aac_libavcodec(frames);
    ASSERT_EQ(faad.size(), (frames.size() - 1) * kAACFrameSamples);
    ASSERT_EQ(lavc.size(), frames.size() * kAACFrameSamples);
    for (const auto& decoded : {faad, lavc}) {
        // The first four frames are left out of the measurement, so the codec's start does not
        // count against the tone.
        EXPECT_GT(sound_test::tone_snr_db(decoded, 440, 4 * kAACFrameSamples, decoded.size()), 20.0);
    }
}

TEST(SoundAac, RateStaysPinnedAndNoiseFitsTheSlot) {
    EncoderPtr encoder(InitAACEnc());
    ASSERT_NE(encoder, nullptr);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<int16_t> noise(kAACFrameSamples * 60);
    std::generate(noise.begin(), noise.end(), [&] { return static_cast<int16_t>(sample(random)); });
    const Frames frames = encode_all(encoder.get(), noise);

    size_t total = 0, largest = 0;
    for (const auto& frame : frames) {
        total += frame.size();
        largest = std::max(largest, frame.size());
    }
    // Bits per second over 8 gives bytes per second, and samples over rate gives the seconds in a
    // frame. The average below divides by the non-empty frames, so the first call, which gives
    // nothing, does not pull it down.
    const double bytes_per_frame = kAACOwnBitRate / 8.0 * kAACFrameSamples / kAACSampleRate;
    EXPECT_NEAR(static_cast<double>(total) / frames.size(), bytes_per_frame, bytes_per_frame * 0.2);
    EXPECT_LE(largest, 512u);
}

TEST(SoundAac, SilentFrameDecodesToSilence) {
    const Frames frames(8, Frames::value_type(std::begin(kAACSilentFrame), std::end(kAACSilentFrame)));
    const auto faad = sound_test::decode_aac_faad(frames);
    const auto lavc = sound_test::decode_aac_libavcodec(frames);
    ASSERT_EQ(faad.size(), (frames.size() - 1) * kAACFrameSamples);
    ASSERT_EQ(lavc.size(), frames.size() * kAACFrameSamples);
    for (const auto& decoded : {faad, lavc}) {
        EXPECT_TRUE(std::all_of(decoded.begin(), decoded.end(), [](float s) { return s == 0.0f; }));
    }
}

TEST(SoundAac, RefusedSettingsKeepTheWorkingEncoder) {
    EncoderPtr encoder(InitAACEnc());
    ASSERT_NE(encoder, nullptr);
    // A result of 1 means refused here. The encoder must still work afterwards: three frames go in
    // and two come out, because the first call gives nothing.
    EXPECT_EQ(SetConfigAACEnc(encoder.get(), 1, 0), 1);
    const std::vector<int16_t> pcm = sound_test::tone(kAACFrameSamples * 3, 440, 10000);
    EXPECT_EQ(encode_all(encoder.get(), pcm).size(), 2u);
    uint8_t out[kAACMaxFrameBytes];
    EXPECT_EQ(EncodeAAC(encoder->hEncoder, pcm.data(), 0, out), 0);
}

}  // namespace
