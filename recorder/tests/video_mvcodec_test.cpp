/*
 * Drives the H.264 encoder interface through its full life: init, encoder init, configure, encode,
 * then the two exits in reverse order. The tests check the stream header, the spacing of IDR
 * frames, and that calls made out of order are refused. A single config object carries settings
 * and frame pointers in and the encoded bytes out, and a strict decoder confirms that the stream
 * is valid.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mvcodec.h"
#include "video_test_support.h"

namespace {

// Owns one encoder from open() to the end of the scope, so that a failed assert still releases it
// and the next session can call mvcodec_init() again.
struct EncoderSession {
    encode_config* config = nullptr;

    bool open(int width, int height, int fps, int bit_rate) {
        if (mvcodec_init() < 0 || mvcodec_encode_init(width, height) < 0) return false;
        config = mvcodec_get_encode_config();
        if (!config) return false;
        // Mode 2 selects H.264; configure fails while the mode is unset.
        config->encode_mode = 2;
        config->frame_rate = fps;
        // A group as long as the frame rate puts one IDR frame in each second of video.
        config->gop_size = fps;
        config->bit_rate = bit_rate;
        config->frame_index = 0;
        return mvcodec_encode_configure() == 0;
    }
    ~EncoderSession() {
        // The encoder is closed before the library; config is null when open() failed before
        // getting it.
        if (config) mvcodec_encode_exit(config);
        mvcodec_exit();
    }
};

void set_frame(encode_config* config, std::vector<uint8_t>& frame, int width, int height) {
    uint8_t* base = frame.data();
    // I420 layout: full-size Y, then U and V at a quarter each. For 640x480 they start at 0,
    // 307200 and 384000. The pointers refer into the vector, which must live until the encode call
    // returns.
    config->yuv_frame.va = {base, base + width * height, base + width * height * 5 / 4};
}

}  // namespace

TEST(VideoMvcodec, HeaderHoldsSpsThenPpsBehindFourByteStartCodes) {
    EncoderSession session;
    ASSERT_TRUE(session.open(640, 480, 30, 2048));
    const uint8_t* header = session.config->encode_header;
    int size = session.config->encode_header_size;
    ASSERT_GT(size, 12);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    int pps_at = -1;
    // Starts at 4 to pass over the SPS start code at 0. The low five bits of the byte after a
    // start code give the unit type: 7 for SPS, 8 for PPS.
    for (int i = 4; i + 4 < size; ++i) {
        if (header[i] == 0 && header[i + 1] == 0 && header[i + 2] == 0 && header[i + 3] == 1) pps_at = i;
    }
    ASSERT_GT(pps_at, 4);
    EXPECT_EQ(header[pps_at + 4] & 0x1F, 8);
    // The SPS length without its start code; the next line does the same for the PPS.
    EXPECT_LE(pps_at - 4, 32);
    EXPECT_LE(size - pps_at - 4, 32);
}

// IDR exactly every GOP, one frame out per frame in, every frame starting
// with a 4-byte start code and a slice, and the stream decodes strictly.
TEST(VideoMvcodec, FramesKeepTheGopCadenceAndDecode) {
    struct Case { int width, height, fps, bit_rate; };
    for (Case c : {Case{640, 480, 30, 2048}, Case{720, 480, 15, 1536}, Case{320, 240, 5, 1024}, Case{320, 240, 10, 0}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.fps << " " << c.bit_rate);
        EncoderSession session;
        ASSERT_TRUE(session.open(c.width, c.height, c.fps, c.bit_rate));
        StrictH264Decoder decoder;
        std::vector<uint8_t> header(session.config->encode_header,
                                    session.config->encode_header + session.config->encode_header_size);
        // Enough for three IDR frames: at 30 fps there are 63 frames, with IDRs at 0, 30 and 60.
        const int frames = 2 * c.fps + 3;
        for (int i = 0; i < frames; ++i) {
            std::vector<uint8_t> frame = synthetic_i420(c.width, c.height, i);
            set_frame(session.config, frame, c.width, c.height);
            ASSERT_EQ(mvcodec_encode(session.config), 0) << i;
            EXPECT_EQ(session.config->frame_index, uint32_t(i + 1));
            const uint8_t* out = session.config->encode_frame;
            ASSERT_GT(session.config->encode_frame_size, 5);
            bool idr = i % c.fps == 0;
            EXPECT_EQ(std::vector<uint8_t>(out, out + 5),
                      (std::vector<uint8_t>{0, 0, 0, 1, uint8_t(idr ? 0x65 : 0x41)})) << i;
            EXPECT_EQ(session.config->frame_type, idr ? 0 : 1) << i;
            // Only the first unit carries SPS and PPS, which the decoder needs before any slice;
            // later IDR frames must decode with those same ones.
            std::vector<uint8_t> unit = i == 0 ? header : std::vector<uint8_t>{};
            unit.insert(unit.end(), out, out + session.config->encode_frame_size);
            DecodedFrame decoded;
            ASSERT_TRUE(decoder.decode(unit.data(), unit.size(), &decoded)) << i << ": " << decoder.error;
            EXPECT_EQ(decoded.width, c.width);
            EXPECT_EQ(decoded.key, idr);
        }
    }
}

TEST(VideoMvcodec, CallsOutOfOrderFail) {
    EXPECT_EQ(mvcodec_encode_init(640, 480), -1);  // before init
    EXPECT_EQ(mvcodec_get_encode_config(), nullptr);
    ASSERT_EQ(mvcodec_init(), 0);
    EXPECT_EQ(mvcodec_init(), -1);
    // An odd width is refused, and the refusal does not block the valid call that follows.
    EXPECT_EQ(mvcodec_encode_init(641, 480), -1);
    ASSERT_EQ(mvcodec_encode_init(320, 240), 0);
    encode_config* config = mvcodec_get_encode_config();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(mvcodec_encode_configure(), -1);  // encode_mode not H.264
    config->encode_mode = 2;
    config->frame_rate = config->gop_size = 30;
    ASSERT_EQ(mvcodec_encode_configure(), 0);
    EXPECT_EQ(mvcodec_encode(config), -1);  // no frame planes
    EXPECT_EQ(mvcodec_encode_exit(config), 0);
    EXPECT_EQ(mvcodec_encode_exit(config), -1);
    EXPECT_EQ(mvcodec_exit(), 0);
    EXPECT_EQ(mvcodec_exit(), -1);
}
