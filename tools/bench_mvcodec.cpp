// Throughput of the recorder's encoder layer against a bare libavcodec/x264
// encode of the same frames with the same settings, one thread each.
// Run by hand: bench_mvcodec [frames]   (default 600 per size)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "camera.h"
#include "mvcodec.h"
#include "mvcodec_x264.h"

namespace {

// Also the GOP length, so both encoders make one key frame a second, and the unit of the "x
// realtime" column: 600 fps prints as 20.0.
constexpr int kFps = 30;
constexpr int kBitRate = 2048;
constexpr int kRounds = 3;

using Frames = std::vector<std::vector<uint8_t>>;

// Packed I420 without row padding: 720x480 takes 345600 luma bytes plus two chroma planes of
// 86400. The pictures are made before any clock starts, so drawing them is not timed.
Frames make_frames(int width, int height, int count) {
    Frames frames(size_t(count), std::vector<uint8_t>(size_t(width) * height * 3 / 2));
    for (int i = 0; i < count; ++i) camera_fill_pattern(frames[size_t(i)].data(), width, height, uint64_t(i), false);
    return frames;
}

// Both encoders take their settings from here, which keeps the ratio a comparison of like with
// like. Fields not set below stay zero.
encode_config settings(int width, int height) {
    encode_config c{};
    c.encode_mode = 2;
    c.width = width;
    c.height = height;
    c.frame_rate = kFps;
    c.gop_size = kFps;
    c.bit_rate = kBitRate;
    return c;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Frames per second through the encoder layer.
double layer_fps(const Frames& frames, int width, int height) {
    // A result of 0 means failure. Since main keeps the highest rate, it never hides a round that
    // worked.
    if (mvcodec_init() < 0 || mvcodec_encode_init(width, height) < 0) return 0;
    // The settings go into the layer's own config, after init and before configure; the same
    // object then carries each frame's planes to the encode call.
    encode_config* c = mvcodec_get_encode_config();
    *c = settings(width, height);
    if (mvcodec_encode_configure() < 0) return 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& frame : frames) {
        uint8_t* y = const_cast<uint8_t*>(frame.data());
        c->yuv_frame.va = {y, y + width * height, y + width * height * 5 / 4};
        if (mvcodec_encode(c) < 0) return 0;
    }
    // Taken before the teardown, so that only encoding counts.
    double elapsed = seconds_since(start);
    mvcodec_encode_exit(c);
    mvcodec_exit();
    return double(frames.size()) / elapsed;
}

// Frames per second of libavcodec alone: send a frame, take its packet.
double bare_fps(const Frames& frames, int width, int height) {
    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_encoder_by_name("libx264"));
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    // The settings must be in the context before avcodec_open2, which starts x264 with them.
    if (!mvcodec_x264_settings(ctx, settings(width, height)) || avcodec_open2(ctx, nullptr, nullptr) < 0) return 0;
    auto start = std::chrono::steady_clock::now();
    int64_t index = 0;
    for (const auto& data : frames) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        uint8_t* y = const_cast<uint8_t*>(data.data());
        frame->data[0] = y;
        frame->data[1] = y + width * height;
        frame->data[2] = y + width * height * 5 / 4;
        frame->linesize[0] = width;
        frame->linesize[1] = frame->linesize[2] = width / 2;
        frame->pts = index;
        // Forces a key frame at pictures 0, 30, 60 and so on, in step with gop_size.
        frame->pict_type = index % kFps == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        ++index;
        // Each frame must give its packet at once: an encoder that holds pictures back answers
        // EAGAIN, which is negative and ends the run with 0.
        if (avcodec_send_frame(ctx, frame) < 0 || avcodec_receive_packet(ctx, packet) < 0) return 0;
        av_packet_unref(packet);
    }
    double elapsed = seconds_since(start);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return double(frames.size()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    // Fewer than 30 frames, or text that atoi reads as 0, becomes 30.
    int count = argc > 1 ? std::max(std::atoi(argv[1]), kFps) : 600;
    av_log_set_level(AV_LOG_WARNING);
    std::printf("%-9s %12s %12s %10s %8s\n", "size", "layer fps", "bare fps", "x realtime", "ratio");
    bool ok = true;
    for (auto [width, height] : {std::pair{720, 480}, std::pair{640, 480}}) {
        Frames frames = make_frames(width, height, count);
        double layer = 0, bare = 0;
        for (int round = 0; round < kRounds; ++round) {
            layer = std::max(layer, layer_fps(frames, width, height));
            bare = std::max(bare, bare_fps(frames, width, height));
        }
        // Time per frame is the inverse of the rate, hence bare over layer: 420 fps bare and 400
        // fps in the layer give 1.05.
        double ratio = layer > 0 ? bare / layer : 0;
        std::printf("%4dx%-4d %12.1f %12.1f %10.1f %8.3f\n", width, height, layer, bare, layer / kFps, ratio);
        ok = ok && layer >= 10 * kFps && ratio <= 1.1;
    }
    std::printf("target: >= 10x real time at %d fps, time ratio layer/bare <= 1.1: %s\n", kFps, ok ? "met" : "NOT met");
    return ok ? 0 : 1;
}
