// libFuzzer target for the network-camera protocol: message framing over
// chunk sizes picked by the first input byte, and every message's body
// through the response, thermal and mask parsers.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "SL_IPCAM_Proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static IPCAM_FRAMER framer;
    if (size < 1) return 0;
    IPCAM_FramerInit(&framer);
    IPCAM_METADATA meta;
    const auto handle = [&](const IPCAM_PACKET_HEADER& h, const uint8_t* message) {
        const auto* body = reinterpret_cast<const char*>(message) + IPCAM_HEADER_BYTES;
        const uint32_t length = h.length - IPCAM_HEADER_BYTES;
        QVRMME_URL_INFO info{};
        const uint32_t rc = IPCAM_ParsingResponse(body, length, &info);
        if (rc == QM_ERR_OK && (!info.pStream[0] || info.pStream[0]->configCount == 0)) __builtin_trap();
        QM_FreeURLInfo(&info);
        IPCAM_ParsingThermalData(body, length, &meta);
        IPCAM_ParsingMaskData(body, length, &meta);
        return IPCAM_IsType(h, "DISC") ? uint32_t{QM_ERR_NEW_CONNECTION} : uint32_t{QM_ERR_OK};
    };
    const size_t chunk = 1 + data[0] % 64;
    for (size_t at = 1; at < size; at += chunk)
        if (IPCAM_ReAssemble(&framer, data + at, uint32_t(std::min(chunk, size - at)), handle) != QM_ERR_OK) break;
    return 0;
}
