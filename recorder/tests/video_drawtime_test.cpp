/*
 * Checks the date, time and speed stamp at three levels: the glyph index of a character, the text
 * built from a date and a speed, and the pixels drawn into a brightness plane. The drawing tests
 * fill a plane with one known value and treat each byte that differs as drawn, then read the text
 * back with read_stamp().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drawtime.h"
#include "video_test_support.h"

TEST(VideoDrawTime, FontIndexCoversTheTwentyGlyphs) {
    // The position in this string is the expected index: '0' is 0, ':' is 10, the space is 13 and
    // 'H' is 19.
    const std::string chars = "0123456789:/- kmhMPH";
    for (size_t i = 0; i < chars.size(); ++i) EXPECT_EQ(GetFontIndex(chars[i]), int(i)) << chars[i];
    for (char ch : {',', 'K', 'p', '\0', '.'}) EXPECT_EQ(GetFontIndex(ch), -1) << int(ch);
}

TEST(VideoDrawTime, TextTable) {
    const char* d = "2026-12-17 02:30:05";
    // A no_text other than 0 drops the date. Speed -2 drops the speed and -1 shows dashes; others
    // are padded to three digits, so 7 gives "007". Type 0 means km/h, while 1 and 2 give MPH.
    struct Case { int no_text, speed, type; const char* text; };
    const Case cases[] = {
        {0, -2, 0, "2026-12-17 02:30:05"},
        {0, -1, 0, "2026-12-17 02:30:05, --- km/h"},
        {0, -1, 1, "2026-12-17 02:30:05, --- MPH"},
        {0, 18, 0, "2026-12-17 02:30:05, 018 km/h"},
        {0, 7, 2, "2026-12-17 02:30:05, 007 MPH"},
        {1, -1, 0, "--- km/h"},
        {1, -1, 1, "--- MPH"},
        {1, -2, 0, ""},
        {1, 123, 0, "123 km/h"},
        {3, 5, 1, "005 MPH"},
    };
    for (const Case& c : cases) {
        char out[64];
        int n = build_stamp_text(out, sizeof out, d, c.speed, c.no_text, c.type);
        EXPECT_EQ(std::string(out, size_t(n)), c.text);
    }
}

// A plane with the text drawn at (10, H-20) reads back; texts longer than 30
// characters and empty texts leave it untouched.
TEST(VideoDrawTime, DrawsCellsOfFivePixelsAndOnlyInsideThePlane) {
    struct Case { int width, height; std::string text; bool drawn; };
    const Case cases[] = {
        {320, 240, "2026-12-17 02:30:05, 018 km/h", true},  // 29 characters
        {640, 480, "2026-12-17 02:30:05", true},
        {320, 240, "2026-12-17 02:30:05, 018 km/h1", true},  // 30
        {320, 240, "2026-12-17 02:30:05, 0180 km/h1", false},  // 31
        {320, 240, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DecodedFrame plane{c.width, c.height, false, std::vector<uint8_t>(size_t(c.width) * c.height, 40)};
        DrawTime8(c.text.c_str(), plane.y.data(), c.width, c.height, 10, c.height - 20);
        size_t changed = 0;
        int min_x = c.width, max_x = -1, min_y = c.height, max_y = -1;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                if (plane.y[size_t(y) * c.width + x] == 40) continue;
                ++changed;
                min_x = std::min(min_x, x), max_x = std::max(max_x, x);
                min_y = std::min(min_y, y), max_y = std::max(max_y, y);
            }
        }
        if (!c.drawn) {
            EXPECT_EQ(changed, 0u);
            continue;
        }
        std::string expected = c.text;
        // The comma has no glyph (index -1) and leaves an empty cell, which reads back as a space.
        for (char& ch : expected) ch = ch == ',' ? ' ' : ch;
        EXPECT_EQ(read_stamp(plane, 10, c.height - 20, int(c.text.size())), expected);
        EXPECT_GE(min_y, c.height - 20);
        // Glyphs are 8 rows high, from H-20 to H-13. At 5 pixels a character, 29 characters
        // starting at x = 10 must end before x = 155.
        EXPECT_LE(max_y, c.height - 13);
        EXPECT_GE(min_x, 10);
        EXPECT_LT(max_x, 10 + 5 * int(c.text.size()));
    }
}

TEST(VideoDrawTime, ClipsAtThePlaneEdges) {
    // Ten characters from x = 10 would reach x = 59 and rows 8 to 15, but the plane ends at column
    // 47 and row 11. The 16 extra bytes show any write past its end.
    std::vector<uint8_t> plane(size_t(48) * 12 + 16, 0);  // guard bytes after the plane
    DrawTime8("8888888888", plane.data(), 48, 12, 10, 8);
    for (size_t i = 48 * 12; i < plane.size(); ++i) EXPECT_EQ(plane[i], 0) << i;
    EXPECT_EQ(plane[8 * 48 + 11], 255);  // top row of the first '8'
    EXPECT_EQ(plane[8 * 48 + 47], 255);  // last column, still inside
}
