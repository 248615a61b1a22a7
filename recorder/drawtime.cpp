/*
 * Turns a date-time text and a speed into one line of text and paints it into a luma image, one
 * byte per pixel. build_stamp_text chooses the wording, DrawTime8 walks the font rows and
 * GetFontIndex links a character to its glyph in the table. The table order and the index mapping
 * have to stay in step, since nothing checks one against the other.
 */
#include "drawtime.h"

#include <cstdio>
#include <cstring>

// Glyphs in index order, each 8 rows of 5 pixels.
const uint8_t g_arGulimche8[kGlyphCount * kGlyphHeight * kGlyphWidth] = {
    // '0'
    0, 1, 1, 1, 0,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    0, 1, 1, 1, 0,
    // '1'
    0, 0, 1, 0, 0,
    1, 1, 1, 0, 0,
    0, 0, 1, 0, 0,
    0, 0, 1, 0, 0,
    0, 0, 1, 0, 0,
    0, 0, 1, 0, 0,
    0, 0, 1, 0, 0,
    0, 0, 1, 0, 0,
    // '2'
    0, 1, 1, 1, 0,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    0, 0, 0, 1, 0,
    0, 0, 1, 0, 0,
    0, 1, 0, 0, 0,
    1, 0, 0, 0, 0,
    1, 1, 1, 1, 1,
    // '3'
    0, 1, 1, 1, 0,
    1, 0, 0, 0, 1,
    0, 0, 0, 0, 1,
    0, 0, 1, 1, 0,
    0, 0, 0, 0, 1,
    0, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    0, 1, 1, 1, 0,
    // '4'
    0, 0, 1, 1, 0,
    0, 0, 1, 1, 0,
    0, 1, 0, 1, 0,
    0, 1, 0, 1, 0,
    1, 0, 0, 1, 0,
    1, 1, 1, 1, 1,
    0, 0, 0, 1, 0,
    0, 0, 0, 1, 0,
    // '5'
    1, 1, 1, 1, 1,
    1, 0, 0, 0, 0,
    1, 0, 0, 0, 0,
    1, 1, 1, 1, 0,
    0, 0, 0, 0, 1,
    0, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    0, 1, 1, 1, 0,
    // '6'
    0, 1, 1, 1, 0,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 0,
    1, 1, 1, 1, 0,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    0, 1, 1, 1, 0,
    // '7'
    1, 1, 1, 1, 1,
    0, 0, 0, 0, 1,
    0, 0, 0, 1, 0,
    0, 0, 0, 1, 0,
    0, 0, 0, 1, 0,
    0, 0, 1, 0, 0,
    0, 0, 1, 0, 0,
    0, 0, 1, 0, 0,
    // '8'
    0, 1, 1, 1, 0,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    0, 1, 1, 1, 0,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    0, 1, 1, 1, 0,
    // '9'
    0, 1, 1, 1, 0,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    0, 1, 1, 1, 1,
    0, 0, 0, 0, 1,
    1, 1, 0, 0, 1,
    0, 1, 1, 1, 0,
    // ':'
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 1, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 1, 0, 0,
    0, 0, 0, 0, 0,
    // '/'
    0, 0, 0, 0, 1,
    0, 0, 0, 1, 0,
    0, 0, 0, 1, 0,
    0, 0, 1, 0, 0,
    0, 0, 1, 0, 0,
    0, 1, 0, 0, 0,
    0, 1, 0, 0, 0,
    1, 0, 0, 0, 0,
    // '-'
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    1, 1, 1, 1, 1,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    // space
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    // 'k'
    1, 0, 0, 0, 0,
    1, 0, 0, 0, 0,
    1, 0, 0, 1, 0,
    1, 0, 1, 0, 0,
    1, 1, 0, 0, 0,
    1, 0, 1, 0, 0,
    1, 0, 0, 1, 0,
    1, 0, 0, 0, 1,
    // 'm'
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0,
    0, 1, 0, 1, 0,
    1, 0, 1, 0, 1,
    1, 0, 1, 0, 1,
    1, 0, 1, 0, 1,
    1, 0, 1, 0, 1,
    // 'h'
    1, 0, 0, 0, 0,
    1, 0, 0, 0, 0,
    1, 0, 0, 0, 0,
    1, 1, 1, 1, 0,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    // 'M'
    1, 0, 0, 0, 1,
    1, 1, 0, 1, 1,
    1, 0, 1, 0, 1,
    1, 0, 1, 0, 0,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    // 'P'
    1, 1, 1, 1, 0,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 1, 1, 1, 0,
    1, 0, 0, 0, 0,
    1, 0, 0, 0, 0,
    1, 0, 0, 0, 0,
    // 'H'
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 1, 1, 1, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
    1, 0, 0, 0, 1,
};

// Digits map to 0..9 and the others follow in the order of kOthers, so ':' is 10, 'k' is 14 and
// 'H' is 19. A new glyph goes at the same place in the table and in this string.
int GetFontIndex(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    static const char kOthers[] = ":/- kmhMPH";
    // strchr also finds the closing zero of the string, which would give index 20, one past the
    // last glyph, so a zero character is refused first.
    const char* found = ch ? std::strchr(kOthers, ch) : nullptr;
    return found ? 10 + int(found - kOthers) : -1;
}

void DrawTime8(const char* pTime, uint8_t* pY, int nImgWidth, int nImgHeight, int nLeft, int nTop) {
    if (!pY || !pTime || nLeft < 0 || nTop < 0) return;
    size_t length = std::strlen(pTime);
    if (length == 0 || length > size_t(kMaxStampChars)) return;
    for (int r = 0; r < kGlyphHeight; ++r) {
        int y = nTop + r;
        // Rows below the image are cut off; a stamp partly outside is still drawn as far as it
        // fits.
        if (y >= nImgHeight) break;
        uint8_t* row = pY + size_t(y) * nImgWidth;
        for (size_t j = 0; j < length; ++j) {
            int glyph = GetFontIndex(pTime[j]);
            // A character without a glyph, such as the comma of the stamp text, still takes up its
            // 5-pixel cell and shows as a gap.
            if (glyph < 0) continue;
            // Glyphs lie one after another, row by row: row 2 of 'k' starts at (14 * 8 + 2) * 5 =
            // 570.
            const uint8_t* pixels = &g_arGulimche8[(glyph * kGlyphHeight + r) * kGlyphWidth];
            for (int k = 0; k < kGlyphWidth; ++k) {
                int x = nLeft + kGlyphWidth * int(j) + k;
                // Without this stop a stamp reaching past the right edge would go on at the left
                // of the next image row.
                if (x >= nImgWidth) break;
                if (pixels[k] == 1) row[x] = 255;
                if (pixels[k] == 2) row[x] = 0;
            }
        }
    }
}

// The date-time part appears when `no_overlay_text` is 0, and the speed part unless the speed is
// below -1. Speed 57 with `speed_type` 0 gives "057 km/h", and -1 gives "---" in place of the
// number. With both parts off the text is empty and the length 0.
int build_stamp_text(char* out, size_t out_size, const char* date_time, int overlay_speed,
                     int no_overlay_text, int speed_type) {
    const char* unit = speed_type == 0 ? "km/h" : "MPH";
    int n = 0;
    if (no_overlay_text == 0) {
        if (overlay_speed >= 0) {
            n = std::snprintf(out, out_size, "%s, %03d %s", date_time, overlay_speed, unit);
        } else if (overlay_speed == -1) {
            n = std::snprintf(out, out_size, "%s, --- %s", date_time, unit);
        } else {
            n = std::snprintf(out, out_size, "%s", date_time);
        }
    } else if (overlay_speed == -1) {
        n = std::snprintf(out, out_size, "--- %s", unit);
    } else if (overlay_speed >= 0) {
        n = std::snprintf(out, out_size, "%03d %s", overlay_speed, unit);
    } else if (out_size > 0) {
        out[0] = '\0';
    }
    // snprintf counts the whole text even when `out_size` cuts it; a formatting error counts as
    // nothing to draw.
    return n < 0 ? 0 : n;
}
