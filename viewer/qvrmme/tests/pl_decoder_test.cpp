// Platform decoders against the installed ffmpeg: H.264 and MPEG-4 frame
// MD5s equal ffmpeg's framemd5 of the same stream, G.726 is bit-exact, AAC
// matches ffmpeg's decode closely, and the edge cases of the decode calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include "PL_Decoder.h"
#include "bytes_be.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kData = TEST_DATA_DIR;

std::string run_capture(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, got);
    }
    pclose(pipe);
    return out;
}

// A scratch folder of this test process for streams made on the fly,
// removed when the process ends.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char name[] = "/tmp/pl_decoder_test.XXXXXX";
        const char* made = mkdtemp(name);
        path = made != nullptr ? made : "";
    }
    ~ScratchDir()
    {
        if (!path.empty()) {
            std::filesystem::remove_all(path);
        }
    }
};

const std::string& scratch_dir()
{
    static const ScratchDir dir;
    return dir.path;
}

// Makes a stream with ffmpeg once per process and returns its path.
std::string make_stream(const std::string& name, const std::string& args)
{
    const std::string path = scratch_dir() + "/" + name;
    std::ifstream existing(path);
    if (!existing) {
        const std::string command = std::string(FFMPEG_EXECUTABLE) +
                                    " -nostdin -hide_banner -loglevel error -y " + args + " " +
                                    path;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    return path;
}

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TimedSample {
    Bytes bytes;
    uint64_t pts;  // in the stream's time base
};

// The samples of a stream with their presentation times, in decode order.
std::vector<TimedSample> read_timed_samples(const std::string& path)
{
    std::vector<TimedSample> samples;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return samples;
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        samples.push_back({Bytes(packet->data, packet->data + packet->size), static_cast<uint64_t>(packet->pts)});
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return samples;
}

// The samples of an elementary stream as ffmpeg's demuxer cuts them.
std::vector<Bytes> read_samples(const std::string& path)
{
    std::vector<Bytes> samples;
    for (TimedSample& sample : read_timed_samples(path)) {
        samples.push_back(std::move(sample.bytes));
    }
    return samples;
}

std::string md5_hex(const uint8_t* data, size_t size)
{
    uint8_t digest[16];
    av_md5_sum(digest, data, static_cast<int>(size));
    char text[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    }
    return text;
}

// The last column of every frame line of ffmpeg's framemd5 output.
std::vector<std::string> reference_md5s(const std::string& decoderArgs, const std::string& path)
{
    const std::string text = run_capture(std::string(FFMPEG_EXECUTABLE) +
                                         " -nostdin -loglevel error -threads 1 " + decoderArgs +
                                         " -i " + path + " -f framemd5 -");
    std::vector<std::string> md5s;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] != '#') {
            md5s.push_back(line.substr(line.rfind(' ') + 1));
        }
        start = end + 1;
    }
    return md5s;
}

struct VideoDecoder {
    PL_DEC_VIDEO* handle = nullptr;
    ~VideoDecoder() { PL_DecVideoRelease(handle); }
};

struct AudioDecoder {
    PL_DEC_AUDIO* handle = nullptr;
    ~AudioDecoder() { PL_DecAudioRelease(handle); }
};

// Decodes every sample, then drains, and gives the MD5 of every picture.
std::vector<std::string> decode_md5s(PL_DEC_VIDEO* dec, std::vector<Bytes> samples,
                                     uint32_t width, uint32_t height, uint8_t nalLengthSize)
{
    std::vector<std::string> md5s;
    Bytes picture(width * height * 3 / 2);
    auto decode = [&](Bytes* sample) {
        PL_DEC_IO io{};
        io.pInput = sample != nullptr ? sample->data() : nullptr;
        io.inputLength = sample != nullptr ? static_cast<uint32_t>(sample->size()) : 0;
        io.pOutput = picture.data();
        io.outputLength = static_cast<uint32_t>(picture.size());
        io.nalLengthSize = nalLengthSize;
        const uint8_t got = PL_DecVideoDecode(dec, &io);
        if (got) {
            md5s.push_back(md5_hex(picture.data(), picture.size()));
        }
        return got;
    };
    for (Bytes& sample : samples) {
        decode(&sample);
    }
    while (decode(nullptr)) {
    }
    return md5s;
}

// ---- Annex B access units into MP4-style samples -------------------------------

std::vector<Bytes> split_nal_units(const Bytes& unit)
{
    std::vector<Bytes> nals;
    size_t i = 0;
    size_t start = std::string::npos;
    while (i + 3 <= unit.size()) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && unit[end - 1] == 0) {
                    --end;
                }
                nals.emplace_back(unit.begin() + start, unit.begin() + end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) {
        nals.emplace_back(unit.begin() + start, unit.end());
    }
    return nals;
}

struct LengthPrefixedStream {
    Bytes sps;
    Bytes pps;
    std::vector<Bytes> samples;
    size_t multiNalSamples = 0;
};

// Parameter sets move to the configuration blobs; every other NAL unit gets
// a big-endian length of lengthSize bytes, as in an MP4 sample.
LengthPrefixedStream to_length_prefixed(const std::vector<Bytes>& units, uint8_t lengthSize = 4)
{
    LengthPrefixedStream stream;
    for (const Bytes& unit : units) {
        Bytes sample;
        size_t nalCount = 0;
        for (const Bytes& nal : split_nal_units(unit)) {
            const int type = nal[0] & 0x1F;
            if (type == 7 || type == 8) {
                (type == 7 ? stream.sps : stream.pps) = nal;
                continue;
            }
            uint8_t length[4];
            SetUINT32(length, static_cast<uint32_t>(nal.size()));
            sample.insert(sample.end(), length + 4 - lengthSize, length + 4);
            sample.insert(sample.end(), nal.begin(), nal.end());
            ++nalCount;
        }
        stream.multiNalSamples += nalCount > 1 ? 1 : 0;
        stream.samples.push_back(sample);
    }
    return stream;
}

// ---- Captured diagnostic lines ----------------------------------------------------

struct MessageCapture {
    std::vector<std::string> lines;
    MessageCapture()
    {
        PL_DecSetMessageSink(
            [](const char* line, void* user) {
                static_cast<MessageCapture*>(user)->lines.push_back(line);
            },
            this);
    }
    ~MessageCapture() { PL_DecSetMessageSink(nullptr, nullptr); }
};

// ---- H.264 -------------------------------------------------------------------------

TEST(PlDecoderH264, FramesEqualFfmpegFramemd5InBothSampleForms)
{
    const std::string path = kData + "/h264_640x480.h264";
    const std::vector<std::string> reference = reference_md5s("", path);
    ASSERT_EQ(reference.size(), 120u);
    const std::vector<Bytes> units = read_samples(path);

    {
        SCOPED_TRACE("Annex B samples, parameter sets in the stream");
        VideoDecoder dec;
        ASSERT_EQ(PL_DecVideoCreate(&dec.handle, QM_CODEC_H264, nullptr, 640, 480), 1);
        EXPECT_EQ(decode_md5s(dec.handle, units, 640, 480, 0), reference);
    }
    // Every NAL unit of this stream is shorter than 64 KiB, so 2-byte
    // lengths hold them too.
    for (uint8_t lengthSize : {uint8_t{4}, uint8_t{2}}) {
        SCOPED_TRACE("length-prefixed samples, parameter sets as blobs, length size " + std::to_string(lengthSize));
        LengthPrefixedStream stream = to_length_prefixed(units, lengthSize);
        ASSERT_GT(stream.multiNalSamples, 0u);  // SEI and slice in one sample
        QVRMME_BLOB sps{stream.sps.data(), static_cast<uint32_t>(stream.sps.size())};
        QVRMME_BLOB pps{stream.pps.data(), static_cast<uint32_t>(stream.pps.size())};
        QVRMME_BLOB* config[2] = {&sps, &pps};
        MessageCapture messages;
        VideoDecoder dec;
        ASSERT_EQ(PL_DecVideoCreate(&dec.handle, QM_CODEC_H264, config, 640, 480), 1);
        EXPECT_EQ(decode_md5s(dec.handle, stream.samples, 640, 480, lengthSize), reference);
        ASSERT_EQ(messages.lines.size(), 1u);
        EXPECT_EQ(messages.lines[0], "Profile:Baseline, Level:30\n");
    }
}

// With B-frames the decoder holds pictures back: the first sample gives
// nothing and no message, and the pictures still held at the end come out
// through empty inputs.
TEST(PlDecoderH264, BFrameStreamBuffersQuietlyAndDrainsAtTheEnd)
{
    const std::string path = make_stream(
        "h264_bframes.h264",
        "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2 -c:v libx264 -profile:v main"
        " -preset ultrafast -x264-params bframes=2:b-adapt=0:keyint=30 -f h264");
    const std::vector<std::string> reference = reference_md5s("", path);
    ASSERT_EQ(reference.size(), 60u);
    std::vector<Bytes> samples = read_samples(path);
    MessageCapture messages;
    VideoDecoder dec;
    ASSERT_EQ(PL_DecVideoCreate(&dec.handle, QM_CODEC_H264, nullptr, 320, 240), 1);
    Bytes picture(320 * 240 * 3 / 2);
    PL_DEC_IO io{};
    io.pInput = samples[0].data();
    io.inputLength = static_cast<uint32_t>(samples[0].size());
    io.pOutput = picture.data();
    io.outputLength = static_cast<uint32_t>(picture.size());
    EXPECT_EQ(PL_DecVideoDecode(dec.handle, &io), 0);
    EXPECT_TRUE(messages.lines.empty());

    VideoDecoder fresh;
    ASSERT_EQ(PL_DecVideoCreate(&fresh.handle, QM_CODEC_H264, nullptr, 320, 240), 1);
    EXPECT_EQ(decode_md5s(fresh.handle, samples, 320, 240, 0), reference);
}

// ---- MPEG-4 Part 2 ------------------------------------------------------------------

// Bytes of an MPEG-4 sample before its first group or picture start code:
// the stream headers it carries.
size_t stream_headers_length(const Bytes& sample)
{
    size_t headers = 0;
    while (headers + 4 <= sample.size() &&
           !(sample[headers] == 0 && sample[headers + 1] == 0 && sample[headers + 2] == 1 &&
             (sample[headers + 3] == 0xB3 || sample[headers + 3] == 0xB6))) {
        ++headers;
    }
    return headers;
}

TEST(PlDecoderMpeg4, BFrameStreamEqualsXvidIdctFramemd5WithNoPictureLost)
{
    const std::string path = make_stream(
        "bframes.m4v",
        "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2 -c:v mpeg4 -bf 2 -g 15 -f m4v");
    // ffmpeg's SIMD paths for this codec are not bit-exact with its C path;
    // xvidcore matches the C path.
    const std::vector<std::string> reference = reference_md5s("-cpuflags 0 -idct xvid", path);
    ASSERT_EQ(reference.size(), 60u);
    const std::vector<Bytes> samples = read_samples(path);
    {
        SCOPED_TRACE("stream headers in the first sample");
        VideoDecoder dec;
        ASSERT_EQ(PL_DecVideoCreate(&dec.handle, QM_CODEC_MPEG4, nullptr, 320, 240), 1);
        EXPECT_EQ(decode_md5s(dec.handle, samples, 320, 240, 0), reference);
    }
    {
        // As the MP4 source sends them: the stream headers (up to the first
        // group or picture start code) in front of every sample.
        SCOPED_TRACE("stream headers before every sample");
        const Bytes& first = samples[0];
        const size_t headers = stream_headers_length(first);
        ASSERT_GT(headers, 0u);
        std::vector<Bytes> prefixed;
        for (size_t i = 0; i < samples.size(); ++i) {
            Bytes sample(first.begin(), first.begin() + static_cast<long>(headers));
            sample.insert(sample.end(), samples[i].begin() + (i == 0 ? headers : 0),
                          samples[i].end());
            prefixed.push_back(sample);
        }
        VideoDecoder dec;
        ASSERT_EQ(PL_DecVideoCreate(&dec.handle, QM_CODEC_MPEG4, nullptr, 320, 240), 1);
        EXPECT_EQ(decode_md5s(dec.handle, prefixed, 320, 240, 0), reference);
    }
}

// A stream that carries its headers in its first sample only: a flush (as
// a seek or a stop makes) starts a new decoder, which goes on from a later
// key frame with the headers the first sample gave.
TEST(PlDecoderMpeg4, AFlushKeepsTheHeadersOfTheFirstSample)
{
    const std::string path = make_stream(
        "no_bframes.m4v", "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2 -c:v mpeg4 -g 15 -f m4v");
    const std::vector<std::string> reference = reference_md5s("-cpuflags 0 -idct xvid", path);
    std::vector<Bytes> samples = read_samples(path);
    ASSERT_EQ(samples.size(), 60u);
    ASSERT_EQ(reference.size(), 60u);
    // ffmpeg repeats the headers at every key frame: only the first keeps them.
    for (size_t i = 1; i < samples.size(); ++i)
        samples[i].erase(samples[i].begin(), samples[i].begin() + long(stream_headers_length(samples[i])));
    VideoDecoder dec;
    ASSERT_EQ(PL_DecVideoCreate(&dec.handle, QM_CODEC_MPEG4, nullptr, 320, 240), 1);
    const std::vector<Bytes> start(samples.begin(), samples.begin() + 20);
    EXPECT_EQ(decode_md5s(dec.handle, start, 320, 240, 0).size(), 20u);
    // Key frames every 15 samples.
    for (const long keyFrame : {30, 0, 45}) {
        SCOPED_TRACE(keyFrame);
        ASSERT_EQ(PL_DecVideoFlush(dec.handle), 1);
        const std::vector<Bytes> rest(samples.begin() + keyFrame, samples.end());
        EXPECT_EQ(decode_md5s(dec.handle, rest, 320, 240, 0),
                  std::vector<std::string>(reference.begin() + keyFrame, reference.end()));
    }
}

// ---- Pictures held back for reordering --------------------------------------------

struct ShownPicture {
    uint64_t time;
    std::string md5;
    bool operator==(const ShownPicture& other) const { return time == other.time && md5 == other.md5; }
};

// Decodes samples with their times, each one before `shownFrom` decode-only,
// and drains when asked; the pictures given out, with their times.
std::vector<ShownPicture> decode_timed(PL_DEC_VIDEO* dec, const std::vector<TimedSample>& samples, uint64_t shownFrom,
                                       bool drain)
{
    std::vector<ShownPicture> shown;
    Bytes picture(320 * 240 * 3 / 2);
    auto decode = [&](const TimedSample* sample) {
        Bytes bytes = sample != nullptr ? sample->bytes : Bytes{};
        PL_DEC_IO io{};
        io.pInput = bytes.data();
        io.inputLength = static_cast<uint32_t>(bytes.size());
        io.pOutput = picture.data();
        io.outputLength = static_cast<uint32_t>(picture.size());
        io.timestamp = sample != nullptr ? sample->pts : 0;
        io.decodeOnly = sample != nullptr && sample->pts < shownFrom;
        const uint8_t got = PL_DecVideoDecode(dec, &io);
        if (got) {
            shown.push_back({io.timestamp, md5_hex(picture.data(), picture.size())});
        }
        return got;
    };
    for (const TimedSample& sample : samples) {
        decode(&sample);
    }
    while (drain && decode(nullptr)) {
    }
    return shown;
}

// With B-frames each picture comes out with the time of the sample it was
// coded in, so the times rise in the order the pictures are shown. The
// picture of a decode-only sample is never given out, whichever call it
// would come out of, and the pictures that refer to it are whole. A flush
// drops what the decoder holds back: decoding starts afresh.
TEST(PlDecoderReorder, PicturesKeepTheirSamplesTimesAndDecodeOnlyOnesAreLeftOut)
{
    const struct {
        const char* name;
        uint32_t codec;
        const char* encoder;
        const char* decoderArgs;
    } cases[] = {
        {"h264_pyramid.ts", QM_CODEC_H264, "-c:v libx264 -bf 3 -b-pyramid normal -g 15", ""},
        {"mpeg4_bframes.ts", QM_CODEC_MPEG4, "-c:v mpeg4 -bf 2 -g 15", "-cpuflags 0 -idct xvid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            make_stream(c.name, std::string("-f lavfi -i testsrc2=size=320x240:rate=30:duration=1 ") + c.encoder +
                                    " -f mpegts");
        const std::vector<std::string> reference = reference_md5s(c.decoderArgs, path);
        ASSERT_EQ(reference.size(), 30u);
        const std::vector<TimedSample> samples = read_timed_samples(path);
        ASSERT_EQ(samples.size(), 30u);
        std::vector<uint64_t> times;
        for (const TimedSample& sample : samples) {
            times.push_back(sample.pts);
        }
        std::sort(times.begin(), times.end());
        ASSERT_FALSE(std::is_sorted(samples.begin(), samples.end(),
                                    [](const TimedSample& a, const TimedSample& b) { return a.pts < b.pts; }));
        for (const size_t leftOut : {size_t{0}, size_t{3}}) {
            SCOPED_TRACE(std::to_string(leftOut) + " left out");
            std::vector<ShownPicture> expected;
            for (size_t i = leftOut; i < reference.size(); ++i) {
                expected.push_back({times[i], reference[i]});
            }
            VideoDecoder dec;
            ASSERT_EQ(PL_DecVideoCreate(&dec.handle, c.codec, nullptr, 320, 240), 1);
            EXPECT_EQ(decode_timed(dec.handle, samples, times[leftOut], true), expected);
        }
        VideoDecoder dec;
        ASSERT_EQ(PL_DecVideoCreate(&dec.handle, c.codec, nullptr, 320, 240), 1);
        const std::vector<TimedSample> firstGroup(samples.begin(), samples.begin() + 10);
        decode_timed(dec.handle, firstGroup, 0, false);
        ASSERT_EQ(PL_DecVideoFlush(dec.handle), 1);
        std::vector<ShownPicture> whole;
        for (size_t i = 0; i < reference.size(); ++i) {
            whole.push_back({times[i], reference[i]});
        }
        EXPECT_EQ(decode_timed(dec.handle, samples, 0, true), whole);
    }
}

// ---- G.726 ----------------------------------------------------------------------------

TEST(PlDecoderG726, BitExactAgainstFfmpegG726Decoder)
{
    const std::string path = kData + "/tone_8k.g726";
    const std::string reference = run_capture(std::string(FFMPEG_EXECUTABLE) +
                                              " -nostdin -loglevel error -f g726 -code_size 4"
                                              " -sample_rate 8000 -i " +
                                              path + " -f s16le -");
    const Bytes coded = read_file(path);
    ASSERT_EQ(coded.size() % 160, 0u);
    AudioDecoder dec;
    ASSERT_EQ(PL_DecAudioCreate(&dec.handle, QM_CODEC_G726_32, nullptr, 8000, 1, 16), 1);
    std::string pcm;
    Bytes block(160);
    Bytes out(640);
    for (size_t pos = 0; pos < coded.size(); pos += 160) {
        std::memcpy(block.data(), coded.data() + pos, 160);
        PL_DEC_IO io{};
        io.pInput = block.data();
        io.inputLength = 160;
        io.pOutput = out.data();
        io.outputLength = 640;
        ASSERT_EQ(PL_DecAudioDecode(dec.handle, &io), 1);
        ASSERT_EQ(io.outputLength, 640u);
        ASSERT_EQ(io.consumed, 160u);
        pcm.append(reinterpret_cast<const char*>(out.data()), io.outputLength);
    }
    ASSERT_EQ(pcm.size(), reference.size());
    EXPECT_TRUE(pcm == reference);
}

// ---- AAC --------------------------------------------------------------------------------

struct AdtsStream {
    Bytes config;  // AudioSpecificConfig built from the first header
    std::vector<Bytes> frames;
};

AdtsStream split_adts(const Bytes& data)
{
    AdtsStream stream;
    size_t pos = 0;
    while (pos + 7 <= data.size() && data[pos] == 0xFF && (data[pos + 1] & 0xF0) == 0xF0) {
        const size_t header = (data[pos + 1] & 1) ? 7 : 9;
        const size_t length = ((data[pos + 3] & 3u) << 11) | (data[pos + 4] << 3) |
                              (data[pos + 5] >> 5);
        if (length < header || pos + length > data.size()) {
            break;
        }
        if (stream.config.empty()) {
            const unsigned object = ((data[pos + 2] >> 6) & 3) + 1;
            const unsigned rateIndex = (data[pos + 2] >> 2) & 15;
            const unsigned channels = ((data[pos + 2] & 1) << 2) | (data[pos + 3] >> 6);
            stream.config = {static_cast<uint8_t>((object << 3) | (rateIndex >> 1)),
                             static_cast<uint8_t>(((rateIndex & 1) << 7) | (channels << 3))};
        }
        stream.frames.emplace_back(data.begin() + pos + header, data.begin() + pos + length);
        pos += length;
    }
    return stream;
}

std::vector<int16_t> to_samples(const std::string& bytes)
{
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

double snr_db(const std::vector<int16_t>& ours, const std::vector<int16_t>& reference, long lag,
              size_t first, size_t count)
{
    double signal = 0;
    double noise = 0;
    for (size_t i = first; i < std::min(first + count, ours.size()); ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j < 0 || j >= static_cast<long>(reference.size())) {
            continue;
        }
        const double r = reference[static_cast<size_t>(j)];
        signal += r * r;
        noise += (ours[i] - r) * (ours[i] - r);
    }
    return noise > 0 ? 10 * std::log10(signal / noise) : 200.0;
}

// Signal-to-noise ratio of ours against the reference at the offset that
// suits a stretch in the middle best (the decoders may give different
// numbers of priming samples). Offsets keep the channels aligned.
double best_snr_db(const std::vector<int16_t>& ours, const std::vector<int16_t>& reference,
                   long channels)
{
    long bestLag = 0;
    double best = -1e9;
    for (long lag = -4096; lag <= 4096; lag += channels) {
        const double snr = snr_db(ours, reference, lag, 8192, 2048);
        if (snr > best) {
            best = snr;
            bestLag = lag;
        }
    }
    return snr_db(ours, reference, bestLag, 0, ours.size());
}

TEST(PlDecoderAac, RateChannelsAndSnrAgainstFfmpegDecode)
{
    struct Case {
        const char* name;
        int channels;
        uint32_t blockBytes;
    };
    const Case cases[] = {{"mono", 1, 2048}, {"stereo", 2, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make_stream(
            std::string("aac_8k_") + c.name + ".aac",
            "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=3 -ac " +
                std::to_string(c.channels) + " -c:a aac -b:a 24k -f adts");
        const std::string reference = run_capture(std::string(FFMPEG_EXECUTABLE) +
                                                  " -nostdin -loglevel error -i " + path +
                                                  " -f s16le -");
        AdtsStream stream = split_adts(read_file(path));
        ASSERT_GT(stream.frames.size(), 20u);
        QVRMME_BLOB asc{stream.config.data(), static_cast<uint32_t>(stream.config.size())};
        QVRMME_BLOB* config[2] = {&asc, nullptr};
        AudioDecoder dec;
        ASSERT_EQ(PL_DecAudioCreate(&dec.handle, QM_CODEC_AAC, config, 8000,
                                    static_cast<uint16_t>(c.channels), 16),
                  1);
        std::string pcm;
        Bytes out(c.blockBytes);
        for (Bytes& frame : stream.frames) {
            PL_DEC_IO io{};
            io.pInput = frame.data();
            io.inputLength = static_cast<uint32_t>(frame.size());
            io.pOutput = out.data();
            io.outputLength = c.blockBytes;
            if (PL_DecAudioDecode(dec.handle, &io)) {
                // 1024 samples per channel at 8 kHz: the stream's own rate.
                ASSERT_EQ(io.outputLength, c.blockBytes);
                pcm.append(reinterpret_cast<const char*>(out.data()), io.outputLength);
            }
        }
        EXPECT_GE(pcm.size() / c.blockBytes, stream.frames.size() - 1);
        EXPECT_GT(best_snr_db(to_samples(pcm), to_samples(reference), c.channels), 20.0);
    }
}

// ---- Edge cases -------------------------------------------------------------------------

TEST(PlDecoderEdges, SupportedCodecs)
{
    const std::pair<uint32_t, uint8_t> cases[] = {
        {QM_CODEC_MPEG4, 1}, {QM_CODEC_H264, 1},    {QM_CODEC_AAC, 1},
        {QM_CODEC_G726_32, 1}, {QM_CODEC_H263, 0},  {QM_CODEC_IYUV, 0},
        {QM_CODEC_SAMR, 0},  {QM_CODEC_G726_16, 0}, {QM_CODEC_G726_40, 0},
    };
    for (const auto& [codec, supported] : cases) {
        EXPECT_EQ(PL_IsSupportCodecType(codec), supported) << "codec " << codec;
    }
}

TEST(PlDecoderEdges, CreationRefusals)
{
    uint8_t garbage[2] = {0x00, 0x00};
    QVRMME_BLOB badConfig{garbage, 2};
    QVRMME_BLOB* bad[2] = {&badConfig, nullptr};
    QVRMME_BLOB* none[2] = {nullptr, nullptr};
    PL_DEC_VIDEO* video = nullptr;
    PL_DEC_AUDIO* audio = nullptr;
    EXPECT_EQ(PL_DecVideoCreate(nullptr, QM_CODEC_H264, nullptr, 64, 64), 0);
    EXPECT_EQ(PL_DecVideoCreate(&video, QM_CODEC_H263, nullptr, 64, 64), 0);
    EXPECT_EQ(PL_DecVideoCreate(&video, QM_CODEC_AAC, nullptr, 64, 64), 0);
    EXPECT_EQ(PL_DecAudioCreate(&audio, QM_CODEC_AAC, none, 8000, 1, 16), 0);
    EXPECT_EQ(PL_DecAudioCreate(&audio, QM_CODEC_AAC, bad, 8000, 1, 16), 0);
    EXPECT_EQ(PL_DecAudioCreate(&audio, QM_CODEC_SAMR, nullptr, 8000, 1, 16), 0);
    EXPECT_EQ(PL_DecAudioCreate(&audio, QM_CODEC_H264, nullptr, 8000, 1, 16), 0);
    EXPECT_EQ(video, nullptr);
    EXPECT_EQ(audio, nullptr);
    EXPECT_EQ(PL_DecVideoRelease(nullptr), 0);
    EXPECT_EQ(PL_DecAudioRelease(nullptr), 0);
    EXPECT_EQ(PL_DecVideoConfig(nullptr, nullptr, 64, 64), 0);
}

// Every G.726 id decodes as 32 kbit/s; output stays within the room given.
TEST(PlDecoderEdges, G726BlockSizesAndBoundedOutput)
{
    struct Case {
        uint32_t codec;
        uint32_t inBytes;
        uint32_t room;
        uint32_t written;
        uint32_t consumed;
    };
    const Case cases[] = {
        {QM_CODEC_G726_32, 160, 640, 640, 160},
        {QM_CODEC_G726_32, 160, 100, 100, 25},
        {QM_CODEC_G726_16, 10, 40, 40, 10},
    };
    const Bytes coded = read_file(kData + "/tone_8k.g726");
    for (const Case& c : cases) {
        AudioDecoder dec;
        ASSERT_EQ(PL_DecAudioCreate(&dec.handle, c.codec, nullptr, 8000, 1, 16), 1);
        Bytes in(coded.begin(), coded.begin() + c.inBytes);
        Bytes out(c.room + 16, 0xEE);
        PL_DEC_IO io{};
        io.pInput = in.data();
        io.inputLength = c.inBytes;
        io.pOutput = out.data();
        io.outputLength = c.room;
        ASSERT_EQ(PL_DecAudioDecode(dec.handle, &io), 1) << c.room;
        EXPECT_EQ(io.outputLength, c.written);
        EXPECT_EQ(io.consumed, c.consumed);
        EXPECT_EQ(out[c.room], 0xEE);
    }
}

// Output bounded by the room given; a damaged frame gives one message and
// the decoder goes on with the next frame.
TEST(PlDecoderEdges, AacBoundedOutputAndDamagedFrame)
{
    AdtsStream stream = split_adts(read_file(kData + "/tone_8k.aac"));
    QVRMME_BLOB asc{stream.config.data(), static_cast<uint32_t>(stream.config.size())};
    QVRMME_BLOB* config[2] = {&asc, nullptr};
    AudioDecoder dec;
    ASSERT_EQ(PL_DecAudioCreate(&dec.handle, QM_CODEC_AAC, config, 8000, 1, 16), 1);
    MessageCapture messages;
    Bytes out(2048 + 16, 0xEE);
    auto decode = [&](Bytes frame, uint32_t room) {
        PL_DEC_IO io{};
        io.pInput = frame.data();
        io.inputLength = static_cast<uint32_t>(frame.size());
        io.pOutput = out.data();
        io.outputLength = room;
        return PL_DecAudioDecode(dec.handle, &io) ? io.outputLength : 0u;
    };
    uint32_t written = 0;
    for (size_t i = 0; i < 4; ++i) {
        written = decode(stream.frames[i], 1000);
    }
    EXPECT_EQ(written, 1000u);
    EXPECT_EQ(out[1000], 0xEE);
    EXPECT_TRUE(messages.lines.empty());

    EXPECT_EQ(decode(Bytes(40, 0xFF), 2048), 0u);
    EXPECT_EQ(messages.lines, std::vector<std::string>{"AACDec Errror\n"});
    EXPECT_EQ(decode(stream.frames[4], 2048), 2048u);
}

// MPEG-4 pictures have the size the stream declares and are written only
// when they fit the room given, whatever size the decoder was made with.
TEST(PlDecoderEdges, Mpeg4PicturesFollowTheStreamSize)
{
    const std::string path = make_stream(
        "bframes.m4v",
        "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2 -c:v mpeg4 -bf 2 -g 15 -f m4v");
    std::vector<Bytes> samples = read_samples(path);
    const std::vector<std::string> reference =
        reference_md5s("-cpuflags 0 -idct xvid", path);
    {
        VideoDecoder dec;
        ASSERT_EQ(PL_DecVideoCreate(&dec.handle, QM_CODEC_MPEG4, nullptr, 160, 120), 1);
        EXPECT_EQ(decode_md5s(dec.handle, samples, 320, 240, 0), reference);
    }
    VideoDecoder dec;
    ASSERT_EQ(PL_DecVideoCreate(&dec.handle, QM_CODEC_MPEG4, nullptr, 160, 120), 1);
    Bytes picture(160 * 120 * 3 / 2 + 16, 0xEE);
    int pictures = 0;
    for (Bytes& sample : samples) {
        PL_DEC_IO io{};
        io.pInput = sample.data();
        io.inputLength = static_cast<uint32_t>(sample.size());
        io.pOutput = picture.data();
        io.outputLength = 160 * 120 * 3 / 2;
        pictures += PL_DecVideoDecode(dec.handle, &io);
    }
    EXPECT_EQ(pictures, 0);
    EXPECT_EQ(std::count(picture.begin(), picture.end(), 0xEE), static_cast<long>(picture.size()));
}

// One H.264 decoder through the cases of a damaged or unusual stream.
TEST(PlDecoderEdges, H264SampleCases)
{
    const std::vector<Bytes> units = read_samples(kData + "/h264_640x480.h264");
    LengthPrefixedStream stream = to_length_prefixed(units);
    Bytes picture(640 * 480 * 3 / 2);
    QVRMME_BLOB sps{stream.sps.data(), static_cast<uint32_t>(stream.sps.size())};
    QVRMME_BLOB pps{stream.pps.data(), static_cast<uint32_t>(stream.pps.size())};
    QVRMME_BLOB* config[2] = {&sps, &pps};
    VideoDecoder dec;
    ASSERT_EQ(PL_DecVideoCreate(&dec.handle, QM_CODEC_H264, config, 640, 480), 1);
    MessageCapture messages;
    auto decode = [&](Bytes sample, bool prefixed, uint32_t room, uint64_t time) {
        PL_DEC_IO io{};
        io.pInput = sample.data();
        io.inputLength = static_cast<uint32_t>(sample.size());
        io.pOutput = picture.data();
        io.outputLength = room;
        io.timestamp = time;
        io.nalLengthSize = prefixed ? 4 : 0;
        return std::make_pair(PL_DecVideoDecode(dec.handle, &io), sample);
    };
    const uint32_t full = static_cast<uint32_t>(picture.size());

    // A length-prefixed IDR sample decodes; its prefix became a start code.
    auto [gotFirst, rewritten] = decode(stream.samples[0], true, full, 0);
    EXPECT_EQ(gotFirst, 1);
    EXPECT_EQ(GetUINT32(rewritten.data()), 1u);

    // A picture larger than the room given is not copied.
    EXPECT_EQ(decode(stream.samples[1], true, full - 1, 33).first, 0);

    // A second length that runs past the end of the sample: the walk stops
    // there and nothing is read or written beyond the sample.
    Bytes overlong = stream.samples[2];
    overlong.insert(overlong.end(), {0x00, 0x10, 0x00, 0x00, 0x41});
    decode(overlong, true, full, 66);

    // A slice that names a picture parameter set that does not exist.
    messages.lines.clear();
    const Bytes corrupt = {0, 0, 0, 1, 0x65, 0x88, 0x00, 0x19, 0x40, 0x12, 0x34};
    EXPECT_EQ(decode(corrupt, false, full, 1234567890123ull).first, 0);
    ASSERT_EQ(messages.lines.size(), 1u);
    EXPECT_EQ(messages.lines[0], "DEC_ERROR:1234567890123, 11\n");

    // The decoder goes on with the next good sample.
    EXPECT_EQ(decode(stream.samples[3], true, full, 99).first, 1);
}

}  // namespace
