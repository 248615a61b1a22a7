#pragma once

#include <cstdint>

// Converters from a planar 4:2:0 picture (Y, Cb, Cr planes; chroma at half
// width and height) to the pixel formats of the viewer's drawing surfaces.
// RGB outputs are packed rows of width x bytes-per-pixel, top to bottom.
// A negative height reads |height| rows from the bottom of the source up, so
// the output is the picture flipped. Any positive width is accepted.
//
// RGB follows BT.601 studio range in 16-bit fixed point:
//   Yc = (8 * max(Y - 16, 0) * 9576) >> 16
//   R = Yc + ((8 (Cr - 128) * 13123) >> 16)
//   G = Yc + ((8 (Cb - 128) * -3218) >> 16) + ((8 (Cr - 128) * -6686) >> 16)
//   B = Yc + ((8 (Cb - 128) * 16591) >> 16)
// with every shift rounding towards minus infinity and each result clamped
// to 0..255.

// 4 bytes per pixel: blue, green, red, 0.
void yuv2rgb_32(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int chromaStride,
                uint8_t* destination, int width, int height);
// 3 bytes per pixel: blue, green, red.
void yuv2rgb_24(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int chromaStride,
                uint8_t* destination, int width, int height);
// One little-endian 16-bit word per pixel: 0RRRRRGGGGGBBBBB.
void yuv2rgb_555(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int chromaStride,
                 uint8_t* destination, int width, int height);
// One little-endian 16-bit word per pixel: RRRRRGGGGGGBBBBB.
void yuv2rgb_565(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int chromaStride,
                 uint8_t* destination, int width, int height);
// Packed Y0 Cb Y1 Cr per pixel pair, values unchanged; rows and columns are
// used in pairs (a last odd row or column is not written). The destination
// stride counts pixels.
void yuy2_out(const uint8_t* y, int yStride, const uint8_t* cb, const uint8_t* cr, int chromaStride,
              uint8_t* destination, int width, int height, int destinationStridePixels);
