#pragma once

// Network-camera discovery: SSDP M-SEARCH for the cameras' device type sent
// to the multicast group, answers collected into at most 255 camera records
// (one per address), run once on the engine's discovery worker. The worker
// ends with acknowledgement 19 (0 after five unanswered rounds, 6 when
// stopped or when the socket fails, 5 without memory).

#include <cstdint>
#include <string>

#include "QVRMME_Types.h"

struct SL_IPCAM_SEARCH_SETTINGS {
    std::string group = "239.255.255.250";  // where the request goes
    uint16_t port = 1900;
    std::string deviceType = "urn:dorqa-com:device:Camera:1";
    std::string interfaceAddress;  // multicast leaves by this interface ("": the system's choice)
    uint32_t roundMs = 2000;       // silence before the request goes out again
    uint32_t rounds = 5;
};
void SL_IPCAM_SetSearchSettings(const SL_IPCAM_SEARCH_SETTINGS& settings);

// The request text.
std::string SL_IPCAM_SearchRequest(const std::string& deviceType);
// One answer: true when it is a 200 answer whose ST and USN name the device
// type; out gets the sender, model, name, id and guest flag.
bool SL_IPCAM_ParseAnswer(const char* datagram, uint32_t length, const char* sender, const std::string& deviceType,
                          QVRMME_IPCAM_INFO* out);

// 0; 2 for a null engine; 3 while a search record exists; 5; 6.
uint32_t SL_IPCAM_SearchOpen(QVRMME_CTX* engine);
// Ends a running search and waits for it; the list stays.
uint32_t SL_IPCAM_SearchStop(QVRMME_CTX* engine);
// Stops and frees the list.
uint32_t SL_IPCAM_SearchClose(QVRMME_CTX* engine);
// 2 for null arguments, 3 without a search, 15 past the last camera.
uint32_t SL_IPCAM_SearchGet(QVRMME_CTX* engine, QVRMME_IPCAM_INFO* info, bool first);
