#include "UT_ColorConv.h"

#include <cstdlib>

namespace {

constexpr int kMultY = 9576;
constexpr int kMultCrR = 13123;
constexpr int kMultCbG = -3218;
constexpr int kMultCrG = -6686;
constexpr int kMultCbB = 16591;

// Upper half of a signed 32-bit product: a shift that rounds towards minus
// infinity, as the packed 16-bit multiply does.
inline int MulHigh(int a, int b)
{
    return (a * b) >> 16;
}

inline int ScaledLuma(int y)
{
    const int above = y > 16 ? y - 16 : 0;
    return MulHigh(8 * above, kMultY);
}

inline uint8_t Clamp(int value)
{
    return uint8_t(value < 0 ? 0 : (value > 255 ? 255 : value));
}

struct Bgr0 {
    static constexpr int kBytes = 4;
    static void Put(uint8_t* pixel, uint8_t r, uint8_t g, uint8_t b)
    {
        pixel[0] = b;
        pixel[1] = g;
        pixel[2] = r;
        pixel[3] = 0;
    }
};

struct Bgr {
    static constexpr int kBytes = 3;
    static void Put(uint8_t* pixel, uint8_t r, uint8_t g, uint8_t b)
    {
        pixel[0] = b;
        pixel[1] = g;
        pixel[2] = r;
    }
};

inline void PutWord(uint8_t* pixel, unsigned word)
{
    pixel[0] = uint8_t(word);
    pixel[1] = uint8_t(word >> 8);
}

struct Rgb555 {
    static constexpr int kBytes = 2;
    static void Put(uint8_t* pixel, uint8_t r, uint8_t g, uint8_t b)
    {
        PutWord(pixel, ((r & 0xF8u) << 7) | ((g & 0xF8u) << 2) | (b >> 3));
    }
};

struct Rgb565 {
    static constexpr int kBytes = 2;
    static void Put(uint8_t* pixel, uint8_t r, uint8_t g, uint8_t b)
    {
        PutWord(pixel, ((r & 0xF8u) << 8) | ((g & 0xFCu) << 3) | (b >> 3));
    }
};

// Source row of an output row: top down, or bottom up for a negative height.
inline int SourceRow(int outputRow, int height)
{
    return height > 0 ? outputRow : -height - 1 - outputRow;
}

template <typename Pixel>
void ConvertRow(const uint8_t* yRow, const uint8_t* cbRow, const uint8_t* crRow, uint8_t* out, int width)
{
    for (int x = 0; x < width; ++x) {
        const int cb8 = 8 * (cbRow[x >> 1] - 128);
        const int cr8 = 8 * (crRow[x >> 1] - 128);
        const int luma = ScaledLuma(yRow[x]);
        const int r = luma + MulHigh(cr8, kMultCrR);
        const int g = luma + MulHigh(cb8, kMultCbG) + MulHigh(cr8, kMultCrG);
        const int b = luma + MulHigh(cb8, kMultCbB);
        Pixel::Put(out + x * Pixel::kBytes, Clamp(r), Clamp(g), Clamp(b));
    }
}

template <typename Pixel>
void ConvertPicture(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int chromaStride,
                    uint8_t* destination, int width, int height)
{
    if (!y || !cb || !cr || !destination || width <= 0 || height == 0) return;
    const int rows = std::abs(height);
    const long rowBytes = long(width) * Pixel::kBytes;
    for (int row = 0; row < rows; ++row) {
        const int source = SourceRow(row, height);
        const long chromaOffset = long(source / 2) * chromaStride;
        ConvertRow<Pixel>(y + long(source) * yStride, cb + chromaOffset, cr + chromaOffset,
                          destination + row * rowBytes, width);
    }
}

}  // namespace

void yuv2rgb_32(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int chromaStride,
                uint8_t* destination, int width, int height)
{
    ConvertPicture<Bgr0>(y, yStride, cb, cr, chromaStride, destination, width, height);
}

void yuv2rgb_24(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int chromaStride,
                uint8_t* destination, int width, int height)
{
    ConvertPicture<Bgr>(y, yStride, cb, cr, chromaStride, destination, width, height);
}

void yuv2rgb_555(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int chromaStride,
                 uint8_t* destination, int width, int height)
{
    ConvertPicture<Rgb555>(y, yStride, cb, cr, chromaStride, destination, width, height);
}

void yuv2rgb_565(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int chromaStride,
                 uint8_t* destination, int width, int height)
{
    ConvertPicture<Rgb565>(y, yStride, cb, cr, chromaStride, destination, width, height);
}

void yuy2_out(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int chromaStride,
              uint8_t* destination, int width, int height, int destinationStridePixels)
{
    if (!y || !cb || !cr || !destination || width <= 0 || height == 0) return;
    const int rows = std::abs(height) & ~1;
    const int pairs = width / 2;
    for (int row = 0; row < rows; ++row) {
        const int source = SourceRow(row, height);
        const uint8_t* yRow = y + long(source) * yStride;
        // Both rows of a pair share the chroma row of the pair's first row.
        const long chromaOffset = long(SourceRow(row & ~1, height) / 2) * chromaStride;
        uint8_t* out = destination + long(row) * destinationStridePixels * 2;
        for (int pair = 0; pair < pairs; ++pair) {
            out[4 * pair + 0] = yRow[2 * pair];
            out[4 * pair + 1] = cb[chromaOffset + pair];
            out[4 * pair + 2] = yRow[2 * pair + 1];
            out[4 * pair + 3] = cr[chromaOffset + pair];
        }
    }
}
