#pragma once

// What the sound tests share: a board root with the private ALSA
// configuration, WAV files, decoders (raw AAC frames through FAAD2 and
// libavcodec, G.726 through the ffmpeg program) and the signal-to-noise
// ratio of a decoded tone.

#include <cstdint>
#include <string>
#include <vector>

namespace sound_test {

using Frames = std::vector<std::vector<uint8_t>>;

// The process's simulated board root; HOME points at its ALSA
// configuration, so "default" plays into played_file() and captures from
// "null". Made once, before the first test.
const std::string& root();
std::string played_file();

// A PCM WAVE file: the "fmt " fields and the sample bytes.
std::vector<uint8_t> wave(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t block_align,
                          const std::vector<uint8_t>& data, uint16_t format_tag = 1);

std::vector<int16_t> tone(int samples, double hz, double amplitude, int rate = 8000);

// Decodes raw AAC-LC frames of an 8000 Hz mono track described by the two
// AudioSpecificConfig bytes 15 88. Empty on a decoder error. FAAD2 gives
// nothing for the first frame; libavcodec gives every frame.
std::vector<float> decode_aac_faad(const Frames& frames);
std::vector<float> decode_aac_libavcodec(const Frames& frames);

// Ratio in dB of a least-squares fitted sine of `hz` to what remains,
// measured over samples [from, to).
double tone_snr_db(const std::vector<float>& pcm, double hz, size_t from, size_t to, int rate = 8000);
// The median of tone_snr_db over the whole seconds of [from, to): a tone
// whose phase jumps where a capture overrun lost a chunk still measures as
// the tone it is in every other second.
double median_second_tone_snr_db(const std::vector<float>& pcm, double hz, size_t from, size_t to, int rate = 8000);

// Runs `ffmpeg -f g726 -code_size 4 -ar 8000` on the bytes and gives the
// decoded samples, or nothing when ffmpeg fails.
std::vector<float> decode_g726_ffmpeg(const std::vector<uint8_t>& codes, const std::string& work_dir);

std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace sound_test
