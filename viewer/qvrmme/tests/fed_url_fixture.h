#pragma once

// A URL whose video (id 1, H.264, payload type 96 on interleaved channel 0,
// RTCP on 1) and audio (id 2, G.726-32, payload type 97 on channel 2, RTCP
// on 3) streams are fed,
// with their pre-decode queues: the ground the RTP reception tests and fuzz
// target queue samples on.

#include <vector>

#include "IL.h"
#include "SL_RTP.h"
#include "UT_BUFFER.h"

struct FedUrlFixture {
    QVRMME_CTX engine;
    IL_URL_CTX url;
    std::vector<SDP_MEDIA> media;

    FedUrlFixture()
    {
        for (uint16_t id : {1, 2}) {
            QVRMME_STREAM_INFO* s = QM_NewStreamInfo();
            s->streamId = id;
            s->type = id == 1 ? QM_STREAM_VIDEO : QM_STREAM_AUDIO;
            url.info.pStream[id - 1] = s;
            url.slot[id - 1].playable = true;
        }
        url.info.streamCount = 2;
        UT_BUFFER* video = nullptr;
        UT_BUFFER* audio = nullptr;
        UT_BUFFER_Create(&video, 96, 1100000, 96, UT_BUFFER_OrderBefore);
        UT_BUFFER_Create(&audio, 150, 20480, 150, UT_BUFFER_OrderBefore);
        url.pVideoPreDecode = video;
        url.pAudioPreDecode = audio;
        media.resize(2);
        media[0].type = QM_STREAM_VIDEO;
        media[0].codec = QM_CODEC_H264;
        media[0].payloadType = 96;
        media[0].clockRate = 90000;
        media[0].channel = 0;
        media[0].rtcpChannel = 1;
        media[1].type = QM_STREAM_AUDIO;
        media[1].codec = QM_CODEC_G726_32;
        media[1].payloadType = 97;
        media[1].clockRate = 8000;
        media[1].channel = 2;
        media[1].rtcpChannel = 3;
    }
    ~FedUrlFixture()
    {
        UT_BUFFER_Delete(url.pVideoPreDecode);
        UT_BUFFER_Delete(url.pAudioPreDecode);
        for (auto*& s : url.info.pStream) QM_FreeStreamInfo(s);
    }
    // A receiver that queues into this URL.
    void Attach(SL_RTP_RECEIVER* rx)
    {
        *rx = SL_RTP_RECEIVER{};
        rx->engine = &engine;
        rx->url = &url;
        rx->media = &media;
        rx->videoStreamId = 1;
        rx->audioStreamId = 2;
        rx->feeding = true;
        SL_RTP_Init(rx);
    }
};
