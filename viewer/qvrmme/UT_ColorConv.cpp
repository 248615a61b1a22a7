/*
 * Turns planar 4:2:0 pictures into packed BGR, 16-bit RGB or YUY2 rows using integer arithmetic.
 * Each RGB entry point instantiates ConvertPicture with a pixel type; ConvertPicture picks the
 * source rows and ConvertRow does the arithmetic for one row. With SSE2, a row goes through
 * ConvertEight and the pixel type's Put8 in groups of eight, and the remainder goes through the
 * scalar code and Put. Both paths have to give identical bytes, so a change to one needs the same
 * change in the other. yuy2_out has its own loop because it only rearranges samples. No state is
 * kept between calls.
 */
#include "UT_ColorConv.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// With the factor 8 applied to the samples and the shift by 16, each constant acts as itself /
// 8192: 9576 is about 1.169 and 13123 about 1.602. They must stay within signed 16 bits, since Set
// narrows them to short.
constexpr int kMultY = 9576;
constexpr int kMultCrR = 13123;
constexpr int kMultCbG = -3218;
constexpr int kMultCrG = -6686;
constexpr int kMultCbB = 16591;

// Upper half of a signed 32-bit product: a shift that rounds towards minus
// infinity, as the packed 16-bit multiply does.
inline int MulHigh(int a, int b)
{
    // For a Cr of 127, a is -8 and -8 * 13123 = -104984, which shifts to -2; a division would
    // truncate to -1 and differ from the packed path.
    return (a * b) >> 16;
}

inline int ScaledLuma(int y)
{
    // Luma below 16 counts as 16, so it gives 0. Y = 235 gives (1752 * 9576) >> 16 = 255, and Y =
    // 255 gives 279, which is left for Clamp to cut after chroma is added.
    const int above = y > 16 ? y - 16 : 0;
    return MulHigh(8 * above, kMultY);
}

inline uint8_t Clamp(int value)
{
    return uint8_t(value < 0 ? 0 : (value > 255 ? 255 : value));
}

#if defined(__SSE2__)
// Eight pixels in 16-bit lanes, as the packed multiply computes them; the
// results equal the scalar ones exactly.
struct Eight {
    // The unclamped sums stay within about -260 to 536, so plain 16-bit additions can't wrap
    // before Clamp8.
    __m128i r, g, b;  // clamped to 0..255
};

inline __m128i Set(int value)
{
    return _mm_set1_epi16(short(value));
}

// Four chroma samples, each doubled for the two pixels it covers, as
// 8 x (sample - 128).
inline __m128i ChromaTimesEight(const uint8_t* samples)
{
    // Copying through an integer reads exactly four bytes at any alignment, so the load never runs
    // past the chroma samples that the eight pixels use.
    int32_t four;
    std::memcpy(&four, samples, 4);
    __m128i wide = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), _mm_setzero_si128());
    // Unpacking the lanes with themselves gives c0 c0 c1 c1 and so on, the same pairing as x >> 1
    // in the scalar loop. The result lies in -1024..1016.
    wide = _mm_unpacklo_epi16(wide, wide);
    return _mm_slli_epi16(_mm_sub_epi16(wide, Set(128)), 3);
}

// Lanes must be in 0..255 afterwards: PackWords masks and shifts them as bytes without checking
// again.
inline __m128i Clamp8(__m128i value)
{
    return _mm_min_epi16(_mm_max_epi16(value, _mm_setzero_si128()), Set(255));
}

inline Eight ConvertEight(const uint8_t* yRow, const uint8_t* cbRow, const uint8_t* crRow)
{
    const __m128i y = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(yRow)), _mm_setzero_si128());
    // The saturating subtraction stops at 0 for samples below 16, matching the test in ScaledLuma.
    const __m128i luma = _mm_mulhi_epi16(_mm_slli_epi16(_mm_subs_epu16(y, Set(16)), 3), Set(kMultY));
    const __m128i cb8 = ChromaTimesEight(cbRow);
    const __m128i cr8 = ChromaTimesEight(crRow);
    const __m128i r = _mm_add_epi16(luma, _mm_mulhi_epi16(cr8, Set(kMultCrR)));
    // The two green products are shifted separately and then added; summing them before the shift
    // could change the result by one.
    const __m128i g = _mm_add_epi16(_mm_add_epi16(luma, _mm_mulhi_epi16(cb8, Set(kMultCbG))),
                                    _mm_mulhi_epi16(cr8, Set(kMultCrG)));
    const __m128i b = _mm_add_epi16(luma, _mm_mulhi_epi16(cb8, Set(kMultCbB)));
    return {Clamp8(r), Clamp8(g), Clamp8(b)};
}

// Blue, green, red, 0 for pixels 0-3 and 4-7.
inline void InterleaveBgr0(const Eight& pixels, __m128i* low, __m128i* high)
{
    const __m128i zero = _mm_setzero_si128();
    // Each pack leaves eight bytes in the lower half, so the byte unpack gives B0 G0 B1 G1... and
    // the later word unpack joins each pair with its R 0 pair.
    const __m128i blueGreen = _mm_unpacklo_epi8(_mm_packus_epi16(pixels.b, zero), _mm_packus_epi16(pixels.g, zero));
    const __m128i redZero = _mm_unpacklo_epi8(_mm_packus_epi16(pixels.r, zero), zero);
    *low = _mm_unpacklo_epi16(blueGreen, redZero);
    *high = _mm_unpackhi_epi16(blueGreen, redZero);
}

// The masks drop the low bits before the left shift, so they can't spill into the neighbouring
// field. Blue needs no mask because the right shift by 3 discards its low bits.
inline __m128i PackWords(const Eight& pixels, int redMask, int redShift, int greenMask, int greenShift)
{
    const __m128i red = _mm_slli_epi16(_mm_and_si128(pixels.r, Set(redMask)), redShift);
    const __m128i green = _mm_slli_epi16(_mm_and_si128(pixels.g, Set(greenMask)), greenShift);
    return _mm_or_si128(_mm_or_si128(red, green), _mm_srli_epi16(pixels.b, 3));
}
#endif

// The pixel types share one interface: kBytes is the output step, Put writes one pixel and Put8
// writes exactly 8 * kBytes bytes.
struct Bgr0 {
    static constexpr int kBytes = 4;
    static void Put(uint8_t* pixel, uint8_t r, uint8_t g, uint8_t b)
    {
        pixel[0] = b;
        pixel[1] = g;
        pixel[2] = r;
        pixel[3] = 0;
    }
#if defined(__SSE2__)
    static void Put8(uint8_t* out, const Eight& pixels)
    {
        __m128i low, high;
        InterleaveBgr0(pixels, &low, &high);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), high);
    }
#endif
};

struct Bgr {
    static constexpr int kBytes = 3;
    static void Put(uint8_t* pixel, uint8_t r, uint8_t g, uint8_t b)
    {
        pixel[0] = b;
        pixel[1] = g;
        pixel[2] = r;
    }
#if defined(__SSE2__)
    static void Put8(uint8_t* out, const Eight& pixels)
    {
        // The aligned stores below need this buffer on a 16-byte boundary; the destination itself
        // may have any alignment.
        alignas(16) uint8_t bgr0[32];
        __m128i low, high;
        InterleaveBgr0(pixels, &low, &high);
        _mm_store_si128(reinterpret_cast<__m128i*>(bgr0), low);
        _mm_store_si128(reinterpret_cast<__m128i*>(bgr0 + 16), high);
        // Four-byte stores whose fourth byte the next pixel overwrites; the
        // last pixel stores three so nothing past the group is touched.
        for (int i = 0; i < 7; ++i) std::memcpy(out + 3 * i, bgr0 + 4 * i, 4);
        std::memcpy(out + 21, bgr0 + 28, 3);
    }
#endif
};

inline void PutWord(uint8_t* pixel, unsigned word)
{
    // Writing byte by byte fixes the low byte first and needs no aligned destination, as the
    // unaligned vector store does.
    pixel[0] = uint8_t(word);
    pixel[1] = uint8_t(word >> 8);
}

struct Rgb555 {
    static constexpr int kBytes = 2;
    static void Put(uint8_t* pixel, uint8_t r, uint8_t g, uint8_t b)
    {
        // For r = 255, g = 128, b = 8 this is 0x7C00 | 0x0200 | 0x0001 = 0x7E01.
        PutWord(pixel, ((r & 0xF8u) << 7) | ((g & 0xF8u) << 2) | (b >> 3));
    }
#if defined(__SSE2__)
    static void Put8(uint8_t* out, const Eight& pixels)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), PackWords(pixels, 0xF8, 7, 0xF8, 2));
    }
#endif
};

struct Rgb565 {
    static constexpr int kBytes = 2;
    static void Put(uint8_t* pixel, uint8_t r, uint8_t g, uint8_t b)
    {
        // Green keeps six bits here, hence the mask 0xFC: r = 8, g = 4, b = 255 gives 0x0800 |
        // 0x0020 | 0x001F = 0x083F.
        PutWord(pixel, ((r & 0xF8u) << 8) | ((g & 0xFCu) << 3) | (b >> 3));
    }
#if defined(__SSE2__)
    static void Put8(uint8_t* out, const Eight& pixels)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), PackWords(pixels, 0xF8, 8, 0xFC, 3));
    }
#endif
};

// Source row of an output row: top down, or bottom up for a negative height.
inline int SourceRow(int outputRow, int height)
{
    // With height -480, output row 0 reads source row 479 and output row 479 reads row 0.
    return height > 0 ? outputRow : -height - 1 - outputRow;
}

// Groups of eight pixels, then one pixel at a time for the rest of the row.
template <typename Pixel>
void ConvertRow(const uint8_t* yRow, const uint8_t* cbRow, const uint8_t* crRow, uint8_t* out, int width)
{
    int x = 0;
#if defined(__SSE2__)
    // x is a multiple of 8 here, so x / 2 falls on a group of four chroma samples. A width of 20
    // takes two groups and leaves pixels 16 to 19 to the scalar loop.
    for (; x + 8 <= width; x += 8) Pixel::Put8(out + x * Pixel::kBytes, ConvertEight(yRow + x, cbRow + x / 2, crRow + x / 2));
#endif
    for (; x < width; ++x) {
        // For an odd width the last pixel uses chroma column (width - 1) / 2 alone, so the chroma
        // rows must hold (width + 1) / 2 samples.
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
    // Unusable arguments leave the destination untouched, and the caller gets no sign of it.
    if (!y || !cb || !cr || !destination || width <= 0 || height == 0) return;
    const int rows = std::abs(height);
    // Output rows follow each other without padding: five 24-bit pixels take 15 bytes.
    const long rowBytes = long(width) * Pixel::kBytes;
    for (int row = 0; row < rows; ++row) {
        const int source = SourceRow(row, height);
        // The chroma row follows from the source row, not the output row. With height -5, output
        // rows 0 and 1 read luma rows 4 and 3 and chroma rows 2 and 1.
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
    // Height -5 gives four output rows from luma rows 4, 3, 2 and 1; the first two use chroma row
    // 2 and the others chroma row 1.
    const int rows = std::abs(height) & ~1;
    const int pairs = width / 2;
    for (int row = 0; row < rows; ++row) {
        const int source = SourceRow(row, height);
        const uint8_t* yRow = y + long(source) * yStride;
        // Both rows of a pair share the chroma row of the pair's first row.
        const long chromaOffset = long(SourceRow(row & ~1, height) / 2) * chromaStride;
        // Two bytes per pixel turn the stride into bytes; anything between the last pair and the
        // next row stays as it was.
        uint8_t* out = destination + long(row) * destinationStridePixels * 2;
        int pair = 0;
#if defined(__SSE2__)
        // One round takes 16 luma samples and 8 of each chroma plane and writes 32 bytes, so it
        // runs only while eight whole pairs remain.
        for (; pair + 8 <= pairs; pair += 8) {
            const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow + 2 * pair));
            const __m128i chroma =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + chromaOffset + pair)),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + chromaOffset + pair)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * pair), _mm_unpacklo_epi8(luma, chroma));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * pair + 16), _mm_unpackhi_epi8(luma, chroma));
        }
#endif
        for (; pair < pairs; ++pair) {
            out[4 * pair + 0] = yRow[2 * pair];
            out[4 * pair + 1] = cb[chromaOffset + pair];
            out[4 * pair + 2] = yRow[2 * pair + 1];
            out[4 * pair + 3] = cr[chromaOffset + pair];
        }
    }
}
