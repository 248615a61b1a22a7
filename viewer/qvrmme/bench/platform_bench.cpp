// Benchmarks of the engine's platform layer and utilities, each against the
// plain alternative: queue hand-off latency, pool against malloc, file-cache
// small reads against buffered stdio, colour converters against swscale,
// and the play-time rule per sample of recordings 10 and 100 times longer.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "PL_Thread.h"
#include "UT_BUFFER.h"
#include "UT_ColorConv.h"
#include "UT_FileCache.h"
#include "UT_MSGQ.h"
#include "UT_TIMELINE.h"

namespace {

// ---- UT_MSGQ: post -> read between two threads ----

struct PingPong {
    // Messages travel to the Echo thread through request and come back through answer. The
    // benchmark that creates both queues also deletes them.
    UT_MSGQ* request = nullptr;
    UT_MSGQ* answer = nullptr;
};

// Thread body that sends each message back until it reads id 200. That message ends the thread and
// is not answered, so a benchmark must not wait for a reply to it, nor use 200 for ordinary
// messages.
uint32_t Echo(void* context)
{
    auto* queues = static_cast<PingPong*>(context);
    for (;;) {
        UT_MSG msg{};
        UT_MSGQ_Read(queues->request, &msg, 1);
        if (msg.id == 200) return 0;
        UT_MSGQ_Post(queues->answer, &msg);
    }
}

// One iteration is a round trip: two post -> read hand-offs between threads.
void BM_MsgqRoundTrip(benchmark::State& state)
{
    PingPong queues;
    // Both queues must exist before the thread starts, because Echo uses them at once through the
    // pointer to this stack object.
    UT_MSGQ_Create(&queues.request);
    UT_MSGQ_Create(&queues.answer);
    PL_HTHREAD echo = nullptr;
    PL_ThreadCreate(&echo, Echo, &queues, PL_THREAD_CLASS_NORMAL);
    UT_MSG msg{};
    msg.id = 1;
    for (auto _ : state) {
        UT_MSGQ_Post(queues.request, &msg);
        UT_MSGQ_Read(queues.answer, &msg, 1);
    }
    // The shutdown order matters: the stop message goes out first, then the thread is closed, and
    // only then are the queues deleted, since Echo reads from request until it sees 200.
    msg.id = 200;
    UT_MSGQ_Post(queues.request, &msg);
    PL_ThreadClose(echo);
    UT_MSGQ_Delete(queues.request);
    UT_MSGQ_Delete(queues.answer);
    // Rate and invert together give elapsed seconds divided by the count, with two hand-offs per
    // iteration: 1000 iterations in 10 ms give 0.01 / 2000, or 5 microseconds, held as seconds.
    state.counters["handoff_ns"] =
        benchmark::Counter(2.0 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Wall-clock time is used because part of each round trip passes in the other thread, which this
// thread's CPU time would not show.
BENCHMARK(BM_MsgqRoundTrip)->UseRealTime();

// Many messages through a queue that is full most of the time.
void BM_MsgqStream(benchmark::State& state)
{
    PingPong queues;
    UT_MSGQ_Create(&queues.request);
    UT_MSGQ_Create(&queues.answer);
    PL_HTHREAD echo = nullptr;
    PL_ThreadCreate(&echo, Echo, &queues, PL_THREAD_CLASS_NORMAL);
    UT_MSG msg{};
    msg.id = 1;
    for (auto _ : state) {
        // The whole batch is posted before the first answer is read, so up to 16 messages are
        // under way at once, unlike the single one of the round trip.
        for (int i = 0; i < 16; ++i) UT_MSGQ_Post(queues.request, &msg);
        for (int i = 0; i < 16; ++i) UT_MSGQ_Read(queues.answer, &msg, 1);
    }
    msg.id = 200;
    UT_MSGQ_Post(queues.request, &msg);
    PL_ThreadClose(echo);
    UT_MSGQ_Delete(queues.request);
    UT_MSGQ_Delete(queues.answer);
    // Each of the 16 messages is handed over twice, once as a request and once as an answer, which
    // makes 32 items per iteration.
    state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_MsgqStream)->UseRealTime();

// ---- UT_MEM_POOL against malloc: 150 blocks in flight, FIFO order ----

std::vector<uint32_t> SampleSizes()
{
    // The fixed seed gives the pool, malloc and buffer benchmarks the same sequence of sizes, from
    // 200 to 3199 bytes, so they differ only in the allocator.
    std::mt19937 random(5);
    std::vector<uint32_t> sizes(4096);
    for (auto& size : sizes) size = 200 + random() % 3000;  // compressed audio/video-ish records
    return sizes;
}

void BM_PoolFifo(benchmark::State& state)
{
    const std::vector<uint32_t> sizes = SampleSizes();
    UT_MEM_POOL* pool = nullptr;
    // The size argument is 150 * 3212 = 481800, which allows each of the 150 blocks in flight more
    // than the largest size of 3199.
    UT_MEM_POOL_Create(&pool, 150 * (3200 + 12), 0);
    std::vector<uint8_t*> ring(150, nullptr);
    size_t next = 0;
    for (auto _ : state) {
        // The ring slot holds the block allocated 150 iterations earlier, so blocks are freed in
        // the order they were made: iteration 150 frees the block of iteration 0. During the first
        // 150 iterations the slot is still null.
        uint8_t*& slot = ring[next % 150];
        UT_MEM_POOL_Free(pool, slot);
        slot = UT_MEM_POOL_Alloc(pool, sizes[next % sizes.size()]);
        benchmark::DoNotOptimize(slot);
        ++next;
    }
    // Read before the pool is deleted, while the last blocks of the ring are still allocated, so
    // it shows the state of the pool under load.
    state.counters["free_blocks"] = UT_MEM_POOL_GetFreeBlockCount(pool);
    UT_MEM_POOL_Delete(pool);
}
BENCHMARK(BM_PoolFifo);

void BM_MallocFifo(benchmark::State& state)
{
    const std::vector<uint32_t> sizes = SampleSizes();
    std::vector<uint8_t*> ring(150, nullptr);
    size_t next = 0;
    for (auto _ : state) {
        uint8_t*& slot = ring[next % 150];
        // Freeing null does nothing, which covers the first 150 iterations while the ring fills.
        std::free(slot);
        slot = static_cast<uint8_t*>(std::malloc(sizes[next % sizes.size()]));
        benchmark::DoNotOptimize(slot);
        ++next;
    }
    // Unlike the pool, which is deleted as a whole, malloc needs each remaining block freed; slots
    // never filled in a short run are null.
    for (uint8_t* block : ring) std::free(block);
}
BENCHMARK(BM_MallocFifo);

// The same pattern through UT_BUFFER (lock, node lists and pool).
void BM_BufferNodeFifo(benchmark::State& state)
{
    const std::vector<uint32_t> sizes = SampleSizes();
    UT_BUFFER* buffer = nullptr;
    UT_BUFFER_Create(&buffer, 150, 150 * (3200 + 12), 0, UT_BUFFER_OrderBefore);
    size_t next = 0;
    // Fills the buffer to one node short of its 150. Each timed iteration then takes the last
    // node, queues it and gives one back, so the count moves between 149 and 150.
    for (int i = 0; i < 149; ++i) UT_BUFFER_InsertAllocNode(buffer, UT_BUFFER_GetFreeNode(buffer, sizes[next++]), 0);
    for (auto _ : state) {
        UT_BUFFER_NODE* node = UT_BUFFER_GetFreeNode(buffer, sizes[next++ % sizes.size()]);
        UT_BUFFER_InsertAllocNode(buffer, node, 0);
        UT_BUFFER_InsertFreeNode(buffer, UT_BUFFER_GetAllocNode(buffer));
    }
    UT_BUFFER_Delete(buffer);
}
BENCHMARK(BM_BufferNodeFifo);

// ---- UT_TIMELINE: the play time of each sample of a recording ----

// A recording of state.range(0) pictures and its sound (one block per two
// pictures), its clock set back an hour halfway: the cost per sample stays
// the same however long the recording.
void BM_TimelineRecording(benchmark::State& state)
{
    const int64_t pictures = state.range(0);
    for (auto _ : state) {
        // A new timeline per iteration starts from its default member values, so no state of the
        // previous recording carries over and no reset is needed.
        UT_TIMELINE timeline;
        uint64_t sum = 0;
        for (int64_t i = 0; i < pictures; ++i) {
            // With 1800 pictures, picture 899 has the offset 29667 ms and picture 900 has 29700 -
            // 3600000, so both streams meet the backward jump at the same place.
            const int64_t step = i >= pictures / 2 ? -3600000 : 0;
            sum += UT_TIMELINE_Map(&timeline, UT_TIMELINE_VIDEO, 1700000000000 + i * 33 + step);
            if (i % 2 == 0) sum += UT_TIMELINE_Map(&timeline, UT_TIMELINE_AUDIO, 1700000000000 + i * 33 + step);
        }
        benchmark::DoNotOptimize(sum);
    }
    // Sound is mapped for even i only, which for the even lengths used here is half the pictures:
    // 1800 pictures make 2700 samples.
    state.SetItemsProcessed(state.iterations() * (pictures + pictures / 2));
}
// At 33 ms per picture these lengths are about 1, 10 and 100 minutes. A constant cost per sample
// shows as the same item rate in all three.
BENCHMARK(BM_TimelineRecording)->Arg(1800)->Arg(18000)->Arg(180000)->Unit(benchmark::kMicrosecond);

void BM_GetClock(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(PL_GetClock());
}
BENCHMARK(BM_GetClock);

// ---- file cache against buffered stdio over a 100 MB file ----

constexpr uint32_t kFileBytes = 100u << 20;

// The file is written once, on the first call, and both record benchmarks read the same one. The
// process id in its name keeps runs at the same time apart.
const std::string& BigFile()
{
    static const std::string path = [] {
        std::string name = "/tmp/qvrmme_bench_" + std::to_string(getpid()) + ".bin";
        std::FILE* file = std::fopen(name.c_str(), "wb");
        std::vector<uint8_t> chunk(1 << 20);
        std::mt19937 random(3);
        // The chunk size of 1 MiB divides the file size exactly, so 100 rounds write kFileBytes
        // and no more.
        for (uint32_t written = 0; written < kFileBytes; written += uint32_t(chunk.size())) {
            for (auto& byte : chunk) byte = uint8_t(random());
            std::fwrite(chunk.data(), 1, chunk.size(), file);
        }
        std::fclose(file);
        std::atexit([] { unlink(BigFile().c_str()); });
        return name;
    }();
    return path;
}

// Record reads as a container reader makes them: a 12-byte header, then a
// payload of a few hundred bytes to a few kilobytes.
std::vector<uint32_t> RecordSizes()
{
    // Even entries are headers and odd ones payloads of 100 to 4099 bytes. The even count of 8192
    // keeps that alternation when the readers wrap around, and the fixed seed gives both readers
    // the same sequence.
    std::mt19937 random(9);
    std::vector<uint32_t> sizes(8192);
    for (size_t i = 0; i < sizes.size(); ++i) sizes[i] = i % 2 == 0 ? 12 : 100 + random() % 4000;
    return sizes;
}

void BM_FileCacheRecords(benchmark::State& state)
{
    const std::vector<uint32_t> sizes = RecordSizes();
    std::vector<uint8_t> record(8192);
    const std::string& path = BigFile();
    for (auto _ : state) {
        // Creating, opening and partitioning the cache lie inside the timed loop, so each
        // iteration starts with a new cache object, as the stdio version starts with a newly
        // opened file.
        UT_FileCache* cache = nullptr;
        UT_FileCache_Create(&cache, 1);
        UT_FileCache_Open(cache, path.c_str(), 1);
        UT_FileCache_AddPartition(cache, 0, UT_FILECACHE_WHOLE_FILE, 2048000, 2);
        uint64_t total = 0;
        for (size_t i = 0;; ++i) {
            const uint32_t size = sizes[i % sizes.size()];
            // A non-zero result ends the pass, and the record that failed is not added to the
            // total.
            if (UT_FileCache_Read(cache, record.data(), size) != 0) break;
            total += size;
        }
        UT_FileCache_Close(cache);
        UT_FileCache_Delete(cache);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_FileCacheRecords)->Unit(benchmark::kMillisecond);

// Reads the same records as BM_FileCacheRecords through fread with the default buffer of stdio.
void BM_StdioRecords(benchmark::State& state)
{
    const std::vector<uint32_t> sizes = RecordSizes();
    std::vector<uint8_t> record(8192);
    const std::string& path = BigFile();
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        uint64_t total = 0;
        for (size_t i = 0;; ++i) {
            const uint32_t size = sizes[i % sizes.size()];
            // The record sizes do not add up to the file size, so the pass normally ends on a
            // short read at the end of the file.
            if (std::fread(record.data(), 1, size, file) != size) break;
            total += size;
        }
        std::fclose(file);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_StdioRecords)->Unit(benchmark::kMillisecond);

// ---- colour converters against swscale, one 720x480 frame ----

constexpr int kWidth = 720;
// Both dimensions must stay even, because the chroma planes are half as wide and half as high.
constexpr int kHeight = 480;

// One planar 4:2:0 picture and an output buffer of 4 bytes per pixel, enough for the widest format
// converted here; narrower formats fill only part of it.
struct Frame {
    std::vector<uint8_t> planes;
    std::vector<uint8_t> out;
    Frame() : planes(kWidth * kHeight * 3 / 2), out(kWidth * kHeight * 4)
    {
        std::mt19937 random(1);
        // Samples run from 16 to 235, and the fixed seed gives each converter the same picture.
        for (auto& sample : planes) sample = uint8_t(16 + random() % 220);
    }
    const uint8_t* Y() const { return planes.data(); }
    // U follows the 345600 bytes of Y, and V starts 86400 bytes later at 432000, which leaves
    // exactly 86400 bytes to the end of the 518400.
    const uint8_t* U() const { return planes.data() + kWidth * kHeight; }
    const uint8_t* V() const { return U() + kWidth * kHeight / 4; }
};

using Converter = void (*)(const uint8_t*, int, const uint8_t*, const uint8_t*, int, uint8_t*, int, int);

// The converter is a template argument, so its address is known at compile time and one body
// serves each function of this signature.
template <Converter convert>
void BM_Convert(benchmark::State& state)
{
    Frame frame;
    for (auto _ : state) {
        convert(frame.Y(), kWidth, frame.U(), frame.V(), kWidth / 2, frame.out.data(), kWidth, kHeight);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Convert<yuv2rgb_32>)->Name("BM_Convert/yuv2rgb_32")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert<yuv2rgb_24>)->Name("BM_Convert/yuv2rgb_24")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert<yuv2rgb_565>)->Name("BM_Convert/yuv2rgb_565")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert<yuv2rgb_555>)->Name("BM_Convert/yuv2rgb_555")->Unit(benchmark::kMicrosecond);

// Kept apart from BM_Convert because yuy2_out takes one more argument than the Converter type
// allows.
void BM_ConvertYuy2(benchmark::State& state)
{
    Frame frame;
    for (auto _ : state) {
        yuy2_out(frame.Y(), kWidth, frame.U(), frame.V(), kWidth / 2, frame.out.data(), kWidth, kHeight, kWidth);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ConvertYuy2)->Name("BM_Convert/yuy2_out")->Unit(benchmark::kMicrosecond);

// The swscale counterpart of the converters above. bytesPerPixel must match the format, since it
// sets the output stride: 4 for BGRA gives 2880 bytes per row.
void BM_Swscale(benchmark::State& state, AVPixelFormat format, int bytesPerPixel)
{
    Frame frame;
    // Source and destination have the same size, so only the pixel format changes. The context is
    // set up once outside the loop, and its cost is not measured.
    SwsContext* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, format, SWS_POINT,
                                         nullptr, nullptr, nullptr);
    const uint8_t* source[3] = {frame.Y(), frame.U(), frame.V()};
    const int sourceStride[3] = {kWidth, kWidth / 2, kWidth / 2};
    uint8_t* destination[1] = {frame.out.data()};
    const int destinationStride[1] = {kWidth * bytesPerPixel};
    for (auto _ : state) {
        // Passes the whole picture as one slice, from row 0 over kHeight rows.
        sws_scale(context, source, sourceStride, 0, kHeight, destination, destinationStride);
        benchmark::ClobberMemory();
    }
    sws_freeContext(context);
}
BENCHMARK_CAPTURE(BM_Swscale, bgra, AV_PIX_FMT_BGRA, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Swscale, bgr24, AV_PIX_FMT_BGR24, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Swscale, rgb565, AV_PIX_FMT_RGB565LE, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Swscale, rgb555, AV_PIX_FMT_RGB555LE, 2)->Unit(benchmark::kMicrosecond);
// Packed 4:2:2 output at 2 bytes per pixel, to be compared with BM_Convert/yuy2_out.
BENCHMARK_CAPTURE(BM_Swscale, yuyv422, AV_PIX_FMT_YUYV422, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
