// libFuzzer target for the RTP reception: interleaved framing, RTP headers
// and the H.264 and G.726 depacketising into real sample queues. The first
// input byte picks the chunk sizes the rest is fed in.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fed_url_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FedUrlFixture target;
    static SL_RTP_RECEIVER rx;
    if (size < 1) return 0;
    target.Attach(&rx);
    const size_t chunk = 1 + data[0] % 64;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = std::min(chunk, size - at);
        if (SL_RTPTCP_InterleavedPacketReAssemble(&rx, data + at, uint32_t(n)) != QM_ERR_OK) break;
    }
    for (UT_BUFFER* b : {target.url.pVideoPreDecode.load(), target.url.pAudioPreDecode.load()})
        while (UT_BUFFER_NODE* n = UT_BUFFER_GetAllocNode(b)) UT_BUFFER_InsertFreeNode(b, n);
    return 0;
}
