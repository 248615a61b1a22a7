/*
 * Straightens decoded pictures with precomputed lookup tables and passes them to the client's
 * callback. PL_DisplayOut drives the path: it takes the tables for the current size from
 * PL_GetRectifyTables, remaps luma and then chroma into the display's own buffer, and calls the
 * client with that buffer or the untouched picture. Displays of one size share a set of tables
 * through a cache guarded by a mutex. A size that cannot be rectified, or no memory for tables,
 * falls back to the original picture.
 */
#include "PL_Display.h"

#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "PL_File.h"
#include "UT_BUFFER.h"

namespace {

constexpr int32_t kFractionOne = 32767;

uint32_t picture_bytes(uint32_t width, uint32_t height)
{
    return width * height * 3 / 2;
}

// The product is taken in 64 bits so that it cannot wrap and pass the limit. Sides of at least 4
// leave chroma planes of at least 2 x 2, which the four-sample read needs.
bool can_rectify(uint32_t width, uint32_t height)
{
    return width >= 4 && height >= 4 && width % 4 == 0 && height % 4 == 0 &&
           static_cast<uint64_t>(width) * height * 3 / 2 <= PL_DISPLAY_BUFFER_BYTES;
}

// Integer part and fraction of one source coordinate. The four samples
// read around it must stay inside the plane, so positions outside
// [0, size - 1] are held at its edges (the engine's factor never needs it).
void split_position(double position, uint32_t size, uint32_t* whole, int16_t* fraction)
{
    if (position <= 0) {
        *whole = 0;
        *fraction = 0;
        return;
    }
    // The last position becomes the second-last sample with a full fraction, so the neighbour to
    // the right or below stays inside: size 1920, position 1919 gives whole 1918 and fraction
    // 32767.
    if (position >= size - 1) {
        *whole = size - 2;
        *fraction = kFractionOne;
        return;
    }
    *whole = static_cast<uint32_t>(position);
    *fraction = static_cast<int16_t>((position - *whole) * kFractionOne);
}

// One plane's tables: output (x, y) reads the source at
// centre + (x - cx, y - cy) x (1 + k x r^2).
void build_plane(uint32_t stride, uint32_t columns, uint32_t rows, int32_t cx, int32_t cy,
                 double k, uint32_t* index, int16_t* fractionX, int16_t* fractionY)
{
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < columns; ++x) {
            const int32_t dx = static_cast<int32_t>(x) - cx;
            const int32_t dy = static_cast<int32_t>(y) - cy;
            const int32_t r2 = dx * dx + dy * dy;
            // A negative k pulls the source toward the centre. With k = -7.5e-7, an output 200
            // samples right of the centre has r2 = 40000, scale 0.97 and a source offset of 194.
            const double scale = 1 + k * r2;
            uint32_t ix;
            uint32_t iy;
            const size_t i = static_cast<size_t>(y) * stride + x;
            split_position(cx + dx * scale, columns, &ix, &fractionX[i]);
            split_position(cy + dy * scale, rows, &iy, &fractionY[i]);
            index[i] = iy * stride + ix;
        }
    }
}

// Bilinear remap of one plane with fixed-point weights.
void remap_plane(const uint32_t* index, const int16_t* fractionX, const int16_t* fractionY,
                 uint32_t width, uint32_t count, const uint8_t* src, uint8_t* dst)
{
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* q = src + index[i];
        const int32_t fx = fractionX[i];
        const int32_t fy = fractionY[i];
        // Each weight is a product of two fractions cut to 14 bits, and the four add up to at most
        // 16383. The result after the shift by 14 therefore fits a byte, and rounding down turns a
        // flat area of 255 into 254.
        const int32_t w00 = ((kFractionOne - fx) * (kFractionOne - fy)) >> 16;
        const int32_t w01 = ((kFractionOne - fy) * fx) >> 16;
        const int32_t w10 = ((kFractionOne - fx) * fy) >> 16;
        const int32_t w11 = (fx * fy) >> 16;
        dst[i] = static_cast<uint8_t>(
            (w00 * q[0] + w01 * q[1] + w10 * q[width] + w11 * q[width + 1]) >> 14);
    }
}

void RectifyBuffer_luma(const PL_RECTIFY_TABLES* t, const uint8_t* src, uint8_t* dst)
{
    remap_plane(t->LumaIntMapTableXY, t->LumaFractMapTableX, t->LumaFractMapTableY, t->width,
                t->width * t->height, src, dst);
}

void RectifyBuffer_chroma(const PL_RECTIFY_TABLES* t, const uint8_t* src, uint8_t* dst)
{
    const uint32_t width = t->width / 2;
    const uint32_t count = width * (t->height / 2);
    for (int plane = 0; plane < 2; ++plane) {
        remap_plane(t->ChromaIntMapTableXY, t->ChromaFractMapTableX, t->ChromaFractMapTableY,
                    width, count, src + plane * count, dst + plane * count);
    }
}

// Process-wide cache of immutable tables by size; an entry lives while a
// display holds it.
struct TableCache {
    std::mutex mutex;
    // Weak pointers keep the cache from owning tables; an expired entry stays in the map and is
    // filled again on the next request for its size.
    std::map<std::pair<uint32_t, uint32_t>, std::weak_ptr<const PL_RECTIFY_TABLES>> bySize;
};

TableCache& table_cache()
{
    static TableCache cache;
    return cache;
}

// The record has no destructor, so its six arrays must be freed before the record itself.
void delete_tables(const PL_RECTIFY_TABLES* tables)
{
    auto* owned = const_cast<PL_RECTIFY_TABLES*>(tables);
    FreeRectify(owned);
    delete owned;
}

}  // namespace

// The record is overwritten without freeing what it held, so a used one needs FreeRectify first. A
// refused size leaves it untouched; short memory leaves it cleared.
int InitRectify(PL_RECTIFY_TABLES* tables, uint32_t width, uint32_t height, double k)
{
    if (tables == nullptr || !can_rectify(width, height)) {
        return -1;
    }
    const uint32_t luma = width * height;
    const uint32_t chroma = luma / 4;
    *tables = PL_RECTIFY_TABLES{};
    tables->width = width;
    tables->height = height;
    tables->LumaIntMapTableXY = static_cast<uint32_t*>(PL_MemAlloc(luma * 4));
    tables->LumaFractMapTableX = static_cast<int16_t*>(PL_MemAlloc(luma * 2));
    tables->LumaFractMapTableY = static_cast<int16_t*>(PL_MemAlloc(luma * 2));
    tables->ChromaIntMapTableXY = static_cast<uint32_t*>(PL_MemAlloc(chroma * 4));
    tables->ChromaFractMapTableX = static_cast<int16_t*>(PL_MemAlloc(chroma * 2));
    tables->ChromaFractMapTableY = static_cast<int16_t*>(PL_MemAlloc(chroma * 2));
    if (!tables->LumaIntMapTableXY || !tables->LumaFractMapTableX ||
        !tables->LumaFractMapTableY || !tables->ChromaIntMapTableXY ||
        !tables->ChromaFractMapTableX || !tables->ChromaFractMapTableY) {
        FreeRectify(tables);
        return -1;
    }
    // The centre is the sample just before the middle: 959 for a width of 1920, and 479 in its
    // chroma plane.
    build_plane(width, width, height, static_cast<int32_t>(width >> 1) - 1,
                static_cast<int32_t>(height >> 1) - 1, k, tables->LumaIntMapTableXY,
                tables->LumaFractMapTableX, tables->LumaFractMapTableY);
    // A chroma sample spans two luma samples, hence four times the factor.
    build_plane(width >> 1, 2 * (width >> 2), 2 * (height >> 2),
                static_cast<int32_t>(width >> 2) - 1, static_cast<int32_t>(height >> 2) - 1,
                k * 4, tables->ChromaIntMapTableXY, tables->ChromaFractMapTableX,
                tables->ChromaFractMapTableY);
    return 0;
}

void FreeRectify(PL_RECTIFY_TABLES* tables)
{
    if (tables == nullptr) {
        return;
    }
    PL_MemFree(tables->LumaIntMapTableXY);
    PL_MemFree(tables->LumaFractMapTableX);
    PL_MemFree(tables->LumaFractMapTableY);
    PL_MemFree(tables->ChromaIntMapTableXY);
    PL_MemFree(tables->ChromaFractMapTableX);
    PL_MemFree(tables->ChromaFractMapTableY);
    *tables = PL_RECTIFY_TABLES{};
}

std::shared_ptr<const PL_RECTIFY_TABLES> PL_GetRectifyTables(uint32_t width, uint32_t height)
{
    if (!can_rectify(width, height)) {
        return nullptr;
    }
    TableCache& cache = table_cache();
    // The lock is held through the build, so two displays asking for one size at the same time get
    // one set; the second waits.
    std::lock_guard<std::mutex> lock(cache.mutex);
    std::weak_ptr<const PL_RECTIFY_TABLES>& slot = cache.bySize[{width, height}];
    if (std::shared_ptr<const PL_RECTIFY_TABLES> shared = slot.lock()) {
        return shared;
    }
    auto* tables = new (std::nothrow) PL_RECTIFY_TABLES{};
    if (tables == nullptr || InitRectify(tables, width, height, PL_RECTIFY_K) != 0) {
        // InitRectify has already freed its arrays on failure, so only the record is left.
        delete tables;
        return nullptr;
    }
    std::shared_ptr<const PL_RECTIFY_TABLES> shared(tables, delete_tables);
    slot = shared;
    return shared;
}

// src and dst must not overlap, since a sample overwritten early may still be needed as the
// neighbour of a later one.
int RectifyOneFrame(const PL_RECTIFY_TABLES* tables, const uint8_t* src, uint8_t* dst,
                    uint32_t width, uint32_t height)
{
    if (tables == nullptr || tables->width != width || tables->height != height) {
        return -1;
    }
    RectifyBuffer_luma(tables, src, dst);
    RectifyBuffer_chroma(tables, src + width * height, dst + width * height);
    return 0;
}

uint8_t PL_DisplayOpen(PL_DISPLAY** outDisplay, PL_DISPLAY_PARAM* param, uint16_t urlHandle,
                       uint16_t streamId, uint16_t width, uint16_t height)
{
    if (outDisplay == nullptr || param == nullptr) {
        return 0;
    }
    void* memory = PL_MemAlloc(sizeof(PL_DISPLAY));
    auto* rectified = static_cast<uint8_t*>(PL_MemAlloc(PL_DISPLAY_BUFFER_BYTES));
    if (memory == nullptr || rectified == nullptr) {
        PL_MemFree(memory);
        PL_MemFree(rectified);
        return 0;
    }
    PL_MemSet(memory, 0, sizeof(PL_DISPLAY));
    // The record holds a shared_ptr, so it has to be constructed in the raw memory;
    // PL_DisplayClose runs the matching destructor.
    auto* display = new (memory) PL_DISPLAY{};
    display->urlHandle = urlHandle;
    display->streamId = streamId;
    display->width = width;
    display->height = height;
    // Only the pointer is kept, so the client's record must outlive the display.
    display->param = param;
    display->rectified = rectified;
    param->rcDest.right = param->rcDest.left + width;
    param->rcDest.bottom = param->rcDest.top + height;
    *outDisplay = display;
    return 1;
}

void PL_DisplayOut(PL_DISPLAY* display, const UT_BUFFER_NODE* node)
{
    if (display == nullptr || node == nullptr) {
        return;
    }
    const PL_DISPLAY_PARAM* param = display->param;
    const uint32_t width = display->width;
    const uint32_t height = display->height;
    uint8_t* picture = node->pData;
    // can_rectify comes before picture_bytes, whose 32-bit product could wrap for larger sizes. A
    // node holding less than a full picture is passed on unrectified rather than read past its
    // end.
    if (param->rectify.load(std::memory_order_relaxed) != 0 && node->pData != nullptr &&
        can_rectify(width, height) && node->size >= picture_bytes(width, height)) {
        // A size change through PL_DisplayConfig shows up here as a mismatch and swaps the tables.
        if (display->tables == nullptr || display->tables->width != width ||
            display->tables->height != height) {
            display->tables = PL_GetRectifyTables(width, height);
        }
        if (RectifyOneFrame(display->tables.get(), node->pData, display->rectified, width,
                            height) == 0) {
            picture = display->rectified;
        }
    }
    // A rectified picture lies in the display's single buffer, which the next rectified one
    // overwrites, so a client that keeps it must copy it.
    if (param->pfnDisplay != nullptr) {
        param->pfnDisplay(0, static_cast<int>(width), static_cast<int>(height), picture,
                          param->pUser, static_cast<int>(node->flags & UT_NODE_DISPLAY),
                          node->timestamp);
    }
}

// The rectified buffer already has room for the largest picture allowed, so nothing is
// reallocated; rcDest is not updated.
uint8_t PL_DisplayConfig(PL_DISPLAY* display, uint16_t width, uint16_t height)
{
    if (display == nullptr) {
        return 0;
    }
    display->width = width;
    display->height = height;
    return 1;
}

uint8_t PL_DisplayClose(PL_DISPLAY* display)
{
    if (display == nullptr) {
        return 0;
    }
    PL_MemFree(display->rectified);
    // Drops this display's share of the tables, so it must run before the memory is freed.
    display->~PL_DISPLAY();
    PL_MemFree(display);
    return 1;
}
