#pragma once

// The engine's description of the golden list's H.264 stream (its units
// behind lengths of nalLengthSize bytes, 0 for start codes), shared by the
// golden checks of the engine's writers.

#include "QVRMME_Types.h"
#include "mp4_golden.h"

inline QVRMME_STREAM_INFO* GoldenVideoStream(uint16_t streamId, uint8_t nalLengthSize)
{
    QVRMME_STREAM_INFO* v = QM_NewStreamInfo();
    v->streamId = streamId;
    v->type = QM_STREAM_VIDEO;
    v->codec = QM_CODEC_H264;
    v->width = mp4golden::kWidth;
    v->height = mp4golden::kHeight;
    v->bitrate = 2000000;
    v->nalLengthSize = nalLengthSize;
    QM_AddStreamConfigBlob(v, mp4golden::kSps.data(), uint32_t(mp4golden::kSps.size()));
    QM_AddStreamConfigBlob(v, mp4golden::kPps.data(), uint32_t(mp4golden::kPps.size()));
    return v;
}
