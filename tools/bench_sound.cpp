// Per-frame cost of the recorder's sound encoders against their real-time
// budgets: a G.726 frame (512 samples) every 64 ms, an AAC frame (1024
// samples) every 128 ms. Run by hand: bench_sound [benchmark options].

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "AACCoder_main.h"
#include "g726.h"

namespace {

std::vector<int16_t> speech_like(size_t samples) {
    std::vector<int16_t> pcm(samples);
    uint32_t noise = 1;
    for (size_t i = 0; i < samples; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 8000.0;
        const double voiced = 6000 * std::sin(2 * std::numbers::pi * 180 * t) * (0.6 + 0.4 * std::sin(7 * t));
        pcm[i] = static_cast<int16_t>(voiced + static_cast<int16_t>(noise >> 16) / 16);
    }
    return pcm;
}

void BM_G726Frame(benchmark::State& state) {
    G726Context context{};
    if (g726_init(&context, 8000, 32000, 1, 1) != 0) {
        state.SkipWithError("g726_init failed");
        return;
    }
    const std::vector<int16_t> pcm = speech_like(512 * 64);
    uint8_t out[256];
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(g726_encode_frame(&context, out, 512, pcm.data() + at));
        at = (at + 512) % pcm.size();
    }
    // Seconds of sound encoded per second of time: above 1 keeps up.
    state.counters["x_realtime"] = benchmark::Counter(0.064, benchmark::Counter::kIsIterationInvariantRate);
    g726_close(&context);
}
BENCHMARK(BM_G726Frame);

void BM_AacFrame(benchmark::State& state) {
    AACEncoder* encoder = InitAACEnc();
    if (encoder == nullptr) {
        state.SkipWithError("InitAACEnc failed");
        return;
    }
    const std::vector<int16_t> pcm = speech_like(1024 * 64);
    uint8_t out[kAACMaxFrameBytes];
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(EncodeAAC(encoder->hEncoder, pcm.data() + at, 1024, out));
        at = (at + 1024) % pcm.size();
    }
    state.counters["x_realtime"] = benchmark::Counter(0.128, benchmark::Counter::kIsIterationInvariantRate);
    ReleaseAACEnc(encoder);
}
BENCHMARK(BM_AacFrame);

}  // namespace

BENCHMARK_MAIN();
