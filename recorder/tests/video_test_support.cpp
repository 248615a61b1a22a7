/*
 * Generates I420 pictures, decodes H.264 through libavcodec so that stream errors come back as
 * failures, and turns decoded luma into text. decode() copies the luma plane into a DecodedFrame,
 * which read_stamp() compares cell by cell with the glyph table. One codec context lives as long
 * as the decoder object and holds the reference frames, so access units must arrive in stream
 * order, starting with one that carries the header.
 */
#include "video_test_support.h"

#include <cmath>
#include <cstring>

#include "drawtime.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

std::vector<uint8_t> synthetic_i420(int width, int height, int frame_no) {
    std::vector<uint8_t> frame(size_t(width) * height * 3 / 2);
    uint8_t* y = frame.data();
    int band_top = height - 32;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            uint8_t value = 60;
            if (r < band_top) {
                // The sum stays within 0 to 140 (70 plus or minus 40 and 30), so the cast cannot
                // wrap. Each frame shifts the sine two pixels to the left.
                value = uint8_t(70 + 40 * std::sin((c + 2 * frame_no) * 0.02) + 30 * std::cos(r * 0.03));
            }
            y[size_t(r) * width + c] = value;
        }
    }
    std::memset(y + size_t(width) * height, 128, size_t(width) * height / 2);
    return frame;
}

struct StrictH264Decoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

StrictH264Decoder::StrictH264Decoder() : impl_(new Impl) {
    impl_->ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    impl_->ctx->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    // One thread avoids the output delay of frame threading; decode() expects the picture right
    // after its packet.
    impl_->ctx->thread_count = 1;
    avcodec_open2(impl_->ctx, nullptr, nullptr);
    impl_->packet = av_packet_alloc();
    impl_->frame = av_frame_alloc();
}

StrictH264Decoder::~StrictH264Decoder() {
    avcodec_free_context(&impl_->ctx);
    av_packet_free(&impl_->packet);
    av_frame_free(&impl_->frame);
    delete impl_;
}

bool StrictH264Decoder::decode(const uint8_t* data, size_t size, DecodedFrame* out) {
    // The packet allocation adds the zeroed padding that libavcodec may read past the end, which
    // the caller's buffer need not have.
    av_new_packet(impl_->packet, int(size));
    std::memcpy(impl_->packet->data, data, size);
    int rc = avcodec_send_packet(impl_->ctx, impl_->packet);
    av_packet_unref(impl_->packet);
    if (rc < 0) {
        error = "send_packet failed";
        return false;
    }
    rc = avcodec_receive_frame(impl_->ctx, impl_->frame);
    if (rc < 0) {
        error = "no frame for the access unit";
        return false;
    }
    if (impl_->frame->decode_error_flags) {
        error = "decode error flags";
        return false;
    }
    if (out) {
        out->width = impl_->frame->width;
        out->height = impl_->frame->height;
        out->key = impl_->frame->key_frame;
        out->y.resize(size_t(out->width) * out->height);
        for (int r = 0; r < out->height; ++r) {
            // Rows are copied singly because linesize may exceed the width.
            std::memcpy(&out->y[size_t(r) * out->width], impl_->frame->data[0] + r * impl_->frame->linesize[0],
                        size_t(out->width));
        }
    }
    av_frame_unref(impl_->frame);
    return true;
}

std::string read_stamp(const DecodedFrame& frame, int left, int top, int max_chars) {
    // The order must match the glyph table, since a glyph's index picks its character here.
    static const char kChars[] = "0123456789:/- kmhMPH";
    std::string text;
    for (int j = 0; j < max_chars; ++j) {
        char found = '?';
        for (int g = 0; g < kGlyphCount && found == '?'; ++g) {
            bool match = true;
            for (int r = 0; r < kGlyphHeight && match; ++r) {
                for (int k = 0; k < kGlyphWidth && match; ++k) {
                    int x = left + kGlyphWidth * j + k;
                    int y = top + r;
                    if (x >= frame.width || y >= frame.height) return text;
                    bool lit = frame.y[size_t(y) * frame.width + x] > 160;
                    // With 5x8 cells, glyph 2, row 3, column 1 is entry (2 * 8 + 3) * 5 + 1 = 96.
                    bool glyph_lit = g_arGulimche8[(g * kGlyphHeight + r) * kGlyphWidth + k] == 1;
                    match = lit == glyph_lit;
                }
            }
            if (match) found = kChars[g];
        }
        text += found;
    }
    return text;
}
