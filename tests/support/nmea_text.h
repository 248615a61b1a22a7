#pragma once

// NMEA text for tests: a sentence as a receiver sends it, with its checksum.

#include <cstdint>
#include <cstdio>
#include <string>

// "$" + body + "*hh".
inline std::string Nmea(const std::string& body)
{
    uint8_t sum = 0;
    for (char c : body)
        sum ^= uint8_t(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + body + tail;
}
