// libFuzzer target for the RTP reception: interleaved framing, RTP headers
// and the H.264 and G.726 depacketising into real sample queues. The first
// input byte picks the chunk sizes the rest is fed in.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "IL.h"
#include "SL_RTP.h"
#include "UT_BUFFER.h"

namespace {

struct Target {
    IL_URL_CTX url;
    std::vector<SDP_MEDIA> media;
    SL_RTP_RECEIVER rx;

    Target()
    {
        for (uint16_t id : {1, 2}) {
            QVRMME_STREAM_INFO* s = QM_NewStreamInfo();
            s->streamId = id;
            s->type = id == 1 ? QM_STREAM_VIDEO : QM_STREAM_AUDIO;
            url.info.pStream[id - 1] = s;
            url.slot[id - 1].playable = true;
        }
        url.info.streamCount = 2;
        UT_BUFFER* v = nullptr;
        UT_BUFFER* a = nullptr;
        UT_BUFFER_Create(&v, 96, 600000, 96, UT_BUFFER_OrderBefore);
        UT_BUFFER_Create(&a, 150, 20480, 150, UT_BUFFER_OrderBefore);
        url.pVideoPreDecode = v;
        url.pAudioPreDecode = a;
        media.resize(2);
        media[0].type = QM_STREAM_VIDEO;
        media[0].codec = QM_CODEC_H264;
        media[0].payloadType = 96;
        media[0].clockRate = 90000;
        media[1].type = QM_STREAM_AUDIO;
        media[1].codec = QM_CODEC_G726_32;
        media[1].payloadType = 97;
        media[1].clockRate = 8000;
    }
    ~Target()
    {
        UT_BUFFER_Delete(url.pVideoPreDecode);
        UT_BUFFER_Delete(url.pAudioPreDecode);
        for (auto*& s : url.info.pStream) QM_FreeStreamInfo(s);
    }
    void Drain()
    {
        for (UT_BUFFER* b : {url.pVideoPreDecode.load(), url.pAudioPreDecode.load()})
            while (UT_BUFFER_NODE* n = UT_BUFFER_GetAllocNode(b)) UT_BUFFER_InsertFreeNode(b, n);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Target target;
    if (size < 1) return 0;
    SL_RTP_RECEIVER& rx = target.rx;
    rx = SL_RTP_RECEIVER{};
    rx.url = &target.url;
    rx.media = &target.media;
    rx.videoStreamId = 1;
    rx.audioStreamId = 2;
    rx.feeding = true;
    SL_RTP_Init(&rx);
    const size_t chunk = 1 + data[0] % 64;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = std::min(chunk, size - at);
        if (SL_RTPTCP_InterleavedPacketReAssemble(&rx, data + at, uint32_t(n)) != QM_ERR_OK) break;
    }
    target.Drain();
    return 0;
}
