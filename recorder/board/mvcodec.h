#pragma once

#include <cstdint>

// The board's H.264 encoder interface. On this build it is our own layer over
// libavcodec/libx264 with the calls and records the recorder uses: one
// encoder per process, configured once, then one call per frame.
//
// Contract kept by every implementation:
//  - mvcodec_encode_configure() writes the stream header into encode_header:
//    00 00 00 01 SPS 00 00 00 01 PPS.
//  - mvcodec_encode() encodes an IDR frame when frame_index % gop_size == 0,
//    else a P frame; one frame in gives one frame out. encode_frame then
//    holds that frame as 00 00 00 01 + slice NAL units (no SEI, AUD, SPS or
//    PPS), so it starts 00 00 00 01 65 (IDR) or 00 00 00 01 41 (P);
//    frame_type is 0 for I and 1 for P, and frame_index has grown by one.
//  - Every call returns a negative value on failure.

// Addresses of the three planes of a planar 4:2:0 frame.
struct mv_yuv_planes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
};

// A frame for the encoder: physical addresses (used by the hardware) and
// virtual addresses (used by the software layer).
struct mv_yuv_frame {
    mv_yuv_planes pa;
    mv_yuv_planes va;
};

// Encoder settings and per-frame results; owned by the encoder library.
struct encode_config {
    int32_t encode_mode;  // 2 = H.264
    int32_t width;
    int32_t height;
    int32_t frame_rate;
    int32_t gop_size;
    int32_t rot_enable;
    int32_t rot_angle;
    int32_t mir_dir;
    int32_t fmo_enable;
    int32_t fmo_type;
    int32_t fmo_slice_num;
    int32_t bit_rate;  // kbit/s; 0 = not set (the layer's default rate)
    int32_t rc_intra_qp;
    int32_t quant_param;
    int32_t preview_enable;
    uint8_t* preview_dst_addr;  // preview output, not used
    int32_t preview_width;
    int32_t preview_height;
    mv_yuv_frame yuv_frame;
    uint8_t* encode_header;
    int32_t encode_header_size;
    uint8_t* encode_frame;
    int32_t encode_frame_size;
    uint32_t frame_index;
    int32_t frame_type;  // 0 = I frame, 1 = P frame
    void* priv;
};

// Bit rate the layer uses when encode_config.bit_rate is 0 (not set).
inline constexpr int32_t kMvcodecDefaultBitRate = 1024;

int mvcodec_init();
int mvcodec_encode_init(int width, int height);
encode_config* mvcodec_get_encode_config();
int mvcodec_encode_configure();
int mv_set_gmenable(int enable);
int mvcodec_encode(encode_config* config);
int mvcodec_encode_exit(encode_config* config);
int mvcodec_exit();
