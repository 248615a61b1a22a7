#pragma once

// Codec ids: the numbers the viewer engine's interface and its readers and
// writers use, and the recorder's MP4 writer takes.

#include <cstdint>

enum : uint32_t {
    QM_CODEC_MPEG4 = 1,
    QM_CODEC_H263 = 2,
    QM_CODEC_H264 = 3,
    QM_CODEC_IYUV = 13,   // raw planar 4:2:0 frames of the network camera
    QM_CODEC_AAC = 101,
    QM_CODEC_SAMR = 102,  // MP4 audio sample entries the engine cannot play
    QM_CODEC_SAWB = 103,
    QM_CODEC_SEVC = 104,
    QM_CODEC_SQCP = 105,
    QM_CODEC_SSMV = 106,
    QM_CODEC_G726_16 = 112,
    QM_CODEC_G726_24 = 113,
    QM_CODEC_G726_32 = 114,
    QM_CODEC_G726_40 = 115,
};
