/*
 * Encodes planar 4:2:0 pictures to H.264 and hands back start-code-delimited slices, with the
 * parameter sets kept apart as a header. The calls must come in order: mvcodec_init,
 * mvcodec_encode_init, settings through the pointer from mvcodec_get_encode_config,
 * mvcodec_encode_configure, then one mvcodec_encode per picture, and the two exit calls at the
 * end. One global encoder holds the state, and the config is both its input and the place where
 * results appear. The stream pointers in the config refer to buffers owned by that encoder, and
 * nothing here locks it.
 */
#include "mvcodec.h"
#include "mvcodec_x264.h"

#include "h264_units.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

// Software stand-in for the board's encoder: libx264 through libavcodec, one
// thread, baseline profile, no B-frames, zero latency, so every frame sent is
// answered by its packet at once.

namespace {

struct Encoder {
    bool initialised = false;
    int width = 0;
    int height = 0;
    encode_config config{};
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // These two vectors own the bytes behind `encode_header` and `encode_frame`. The frame bytes
    // last only until the next encode or an exit call, so a caller that needs them longer must
    // copy them.
    std::vector<uint8_t> header;
    std::vector<uint8_t> access_unit;
};

Encoder encoder;

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

enum NalType : uint8_t { kNalSei = 6, kNalSps = 7, kNalPps = 8, kNalAud = 9 };

void append_nal(std::vector<uint8_t>& out, const uint8_t* nal, size_t size) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), nal, nal + size);
}

// Keeps the slices of an encoded frame, each behind a 4-byte start code.
void rebuild_access_unit(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    const auto length = static_cast<uint32_t>(size);
    UT_H264_NAL_UNIT unit;
    for (uint32_t from = 0; UT_NextH264Unit(data, length, from, &unit); from = unit.unitAt + unit.length) {
        const uint8_t* nal = data + unit.unitAt;
        // The low five bits of the first byte are the NAL type: 0x65 & 0x1F = 5, an IDR slice.
        const uint8_t type = nal[0] & 0x1F;
        // Parameter sets reach the caller through the header; SEI and delimiter units are dropped,
        // so an access unit holds slices only.
        if (unit.length == 0 || type == kNalSei || type == kNalSps || type == kNalPps || type == kNalAud) continue;
        append_nal(out, nal, unit.length);
    }
}

// SPS then PPS, each behind a 4-byte start code.
void rebuild_header(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    const UT_H264_PARAMETER_SETS sets = UT_FindH264ParameterSets(data, static_cast<uint32_t>(size));
    if (sets.spsLength > 0) append_nal(out, sets.sps, sets.spsLength);
    if (sets.ppsLength > 0) append_nal(out, sets.pps, sets.ppsLength);
}

// The libav free functions accept null and reset the pointers, so this also cleans up a half-built
// encoder. A null `codec` afterwards means "not configured".
void release_codec() {
    avcodec_free_context(&encoder.codec);
    av_frame_free(&encoder.frame);
    av_packet_free(&encoder.packet);
    encoder.header.clear();
    encoder.access_unit.clear();
}

}  // namespace

// x264 settings that give the frame layout and cadence the recorder relies
// on; the rate is capped (VBV) so frames stay within the ring's slots.
bool mvcodec_x264_settings(AVCodecContext* ctx, const encode_config& cfg) {
    // Unset values fall back in turn: with rate and GOP both 0, the rate becomes 30 and the GOP 30
    // frames, one second.
    int fps = cfg.frame_rate > 0 ? cfg.frame_rate : 30;
    int gop = cfg.gop_size > 0 ? cfg.gop_size : fps;
    int64_t kbit = cfg.bit_rate > 0 ? cfg.bit_rate : kMvcodecDefaultBitRate;
    ctx->width = cfg.width;
    ctx->height = cfg.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, fps};
    ctx->framerate = AVRational{fps, 1};
    ctx->gop_size = gop;
    // Equal minimum and maximum distances, with scene cuts off, keep the encoder from placing key
    // frames of its own between the regular ones.
    ctx->keyint_min = gop;
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    // Puts SPS and PPS into the codec's extradata, from which mvcodec_encode_configure builds the
    // header.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->bit_rate = kbit * 1000;
    ctx->rc_max_rate = kbit * 1000;
    // An eighth of a second of data, or one and a half average frames at low
    // frame rates: below the smallest P-frame slot of every rate.
    ctx->rc_buffer_size = int(std::max(kbit * 1000 / 8, kbit * 1000 * 3 / (2 * fps)));
    char params[96];
    std::snprintf(params, sizeof params, "keyint=%d:min-keyint=%d:scenecut=0:bframes=0", gop, gop);
    return av_opt_set(ctx->priv_data, "preset", "ultrafast", 0) >= 0 &&
           av_opt_set(ctx->priv_data, "tune", "zerolatency", 0) >= 0 &&
           av_opt_set(ctx->priv_data, "profile", "baseline", 0) >= 0 &&
           av_opt_set(ctx->priv_data, "forced-idr", "1", 0) >= 0 &&
           av_opt_set(ctx->priv_data, "x264-params", params, 0) >= 0;
}

namespace {

int receive_frame(encode_config* config) {
    int rc = avcodec_receive_packet(encoder.codec, encoder.packet);
    if (rc < 0) return -1;
    // The slices are copied out first, because the unref below releases the packet's data.
    rebuild_access_unit(encoder.packet->data, size_t(encoder.packet->size), encoder.access_unit);
    bool key = encoder.packet->flags & AV_PKT_FLAG_KEY;
    av_packet_unref(encoder.packet);
    if (encoder.access_unit.empty()) return -1;
    config->encode_frame = encoder.access_unit.data();
    config->encode_frame_size = int32_t(encoder.access_unit.size());
    config->frame_type = key ? 0 : 1;
    // Advances only when a frame is delivered; mvcodec_encode takes both the timestamp and the
    // key-frame rhythm from it.
    config->frame_index += 1;
    return 0;
}

}  // namespace

int mvcodec_init() {
    // A second init is refused until mvcodec_exit has run.
    if (encoder.initialised) return -1;
    // The encoder's per-run statistics are not wanted on the recorder's console.
    if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
    if (!avcodec_find_encoder_by_name("libx264")) {
        std::fprintf(stderr, "mvcodec: no H.264 encoder available\n");
        return -1;
    }
    encoder.initialised = true;
    return 0;
}

int mvcodec_encode_init(int width, int height) {
    // Chroma planes have half the width and height, so both sizes must be even.
    if (!encoder.initialised || width <= 0 || height <= 0 || width % 2 || height % 2) return -1;
    encoder.width = width;
    encoder.height = height;
    // Drops all earlier settings, so callers must fill in the config after this call.
    encoder.config = encode_config{};
    encoder.config.width = width;
    encoder.config.height = height;
    return 0;
}

encode_config* mvcodec_get_encode_config() {
    return encoder.initialised && encoder.width > 0 ? &encoder.config : nullptr;
}

int mvcodec_encode_configure() {
    encode_config& cfg = encoder.config;
    // An open codec must be closed with mvcodec_encode_exit before a new configure. The size has
    // to match mvcodec_encode_init because mvcodec_encode takes its line strides from there.
    if (!encoder.initialised || encoder.codec || cfg.width != encoder.width ||
        cfg.height != encoder.height || cfg.encode_mode != 2) {
        return -1;
    }
    encoder.codec = avcodec_alloc_context3(avcodec_find_encoder_by_name("libx264"));
    encoder.frame = av_frame_alloc();
    encoder.packet = av_packet_alloc();
    if (!encoder.codec || !encoder.frame || !encoder.packet || !mvcodec_x264_settings(encoder.codec, cfg) ||
        avcodec_open2(encoder.codec, nullptr, nullptr) < 0) {
        release_codec();
        return -1;
    }
    // The extradata exists only once the codec is open. A stream without parameter sets could not
    // be decoded, so an empty header counts as failure.
    rebuild_header(encoder.codec->extradata, size_t(encoder.codec->extradata_size), encoder.header);
    if (encoder.header.empty()) {
        release_codec();
        return -1;
    }
    cfg.encode_header = encoder.header.data();
    cfg.encode_header_size = int32_t(encoder.header.size());
    return 0;
}

int mv_set_gmenable(int) {
    return encoder.initialised ? 0 : -1;
}

int mvcodec_encode(encode_config* config) {
    // Only the config handed out by mvcodec_get_encode_config is accepted, not a copy. The GOP
    // check also protects the modulo below from zero.
    if (config != &encoder.config || !encoder.codec || !config->yuv_frame.va.y ||
        !config->yuv_frame.va.u || !config->yuv_frame.va.v || config->gop_size <= 0) {
        return -1;
    }
    AVFrame* frame = encoder.frame;
    // Resets all fields, so everything is set again for each picture. The planes are attached
    // without buffer references: they stay the caller's, and the unref does not free them.
    av_frame_unref(frame);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = encoder.width;
    frame->height = encoder.height;
    frame->data[0] = config->yuv_frame.va.y;
    frame->data[1] = config->yuv_frame.va.u;
    frame->data[2] = config->yuv_frame.va.v;
    // The planes must be packed without padding: a width of 1280 gives strides of 1280, 640 and
    // 640.
    frame->linesize[0] = encoder.width;
    frame->linesize[1] = frame->linesize[2] = encoder.width / 2;
    frame->pts = config->frame_index;
    // With a GOP of 30, frames 0, 30 and 60 become key frames; the others leave the type to the
    // encoder.
    bool idr = config->frame_index % uint32_t(config->gop_size) == 0;
    frame->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame->key_frame = idr;
    if (avcodec_send_frame(encoder.codec, frame) < 0) return -1;
    return receive_frame(config);
}

int mvcodec_encode_exit(encode_config* config) {
    if (config != &encoder.config || !encoder.codec) return -1;
    release_codec();
    // The buffers behind these pointers were just emptied. Size and settings remain, so
    // mvcodec_encode_configure can follow without another mvcodec_encode_init.
    config->encode_header = nullptr;
    config->encode_header_size = 0;
    config->encode_frame = nullptr;
    config->encode_frame_size = 0;
    return 0;
}

int mvcodec_exit() {
    if (!encoder.initialised) return -1;
    // Must precede the reset below, which would overwrite the raw codec pointers and leak what
    // they own.
    release_codec();
    encoder = Encoder{};
    return 0;
}
