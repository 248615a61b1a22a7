// libFuzzer target for the RTSP client's response framing, response parser
// and SDP parser, on bytes held in memory.

#include <cstddef>
#include <cstdint>

#include "SL_RTPTCP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* text = reinterpret_cast<const char*>(data);
    const uint32_t length = static_cast<uint32_t>(size);
    const int64_t complete = SL_RTPTCP_ResponseLength(text, length, 16384);
    SL_RTSP_DESCRIPTION description;
    if (complete > 0) SL_RTPTCP_ParsingResponse(&description, text, uint32_t(complete), 1);
    SL_RTPTCP_ParsingSDP(&description, text, length);
    for (const SDP_MEDIA& media : description.media)
        if (media.config.size() > 2 || media.clockRate == 0) __builtin_trap();
    return 0;
}
