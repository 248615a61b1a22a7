// Time per picture of PL_DecVideoDecode against a bare libavcodec
// send/receive loop on the same H.264 stream, and of rectifying one
// picture. Run by hand: build/bin/pl_decoder_bench [--benchmark_filter=...]
// The streams are made with the installed ffmpeg in a scratch folder.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "PL_Decoder.h"
#include "PL_Display.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds one size's encoded stream, split into demuxed packets that are each fed to a decoder as
// one sample. Empty samples mean that encoding or reading failed, and the benchmarks then skip
// themselves.
struct Stream {
    int width;
    int height;
    std::vector<Bytes> samples;
};

// Demuxes the file into one byte vector per packet. A file that cannot be opened gives an empty
// list rather than an error code, which callers take as "no stream".
std::vector<Bytes> read_samples(const std::string& path)
{
    std::vector<Bytes> samples;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        return samples;
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        // The bytes are copied because the unref on the next line releases the packet's own buffer
        // before the next read.
        samples.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return samples;
}

// Two seconds of the recorder's kind of stream (baseline, one IDR per
// second) at the given size, made once per run.
const Stream& stream(int width, int height)
{
    static std::map<std::pair<int, int>, Stream> streams;
    // References into a std::map stay valid when other sizes are inserted, so the reference
    // returned here holds for the whole run. A size whose encoding failed keeps an empty entry,
    // and the next call tries it again.
    Stream& s = streams[{width, height}];
    if (s.samples.empty()) {
        const std::string path = "/tmp/pl_decoder_bench_" + std::to_string(width) + "x" +
                                 std::to_string(height) + ".h264";
        const std::string command =
            std::string(FFMPEG_EXECUTABLE) +
            " -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(width) +
            "x" + std::to_string(height) +
            ":rate=30:duration=2 -c:v libx264 -profile:v baseline -preset fast -crf 20"
            " -x264-params keyint=30:bframes=0 -f h264 " +
            path;
        if (std::system(command.c_str()) == 0) {
            s.samples = read_samples(path);
        }
        s.width = width;
        s.height = height;
    }
    return s;
}

void BM_PlDecVideoDecode(benchmark::State& state)
{
    const Stream& s = stream(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (s.samples.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    // The cached stream is const and shared by later runs, while the decoder's input pointer is
    // taken from a mutable sample, so the benchmark works on its own copy, made outside the timed
    // loop.
    std::vector<Bytes> samples = s.samples;
    PL_DEC_VIDEO* decoder = nullptr;
    PL_DecVideoCreate(&decoder, QM_CODEC_H264, nullptr, static_cast<uint16_t>(s.width),
                      static_cast<uint16_t>(s.height));
    // A 4:2:0 picture takes one and a half bytes per pixel: 720x480 gives 518400.
    Bytes picture(static_cast<size_t>(s.width) * s.height * 3 / 2);
    size_t next = 0;
    int64_t pictures = 0;
    for (auto _ : state) {
        Bytes& sample = samples[next];
        // Starting over after the last sample is valid for the decoder, since the first sample
        // holds an IDR picture that refers to nothing before it.
        next = (next + 1) % samples.size();
        PL_DEC_IO io{};
        io.pInput = sample.data();
        io.inputLength = static_cast<uint32_t>(sample.size());
        io.pOutput = picture.data();
        io.outputLength = static_cast<uint32_t>(picture.size());
        pictures += PL_DecVideoDecode(decoder, &io);
    }
    PL_DecVideoRelease(decoder);
    state.counters["pictures"] = static_cast<double>(pictures);
}

// The baseline for BM_PlDecVideoDecode: same cached stream, same wrap-around order and same sizes,
// so the difference per iteration is what the wrapper adds.
void BM_BareLibavcodec(benchmark::State& state)
{
    const Stream& s = stream(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (s.samples.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // One thread keeps decoding on the calling thread, without the delay of frame threading, so
    // the measured time covers the work itself.
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    size_t next = 0;
    int64_t pictures = 0;
    for (auto _ : state) {
        const Bytes& sample = s.samples[next];
        next = (next + 1) % s.samples.size();
        // The packet only borrows the cached bytes and has no reference-counted buffer, so
        // libavcodec makes its own copy when the packet is sent; the cast is needed because the
        // field is not const.
        packet->data = const_cast<uint8_t*>(sample.data());
        packet->size = static_cast<int>(sample.size());
        avcodec_send_packet(ctx, packet);
        // Each send is followed by one receive. When no frame is ready yet, nothing is counted and
        // the loop goes on with the next sample.
        if (avcodec_receive_frame(ctx, frame) == 0) {
            ++pictures;
            av_frame_unref(frame);
        }
    }
    packet->data = nullptr;
    packet->size = 0;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    state.counters["pictures"] = static_cast<double>(pictures);
}

void BM_RectifyOneFrame(benchmark::State& state)
{
    const auto width = static_cast<uint32_t>(state.range(0));
    const auto height = static_cast<uint32_t>(state.range(1));
    // The tables are fetched before the loop, so only applying them is timed; the shared pointer
    // keeps them alive until the benchmark ends.
    std::shared_ptr<const PL_RECTIFY_TABLES> tables = PL_GetRectifyTables(width, height);
    Bytes src(width * height * 3 / 2, 100);
    Bytes dst(src.size());
    for (auto _ : state) {
        RectifyOneFrame(tables.get(), src.data(), dst.data(), width, height);
        // Makes the compiler treat the written picture as observed, so the stores cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
}

// Each pair is width and height, read back through range(0) and range(1); all three benchmarks use
// the same pairs so that their rows can be compared.
BENCHMARK(BM_PlDecVideoDecode)->Args({720, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLibavcodec)->Args({720, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RectifyOneFrame)->Args({720, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
