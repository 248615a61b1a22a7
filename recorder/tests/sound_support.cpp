/*
 * Supplies the sound tests with input (WAV images, sine tones) and with measurements of what comes
 * back. One global environment creates a temporary board root before the first test and removes it
 * after the last; root() and the paths built on it are useful only between those points. A typical
 * check encodes a tone elsewhere, passes the frames or codes to a decoder here, and gives the
 * resulting floats to the signal-to-noise functions. The decoders scale to the range -1 to 1 and
 * report failure as an empty vector, so callers must check the length before measuring.
 */
#include "sound_support.h"

#include <gtest/gtest.h>
#include <neaacdec.h>

#include "bytes_be.h"
#include "microphone.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace sound_test {

namespace {

// Raw AAC frames carry no header, so both decoders get their stream parameters from these bytes.
// The array is not const because NeAACDecInit2 takes a plain unsigned char pointer.
unsigned char asc[2] = {0x15, 0x88};

// Lays out the root before any test touches ALSA, which reads HOME's
// configuration once.
class SoundRoot : public testing::Environment {
public:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/sound_tests.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        path = pattern;
        const std::string home = sim_sound_prepare(path);
        ASSERT_FALSE(home.empty());
        setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// Registered during static initialisation, so it is in place before the tests run. GoogleTest owns
// and deletes the object; this pointer only lets root() reach the path.
SoundRoot* const environment = static_cast<SoundRoot*>(testing::AddGlobalTestEnvironment(new SoundRoot));

}  // namespace

const std::string& root() { return environment->path; }

std::string played_file() { return root() + "/sim/played.raw"; }

// Builds the fixed 44-byte header and appends the data. The fields are stored as given, without
// checking them against each other, so a test can also describe an inconsistent format.
std::vector<uint8_t> wave(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t block_align,
                          const std::vector<uint8_t>& data, uint16_t format_tag) {
    std::vector<uint8_t> file(44);
    std::memcpy(file.data(), "RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 plus the data, so 160 data
    // bytes give 196.
    SetUINT32LE(file.data() + 4, static_cast<uint32_t>(36 + data.size()));
    std::memcpy(file.data() + 8, "WAVEfmt ", 8);
    SetUINT32LE(file.data() + 16, 16);
    SetUINT16LE(file.data() + 20, format_tag);
    SetUINT16LE(file.data() + 22, channels);
    SetUINT32LE(file.data() + 24, rate);
    SetUINT32LE(file.data() + 28, rate * block_align);
    SetUINT16LE(file.data() + 32, block_align);
    SetUINT16LE(file.data() + 34, bits);
    std::memcpy(file.data() + 36, "data", 4);
    SetUINT32LE(file.data() + 40, static_cast<uint32_t>(data.size()));
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// The cast truncates toward zero and does not saturate, so amplitude has to stay within the
// int16_t range. At 1000 Hz and a rate of 8000, sample 2 falls on the first peak.
std::vector<int16_t> tone(int samples, double hz, double amplitude, int rate) {
    std::vector<int16_t> pcm(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        pcm[static_cast<size_t>(i)] = static_cast<int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
    }
    return pcm;
}

std::vector<float> decode_aac_faad(const Frames& frames) {
    NeAACDecHandle decoder = NeAACDecOpen();
    // The configuration belongs to the decoder. It is changed and handed back before
    // NeAACDecInit2, so that the output format and the SBR choice apply from the start.
    NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(decoder);
    config->outputFormat = FAAD_FMT_16BIT;
    // FAAD2 otherwise takes a low-rate stream for implicit SBR and doubles it.
    config->dontUpSampleImplicitSBR = 1;
    NeAACDecSetConfiguration(decoder, config);
    unsigned long rate = 0;
    unsigned char channels = 0;
    std::vector<float> out;
    if (NeAACDecInit2(decoder, asc, sizeof(asc), &rate, &channels) < 0) {
        NeAACDecClose(decoder);
        return out;
    }
    for (const auto& frame : frames) {
        NeAACDecFrameInfo info{};
        // NeAACDecDecode takes a non-const buffer, so it works on a copy and the caller's frames
        // stay as they are.
        std::vector<uint8_t> copy = frame;
        auto* samples = static_cast<int16_t*>(NeAACDecDecode(decoder, &info, copy.data(), copy.size()));
        // A frame without samples is no error and skips the rate check, since there is no output
        // to judge. A real error drops everything decoded so far, so a partial result can't pass
        // for a full one.
        if (info.error != 0 || (info.samples != 0 && info.samplerate != 8000)) {
            out.clear();
            break;
        }
        // A mono track comes out as two equal channels; keep the first.
        for (unsigned long i = 0; i < info.samples; i += info.channels) {
            out.push_back(samples[i] / 32768.0f);
        }
    }
    NeAACDecClose(decoder);
    return out;
}

std::vector<float> decode_aac_libavcodec(const Frames& frames) {
    std::vector<float> out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // libavcodec frees extradata together with the context, so it must come from av_malloc's
    // family. The zeroed padding is required because the bit reader may read past the end.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(sizeof(asc) + AV_INPUT_BUFFER_PADDING_SIZE));
    ctx->extradata_size = sizeof(asc);
    std::copy(std::begin(asc), std::end(asc), ctx->extradata);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
    for (size_t i = 0; ok && i < frames.size(); ++i) {
        ok = av_new_packet(packet, static_cast<int>(frames[i].size())) == 0;
        if (!ok) {
            break;
        }
        std::copy(frames[i].begin(), frames[i].end(), packet->data);
        ok = avcodec_send_packet(ctx, packet) == 0;
        // The decoder holds its own reference to the data after a successful send, so the packet
        // can be emptied and reused for the next frame.
        av_packet_unref(packet);
        while (ok && avcodec_receive_frame(ctx, frame) == 0) {
            // The AAC decoder produces planar float, so plane 0 is the whole mono signal and needs
            // no scaling.
            const auto* plane = reinterpret_cast<const float*>(frame->data[0]);
            out.insert(out.end(), plane, plane + frame->nb_samples);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    if (!ok) {
        out.clear();
    }
    return out;
}

// Needs from < to and to within pcm. The mean is removed first, so a constant offset counts
// neither as signal nor as noise. A residue with a tenth of the tone's amplitude gives 10 *
// log10(1 / 0.01) = 20 dB.
double tone_snr_db(const std::vector<float>& pcm, double hz, size_t from, size_t to, int rate) {
    // Least squares over the basis {cos, sin, 1}; the basis is nearly
    // orthogonal over many periods, so projecting onto each is enough.
    double cc = 0, ss = 0, xc = 0, xs = 0, mean = 0;
    const size_t n = to - from;
    for (size_t i = from; i < to; ++i) {
        mean += pcm[i];
    }
    mean /= static_cast<double>(n);
    for (size_t i = from; i < to; ++i) {
        const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        const double x = pcm[i] - mean;
        cc += std::cos(w) * std::cos(w);
        ss += std::sin(w) * std::sin(w);
        xc += x * std::cos(w);
        xs += x * std::sin(w);
    }
    // Fitting cosine and sine separately absorbs an unknown phase, so decoder delay does not lower
    // the ratio.
    const double a = xc / cc, b = xs / ss;
    double signal = 0, noise = 0;
    for (size_t i = from; i < to; ++i) {
        const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        const double fit = a * std::cos(w) + b * std::sin(w);
        signal += fit * fit;
        noise += (pcm[i] - mean - fit) * (pcm[i] - mean - fit);
    }
    // The tiny addend keeps the ratio finite when the fit leaves no residue.
    return 10 * std::log10(signal / (noise + 1e-30));
}

double median_second_tone_snr_db(const std::vector<float>& pcm, double hz, size_t from, size_t to, int rate) {
    std::vector<double> seconds;
    // Only full seconds count: 20000 samples at 8000 Hz give windows at 0 and 8000, and the last
    // 4000 are ignored.
    for (size_t at = from; at + size_t(rate) <= to; at += size_t(rate)) seconds.push_back(tone_snr_db(pcm, hz, at, at + size_t(rate), rate));
    if (seconds.empty()) return 0;
    std::nth_element(seconds.begin(), seconds.begin() + long(seconds.size() / 2), seconds.end());
    // With an even count this is the upper of the two middle values, not their average.
    return seconds[seconds.size() / 2];
}

// A file that can't be opened reads as empty, the same as an empty file.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Leaves codes.g726 and decoded.s16 in work_dir; another call with the same directory overwrites
// both.
std::vector<float> decode_g726_ffmpeg(const std::vector<uint8_t>& codes, const std::string& work_dir) {
    const std::string in = work_dir + "/codes.g726";
    const std::string out = work_dir + "/decoded.s16";
    write_bytes(in, codes);
    const std::string command = std::string(FFMPEG_EXECUTABLE) +
                                " -nostdin -hide_banner -loglevel error -y -f g726 -code_size 4 -ar 8000 -i '" + in +
                                "' -f s16le '" + out + "'";
    std::vector<float> pcm;
    if (std::system(command.c_str()) != 0) {
        return pcm;
    }
    const std::vector<uint8_t> bytes = read_bytes(out);
    // Joins two little-endian bytes per sample: 00 80 becomes -32768 and then -1.0. An odd last
    // byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        pcm.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)) / 32768.0f);
    }
    return pcm;
}

}  // namespace sound_test
