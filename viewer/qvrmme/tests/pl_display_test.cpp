// Display output and lens rectification: ramps map where the distortion
// formula says, the display hands out the node's own picture or its
// rectified copy, and displays on several threads keep to their own
// pictures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "PL_Display.h"
#include "UT_BUFFER.h"

namespace {

using Picture = std::vector<uint8_t>;

// Where output sample (x, y) of a plane reads its source, by the formula.
double source_position(int x, int y, int cx, int cy, double k, bool horizontal)
{
    // The shift is measured from the optical centre (cx, cy) and grows with the squared distance
    // from it; at the centre dx and dy are 0, so the sample reads itself.
    const int dx = x - cx;
    const int dy = y - cy;
    // For the 128 x 96 picture below, with centre (63, 47) and k = -2e-5, the corner (127, 95) has
    // dx = 64 and dy = 48, so scale = 1 - 2e-5 * 6400 = 0.872 and the source column is 63 + 64 *
    // 0.872 = 118.8.
    const double scale = 1 + k * (dx * dx + dy * dy);
    return horizontal ? cx + dx * scale : cy + dy * scale;
}

// A plane whose samples are 2 x their column (or row): after rectification
// each output sample reads about 2 x its source position.
void fill_ramp(uint8_t* plane, int width, int height, bool horizontal)
{
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The doubled coordinate must fit a byte, so a ramp works only up to 128 columns or
            // rows: 2 * 127 = 254. A wider plane would wrap and break the comparison with the
            // formula.
            plane[y * width + x] = static_cast<uint8_t>(2 * (horizontal ? x : y));
        }
    }
}

TEST(PlDisplayRectify, RampsLandWhereTheFormulaSays)
{
    const int width = 128;
    const int height = 96;
    const double k = -2e-5;  // strong enough to move the corners by 13 %
    PL_RECTIFY_TABLES tables{};
    ASSERT_EQ(InitRectify(&tables, width, height, k), 0);

    const int cx = width / 2 - 1;
    const int cy = height / 2 - 1;
    // The centre doesn't move, so its map entry is its own index, 47 * 128 + 63 = 6079, with no
    // fraction in either direction.
    EXPECT_EQ(tables.LumaIntMapTableXY[cy * width + cx], static_cast<uint32_t>(cy * width + cx));
    EXPECT_EQ(tables.LumaFractMapTableX[cy * width + cx], 0);
    EXPECT_EQ(tables.LumaFractMapTableY[cy * width + cx], 0);

    const int chromaWidth = width / 2;
    const int chromaHeight = height / 2;
    const int lumaBytes = width * height;
    const int chromaBytes = lumaBytes / 4;
    for (bool horizontal : {true, false}) {
        SCOPED_TRACE(horizontal ? "columns" : "rows");
        // One luma plane followed by two chroma planes of half the width and half the height:
        // lumaBytes plus two times lumaBytes / 4.
        Picture src(lumaBytes * 3 / 2);
        Picture dst(src.size());
        fill_ramp(src.data(), width, height, horizontal);
        fill_ramp(src.data() + lumaBytes, chromaWidth, chromaHeight, horizontal);
        fill_ramp(src.data() + lumaBytes + chromaBytes, chromaWidth, chromaHeight, horizontal);
        ASSERT_EQ(RectifyOneFrame(&tables, src.data(), dst.data(), width, height), 0);
        double worst = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const double expected = 2 * source_position(x, y, cx, cy, k, horizontal);
                // The largest error is gathered over luma and both chroma planes, then checked
                // once per ramp direction.
                worst = std::max(worst, std::fabs(dst[y * width + x] - expected));
            }
        }
        for (int plane = 0; plane < 2; ++plane) {
            const uint8_t* out = dst.data() + lumaBytes + plane * chromaBytes;
            for (int y = 0; y < chromaHeight; ++y) {
                for (int x = 0; x < chromaWidth; ++x) {
                    // Chroma distances are half the luma ones, so their squares are a quarter, and
                    // 4 * k restores the same scale: offset (32, 24) gives 1600 * 8e-5 = 0.128, as
                    // luma offset (64, 48) does with k.
                    const double expected =
                        2 * source_position(x, y, chromaWidth / 2 - 1, chromaHeight / 2 - 1,
                                            4 * k, horizontal);
                    worst = std::max(worst, std::fabs(out[y * chromaWidth + x] - expected));
                }
            }
        }
        // Fixed-point weights sum to a little under one: at most one step
        // below, plus the truncation of the result.
        EXPECT_LT(worst, 2.0);
    }
    FreeRectify(&tables);
}

TEST(PlDisplayRectify, FlatGreyStaysGreyAtFullHd)
{
    std::shared_ptr<const PL_RECTIFY_TABLES> tables = PL_GetRectifyTables(1920, 1080);
    ASSERT_NE(tables, nullptr);
    EXPECT_EQ(PL_GetRectifyTables(1920, 1080), tables);  // shared while held
    Picture src(PL_DISPLAY_BUFFER_BYTES, 128);
    // Starting from 0 makes a sample that rectification leaves unwritten fail the grey check
    // below.
    Picture dst(PL_DISPLAY_BUFFER_BYTES, 0);
    ASSERT_EQ(RectifyOneFrame(tables.get(), src.data(), dst.data(), 1920, 1080), 0);
    for (uint8_t v : dst) {
        // Weights that sum to slightly less than one turn 128 into 127 once the result is
        // truncated.
        ASSERT_TRUE(v == 127 || v == 128) << int(v);
    }
    // Tables of another size are never used.
    EXPECT_EQ(RectifyOneFrame(tables.get(), src.data(), dst.data(), 1280, 720), -1);
    EXPECT_EQ(PL_GetRectifyTables(1922, 1080), nullptr);
    EXPECT_EQ(PL_GetRectifyTables(1920, 1088), nullptr);  // larger than the buffer
}

// What the display callback received.
struct Shown {
    int width;
    int height;
    // Kept only to compare addresses. The sample itself is copied into firstByte during the
    // callback, because a later picture may overwrite the same buffer.
    const void* picture;
    void* user;
    int flags;
    uint64_t time;
    uint8_t firstByte;
};

struct Screen {
    std::vector<Shown> shown;
    static void Callback(uint32_t reserved, int width, int height, void* picture, void* user,
                         int flags, uint64_t time)
    {
        EXPECT_EQ(reserved, 0u);
        auto* self = static_cast<Screen*>(user);
        self->shown.push_back(
            {width, height, picture, user, flags, time, *static_cast<uint8_t*>(picture)});
    }
};

// The node borrows the picture's storage, so the picture must outlive the node and must not be
// resized while it is in use.
UT_BUFFER_NODE node_for(Picture& picture, uint32_t flags, uint64_t time)
{
    UT_BUFFER_NODE node{};
    node.pData = picture.data();
    node.size = static_cast<uint32_t>(picture.size());
    node.flags = flags;
    node.timestamp = time;
    return node;
}

TEST(PlDisplayOutput, PictureFlagsTimeAndRectifySwitch)
{
    Screen screen;
    PL_DISPLAY_PARAM param{};
    param.pfnDisplay = Screen::Callback;
    param.pUser = &screen;
    // Only the left and top corner is given; opening fills in the rest of the caller's record from
    // the picture size: 10 + 640 = 650 and 20 + 480 = 500.
    param.rcDest = {10, 20, 0, 0};
    PL_DISPLAY* display = nullptr;
    ASSERT_EQ(PL_DisplayOpen(&display, &param, 7, 1, 640, 480), 1);
    EXPECT_EQ(param.rcDest.right, 650);
    EXPECT_EQ(param.rcDest.bottom, 500);

    Picture picture(640 * 480 * 3 / 2, 200);
    Picture small(picture.size() - 1, 200);
    // Large enough for 642 x 480, so the width alone decides that this picture is not rectified.
    Picture odd(642 * 480 * 3 / 2, 200);
    struct Step {
        uint32_t rectify;
        Picture* picture;
        uint16_t width;
        uint32_t flags;
        bool ownBuffer;  // the display's rectified copy, else the node's payload
        int shownFlags;
    };
    // The steps share one display and their order matters, since each starts from the state the
    // previous one left. Of the node's flags only bit 1 reaches the callback: 0x1F and 0x02 give
    // 2, while 0x1D gives 0.
    const Step steps[] = {
        {0, &picture, 640, 0x1F, false, 2},
        {1, &picture, 640, 0x1D, true, 0},
        {0, &picture, 640, 0x02, false, 2},  // switched back: only this picture changes
        {1, &small, 640, 0, false, 0},      // payload shorter than the picture
        {1, &odd, 642, 0, false, 0},        // width not a multiple of 4
        {1, &picture, 640, 0, true, 0},     // back to the first size after a change
    };
    uint64_t time = 1000;
    for (const Step& step : steps) {
        PL_DisplayConfig(display, step.width, 480);
        // Changed after opening and still obeyed, so the display reads the caller's record for
        // each picture; param must stay alive until the display is closed.
        param.rectify = step.rectify;
        UT_BUFFER_NODE node = node_for(*step.picture, step.flags, ++time);
        PL_DisplayOut(display, &node);
        // Stops the test before back() is called on an empty vector, which would be undefined.
        ASSERT_FALSE(screen.shown.empty());
        const Shown& shown = screen.shown.back();
        EXPECT_EQ(shown.picture, step.ownBuffer ? static_cast<void*>(display->rectified)
                                                : static_cast<void*>(step.picture->data()));
        EXPECT_EQ(shown.width, step.width);
        EXPECT_EQ(shown.height, 480);
        EXPECT_EQ(shown.user, &screen);
        EXPECT_EQ(shown.flags, step.shownFlags);
        EXPECT_EQ(shown.time, time);
        // The rectified copy of a flat 200 comes out as 199 through truncation, so the value
        // confirms which picture was shown independently of the pointer.
        EXPECT_EQ(shown.firstByte, step.ownBuffer ? 199 : 200);
    }
    // The loop looks only at the latest entry; the total proves that each call showed exactly one
    // picture.
    EXPECT_EQ(screen.shown.size(), std::size(steps));
    // The 642-wide step must not leave its size behind: the tables in use at the end are again
    // those for 640.
    EXPECT_EQ(display->tables->width, 640u);

    // Without a callback nothing is shown; null records are ignored.
    param.pfnDisplay = nullptr;
    UT_BUFFER_NODE node = node_for(picture, 0, 1);
    PL_DisplayOut(display, &node);
    PL_DisplayOut(nullptr, &node);
    PL_DisplayOut(display, nullptr);
    EXPECT_EQ(screen.shown.size(), std::size(steps));

    EXPECT_EQ(PL_DisplayClose(display), 1);
    EXPECT_EQ(PL_DisplayClose(nullptr), 0);
    EXPECT_EQ(PL_DisplayOpen(&display, nullptr, 1, 1, 640, 480), 0);
    EXPECT_EQ(PL_DisplayOpen(nullptr, &param, 1, 1, 640, 480), 0);
    EXPECT_EQ(PL_DisplayConfig(nullptr, 640, 480), 0);
}

// A picture with some structure, so that remapping moves its samples.
Picture pattern(uint32_t width, uint32_t height)
{
    Picture picture(width * height * 3 / 2);
    for (size_t i = 0; i < picture.size(); ++i) {
        // Neighbouring samples differ by 7 and each further run of width samples adds 13, modulo
        // 256. With width 640, sample 641 is (4487 + 13) & 0xFF = 148.
        picture[i] = static_cast<uint8_t>((i * 7 + i / width * 13) & 0xFF);
    }
    return picture;
}

// Each display gets its own Checker through pUser, so the counters need no lock; they are read
// only after the threads have been joined.
struct Checker {
    const Picture* expected;
    size_t frames = 0;
    size_t mismatches = 0;
    static void Callback(uint32_t, int, int, void* picture, void* user, int, uint64_t)
    {
        auto* self = static_cast<Checker*>(user);
        ++self->frames;
        if (std::memcmp(picture, self->expected->data(), self->expected->size()) != 0) {
            ++self->mismatches;
        }
    }
};

TEST(PlDisplayOutput, DisplaysOnSeveralThreadsKeepToTheirOwnPictures)
{
    struct Size {
        uint16_t width;
        uint16_t height;
    };
    // Two displays use the same size at once while the others differ, covering both equal and
    // distinct tables in parallel.
    const Size sizes[] = {{640, 480}, {720, 480}, {640, 480}, {352, 288}};
    std::vector<Picture> sources;
    std::vector<Picture> expected;
    for (const Size& size : sizes) {
        sources.push_back(pattern(size.width, size.height));
        PL_RECTIFY_TABLES tables{};
        // The reference pictures are made on one thread, before any display exists, with tables
        // built directly from PL_RECTIFY_K. The displays must match them byte for byte, so they
        // have to use the same coefficient.
        ASSERT_EQ(InitRectify(&tables, size.width, size.height, PL_RECTIFY_K), 0);
        Picture out(sources.back().size());
        RectifyOneFrame(&tables, sources.back().data(), out.data(), size.width, size.height);
        FreeRectify(&tables);
        expected.push_back(out);
    }
    // Sized in full before the first thread starts, because the threads hold pointers to its
    // elements and growth would move them.
    std::vector<Checker> checkers(std::size(sizes));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        checkers[i].expected = &expected[i];
        // The index is captured by value since the loop goes on changing it; everything else is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            PL_DISPLAY_PARAM param{};
            param.pfnDisplay = Checker::Callback;
            param.pUser = &checkers[i];
            param.rectify = 1;
            PL_DISPLAY* display = nullptr;
            // A failed assertion here leaves only this lambda, not the test; the frame count then
            // stays at 0 and is caught by the final check.
            ASSERT_EQ(PL_DisplayOpen(&display, &param, 1, 1, sizes[i].width, sizes[i].height), 1);
            for (int frame = 0; frame < 10; ++frame) {
                UT_BUFFER_NODE node = node_for(sources[i], 0, frame);
                PL_DisplayOut(display, &node);
            }
            PL_DisplayClose(display);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const Checker& checker : checkers) {
        // Without this count a display that showed nothing would pass, having no mismatches
        // either.
        EXPECT_EQ(checker.frames, 10u);
        EXPECT_EQ(checker.mismatches, 0u);
    }
}

}  // namespace
