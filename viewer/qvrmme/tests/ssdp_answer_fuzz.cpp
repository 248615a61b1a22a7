// libFuzzer target for the discovery's answer parser.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SL_IPCAM_Search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1000) return 0;  // a datagram is read at most this long
    QVRMME_IPCAM_INFO info{};
    SL_IPCAM_ParseAnswer(reinterpret_cast<const char*>(data), uint32_t(size), "127.0.0.1",
                         "urn:dorqa-com:device:Camera:1", &info);
    if (std::memchr(info.name, 0, sizeof info.name) == nullptr || info.cameraId[12] != '\0') __builtin_trap();
    return 0;
}
