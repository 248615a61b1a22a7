/*
 * Checks the YUV to RGB and YUY2 converters against a slow per-pixel calculation. Picture holds
 * planes of seeded random samples and finds those behind an output pixel; for RGB, ReferenceRgb
 * converts them and the pack function of a kFormats entry gives the bytes the converter should
 * have written. Sizes run upright and with a negative height, which turns the picture upside down.
 * Two more tests use fixed colours, independent of the reference.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "UT_ColorConv.h"

namespace {

// Straightforward reference: each pixel from its own source sample and the
// chroma sample of its 2 x 2 block, divisions rounding towards minus infinity.
int FloorDiv(int a, int b)
{
    // Plain division rounds towards zero, which differs for negative products: -1 / 65536 is 0,
    // but this gives -((1 + 65535) / 65536) = -1. b must be positive.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

int Clamp255(int value)
{
    return std::min(255, std::max(0, value));
}

std::array<int, 3> ReferenceRgb(int y, int cb, int cr)
{
    // Luma below 16 counts as black. For 235 the product is 8 * 219 * 9576 = 16777152, just 64
    // short of 256 * 65536, so yc is 255; for 255 yc is 279 and needs the clamp.
    const int yc = FloorDiv(8 * std::max(y - 16, 0) * 9576, 65536);
    const int cb8 = 8 * (cb - 128);
    const int cr8 = 8 * (cr - 128);
    // Each product is rounded down by itself; rounding only the sum could come out higher. With Y
    // 81, Cb 90, Cr 240, yc is 75, red 75 + 179 = 254, green 75 + 14 - 92 = -3 and blue 75 - 77 =
    // -2, the last two clamped to 0.
    return {Clamp255(yc + FloorDiv(cr8 * 13123, 65536)),
            Clamp255(yc + FloorDiv(cb8 * -3218, 65536) + FloorDiv(cr8 * -6686, 65536)),
            Clamp255(yc + FloorDiv(cb8 * 16591, 65536))};
}

struct Picture {
    int width;
    int height;  // rows of the source
    int yStride;
    int chromaStride;
    std::vector<uint8_t> y, cb, cr;

    Picture(int w, int h, int padding, uint32_t seed) : width(w), height(h)
    {
        yStride = w + padding;
        // Odd sizes round up so that the last column and row still have chroma: 3 x 5 with padding
        // 1 gives a chroma stride of 3 and 3 chroma rows.
        chromaStride = (w + 1) / 2 + padding;
        y.resize(size_t(yStride) * h);
        cb.resize(size_t(chromaStride) * ((h + 1) / 2));
        cr.resize(cb.size());
        std::mt19937 random(seed);
        // The padding is random too, so a converter that steps by width instead of stride picks up
        // wrong samples.
        for (auto* plane : {&y, &cb, &cr})
            for (auto& sample : *plane) sample = uint8_t(random());
    }

    // Source sample of output pixel (x, row), flipped for a negative height.
    int SourceRow(int row, bool flip) const { return flip ? height - 1 - row : row; }
    std::array<int, 3> Yuv(int x, int row, bool flip) const
    {
        // Chroma follows the source row, not the output row: at height 5 flipped, output row 0
        // uses chroma row 2, and rows 1 and 2 share chroma row 1.
        const int source = SourceRow(row, flip);
        return {y[size_t(source) * yStride + x], cb[size_t(source / 2) * chromaStride + x / 2],
                cr[size_t(source / 2) * chromaStride + x / 2]};
    }
};

using Converter = void (*)(const uint8_t*, int, const uint8_t*, const uint8_t*, int, uint8_t*, int, int);

struct Format {
    const char* name;
    Converter convert;
    int bytes;
    std::vector<uint8_t> (*pack)(std::array<int, 3> rgb);
};

// Pixels are stored blue, green, red, and 16-bit words low byte first, whatever the host's byte
// order. yuy2_out takes an extra destination stride, so it does not fit Converter and has its own
// test.
const Format kFormats[] = {
    {"32", yuv2rgb_32, 4, [](std::array<int, 3> c) { return std::vector<uint8_t>{uint8_t(c[2]), uint8_t(c[1]), uint8_t(c[0]), 0}; }},
    {"24", yuv2rgb_24, 3, [](std::array<int, 3> c) { return std::vector<uint8_t>{uint8_t(c[2]), uint8_t(c[1]), uint8_t(c[0])}; }},
    {"555", yuv2rgb_555, 2,
     [](std::array<int, 3> c) {
         const int word = (c[0] >> 3) << 10 | (c[1] >> 3) << 5 | (c[2] >> 3);
         return std::vector<uint8_t>{uint8_t(word), uint8_t(word >> 8)};
     }},
    {"565", yuv2rgb_565, 2,
     [](std::array<int, 3> c) {
         const int word = (c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3);
         return std::vector<uint8_t>{uint8_t(word), uint8_t(word >> 8)};
     }},
};

struct Size {
    int width;
    int height;
    int padding;
};
const Size kSizes[] = {{8, 2, 0}, {16, 6, 3}, {720, 4, 0}, {1, 1, 0}, {3, 5, 1}, {13, 7, 2}, {17, 2, 0}, {33, 9, 5}};

TEST(UtColorConv, RgbMatchesTheReferenceOnOddSizesBothWaysUp)
{
    uint32_t seed = 1;
    for (const Format& format : kFormats)
        for (const Size& size : kSizes)
            for (bool flip : {false, true}) {
                SCOPED_TRACE(testing::Message() << format.name << " " << size.width << "x" << size.height
                                                << (flip ? " flipped" : ""));
                const Picture picture(size.width, size.height, size.padding, seed++);
                // The RGB converters get no destination stride: rows must follow each other
                // without alignment, 39 bytes for 13 pixels of 24 bits.
                const size_t rowBytes = size_t(size.width) * format.bytes;
                // One guard byte behind the picture: nothing is written past it.
                std::vector<uint8_t> out(rowBytes * size.height + 1, 0xEE);
                format.convert(picture.y.data(), picture.yStride, picture.cb.data(), picture.cr.data(),
                               picture.chromaStride, out.data(), size.width, flip ? -size.height : size.height);
                for (int row = 0; row < size.height; ++row)
                    for (int x = 0; x < size.width; ++x) {
                        const auto yuv = picture.Yuv(x, row, flip);
                        const std::vector<uint8_t> want = format.pack(ReferenceRgb(yuv[0], yuv[1], yuv[2]));
                        const uint8_t* got = &out[row * rowBytes + size_t(x) * format.bytes];
                        for (int b = 0; b < format.bytes; ++b) ASSERT_EQ(got[b], want[b]) << "pixel " << x << "," << row;
                    }
                EXPECT_EQ(out.back(), 0xEE);
            }
}

TEST(UtColorConv, Yuy2CopiesSamplesInPairsBothWaysUp)
{
    for (const Size& size : kSizes)
        for (bool flip : {false, true}) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << (flip ? " flipped" : ""));
            const Picture picture(size.width, size.height, size.padding, 99);
            const int stride = size.width + 6;  // destination stride in pixels
            std::vector<uint8_t> out(size_t(stride) * 2 * size.height, 0xEE);
            yuy2_out(picture.y.data(), picture.yStride, picture.cb.data(), picture.cr.data(), picture.chromaStride,
                     out.data(), size.width, flip ? -size.height : size.height, stride);
            for (int row = 0; row < size.height; ++row)
                for (int x = 0; x < stride; ++x) {
                    const uint8_t* got = &out[(size_t(row) * stride + x) * 2];
                    // Only whole pairs of columns and rows are converted: 13 x 7 fills 12 x 6, and
                    // 1 x 1 fills nothing. Everything else, the six spare pixels of a row
                    // included, must keep its 0xEE.
                    const bool written = row < (size.height & ~1) && x < (size.width & ~1);
                    if (!written) {
                        ASSERT_EQ(got[0], 0xEE) << x << "," << row;
                        ASSERT_EQ(got[1], 0xEE) << x << "," << row;
                        continue;
                    }
                    const auto yuv = picture.Yuv(x, row, flip);
                    // The pair's chroma comes from the row pair's first source row.
                    const auto pairChroma = picture.Yuv(x & ~1, row & ~1, flip);
                    ASSERT_EQ(got[0], yuv[0]) << x << "," << row;
                    // Even pixels carry Cb, odd ones Cr. The row pair matters for flipped odd
                    // heights: at height 7, output rows 0 and 1 come from source rows 6 and 5 with
                    // chroma rows 3 and 2, yet both must show chroma row 3.
                    ASSERT_EQ(got[1], x % 2 == 0 ? pairChroma[1] : pairChroma[2])
                        << x << "," << row;
                }
        }
}

TEST(UtColorConv, KnownColours)
{
    struct Case {
        uint8_t y, cb, cr;
        std::array<int, 3> rgb;
        uint16_t rgb555, rgb565;
    } const cases[] = {
        {16, 128, 128, {0, 0, 0}, 0x0000, 0x0000},
        {0, 128, 128, {0, 0, 0}, 0x0000, 0x0000},
        {235, 128, 128, {255, 255, 255}, 0x7FFF, 0xFFFF},
        {81, 90, 240, {254, 0, 0}, 0x7C00, 0xF800},
    };
    for (const Case& c : cases) {
        const uint8_t y[16] = {c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y};
        const uint8_t cb[4] = {c.cb, c.cb, c.cb, c.cb};
        const uint8_t cr[4] = {c.cr, c.cr, c.cr, c.cr};
        uint8_t bgr0[8 * 2 * 4];
        yuv2rgb_32(y, 8, cb, cr, 4, bgr0, 8, 2);
        EXPECT_EQ(bgr0[2], c.rgb[0]);
        EXPECT_EQ(bgr0[1], c.rgb[1]);
        EXPECT_EQ(bgr0[0], c.rgb[2]);
        for (int pixel = 0; pixel < 16; ++pixel) EXPECT_EQ(bgr0[pixel * 4 + 3], 0);
        uint8_t words[8 * 2 * 2];
        yuv2rgb_555(y, 8, cb, cr, 4, words, 8, 2);
        EXPECT_EQ(words[0] | words[1] << 8, c.rgb555);
        yuv2rgb_565(y, 8, cb, cr, 4, words, 8, 2);
        EXPECT_EQ(words[0] | words[1] << 8, c.rgb565);
    }
}

TEST(UtColorConv, HeightMinusTwoSwapsTheRows)
{
    const uint8_t y[16] = {16, 16, 16, 16, 16, 16, 16, 16, 235, 235, 235, 235, 235, 235, 235, 235};
    const uint8_t chroma[4] = {128, 128, 128, 128};
    uint8_t out[8 * 2 * 3];
    // Chroma of 128 adds nothing, so one array can serve as both planes and the output shows luma
    // alone.
    yuv2rgb_24(y, 8, chroma, chroma, 4, out, 8, -2);
    EXPECT_EQ(out[0], 255);       // first row: the white source row
    EXPECT_EQ(out[8 * 3], 0);     // second row: the black one
}

}  // namespace
