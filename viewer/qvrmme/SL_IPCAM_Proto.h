#pragma once

// The maker's network-camera protocol over TCP: 12-byte big-endian message
// headers, messages framed across receive chunks, the request, the response
// and its key:value body, the thermal, mask and object-detection metadata.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "QVRMME_Types.h"

enum : uint32_t {
    IPCAM_HEADER_BYTES = 12,
    IPCAM_MEDIA_HEADER_BYTES = 24,  // header, u64 time (its high half is the third word), u64 capture time
    IPCAM_MESSAGE_BYTES = 512000,
    IPCAM_PROTOCOL_VERSION = 0x0803,
};

struct IPCAM_PACKET_HEADER {
    uint8_t motion;     // bit 31
    uint8_t sequence;   // bits 25-30
    uint32_t length;    // bits 0-24, header included
    char type[4];
    uint32_t third;     // status, time high half, or the protocol version
};

void IPCAM_ReadHeader(const uint8_t* bytes, IPCAM_PACKET_HEADER* header);
bool IPCAM_IsType(const IPCAM_PACKET_HEADER& header, const char* type);

// Handles one complete message (header, then length bytes from its start).
using IPCAM_MESSAGE_HANDLER = std::function<uint32_t(const IPCAM_PACKET_HEADER&, const uint8_t*)>;

struct IPCAM_FRAMER {
    std::unique_ptr<uint8_t[]> message;  // IPCAM_MESSAGE_BYTES
    uint32_t filled = 0;
    IPCAM_PACKET_HEADER header{};
};
uint32_t IPCAM_FramerInit(IPCAM_FRAMER* framer);
// One received chunk: every complete message goes to handle. The result is
// the last "RESP" handler result of the chunk (0 without one); any other
// non-zero handler result (17 for "DISC") ends the chunk at once. 4 for a
// message longer than the buffer or a header whose length is below 12.
uint32_t IPCAM_ReAssemble(IPCAM_FRAMER* framer, const uint8_t* bytes, uint32_t count,
                          const IPCAM_MESSAGE_HANDLER& handle);

// The request message: "Auth:", "User-Agent:" and, with a path, "Path:" lines.
std::string IPCAM_BuildRequest(const char* user, const char* agent, const char* path);

// Response status to result: 200 → 0, 400/401 → 9, 403 → 10, 406 → 18, else 21.
uint32_t IPCAM_StatusResult(uint32_t status);
// Body of a status-200 response into the stream records and texts of info
// (streams numbered from 1 in line order): 0, 4 when the first stream is not
// a video stream with size, bit rate and a configuration record (no stream
// is left then), 5.
uint32_t IPCAM_ParsingResponse(const char* body, uint32_t length, QVRMME_URL_INFO* info);

struct IPCAM_METADATA {
    float thermalCenter = 0, thermalMin = 0, thermalMax = 0;
    uint16_t maskType = 0;
    uint16_t maskCount = 0;  // every "block:" line, also beyond the four kept
    uint32_t maskBlock[4] = {0, 0, 0, 0};
};
void IPCAM_ParsingThermalData(const char* text, uint32_t length, IPCAM_METADATA* meta);
void IPCAM_ParsingMaskData(const char* text, uint32_t length, IPCAM_METADATA* meta);
// Object-detection words that fit a picture of width x height: their count.
uint32_t IPCAM_ObjectDetectionCapacity(uint16_t width, uint16_t height);
