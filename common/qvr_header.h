#pragma once

// The header of a QVR recording, shared by the recorder's writer and the
// viewer engine's writer: "QVR1", the INFO chunk (SNUM, STTM, NAME, DURA
// and one TRAK per stream) and the header of the DATA chunk. Every number
// is big-endian and every chunk size counts its own 8-byte header.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct QvrTrackFields {
    bool video = true;
    uint16_t trackId = 1;
    char codec[5] = "H264";  // "H264", "MP4V", "G726", "MP4A"
    uint16_t width = 0;       // video
    uint16_t height = 0;
    uint16_t channels = 1;    // sound
    uint32_t sampleRate = 0;
    uint32_t bitrate = 0;
    std::vector<std::vector<uint8_t>> config;  // each written as u16 length and its bytes
};

struct QvrInfoFields {
    std::optional<std::string> serial;     // SNUM, left out when absent
    std::optional<uint64_t> startLocalMs;  // STTM, left out when absent
    std::optional<std::string> name;       // NAME, left out when absent
    std::vector<QvrTrackFields> tracks;
};

struct QvrHeader {
    std::vector<uint8_t> bytes;   // "QVR1" up to and including the DATA chunk header
    uint32_t durationOffset = 0;  // of the DURA value
    uint32_t dataOffset = 0;      // of the DATA chunk header
};

QvrHeader BuildQvrHeader(const QvrInfoFields& fields);
