#pragma once

#include <cstddef>
#include <cstdint>

// Date, time and speed stamp burnt into the luma plane with a 5x8 font.

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 8;
inline constexpr int kGlyphCount = 20;
inline constexpr int kMaxStampChars = 30;

// 20 glyphs of 8 rows of 5 pixels: 1 = luma 255, 2 = luma 0, 0 = untouched.
extern const uint8_t g_arGulimche8[kGlyphCount * kGlyphHeight * kGlyphWidth];

// Glyph index 0..19 of a character, or -1 when the font has none.
int GetFontIndex(char ch);

// Draws pTime with its top-left corner at (nLeft, nTop); nothing when the
// text is empty or longer than 30 characters.
void DrawTime8(const char* pTime, uint8_t* pY, int nImgWidth, int nImgHeight, int nLeft, int nTop);

// Builds the stamp text from the date-time text, the speed (-2 no GPS speed,
// -1 no valid fix, else the speed) and the configuration switches. Returns
// the text length (0: nothing to draw).
int build_stamp_text(char* out, size_t out_size, const char* date_time, int overlay_speed,
                     int no_overlay_text, int speed_type);
