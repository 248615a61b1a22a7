#pragma once

// The writing of a QVR recording, shared by the recorder's writer, the
// viewer engine's writer and the engine's repair: the header ("QVR1", the
// INFO chunk with SNUM, STTM, NAME, DURA and one TRAK per stream, and the
// header of the DATA chunk), the record headers, the INDX chunk that closes
// the file and the header values a finished file gets. Every number is
// big-endian and every chunk size counts its own 8-byte header.

#include <array>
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

// A record header: the record's whole size, the header's size, the stream
// (the number of its TRAK) and the time from the recording's start; the
// header may hold extension bytes behind these 12.
constexpr uint32_t kQvrRecordHeaderSize = 12;
// An index entry: a key picture's time and its record's file offset.
constexpr uint32_t kQvrIndexEntrySize = 8;

// Writes the first 12 bytes of the header of a record holding `payloadSize`
// bytes behind `extensionSize` extension bytes, which the caller writes.
void PutQvrRecordHeader(uint8_t* out, uint32_t payloadSize, uint16_t stream, uint32_t time,
                        uint16_t extensionSize = 0);

// The key-picture index of a recording, written as its INDX chunk.
class QvrIndex {
public:
    void Add(uint32_t time, uint32_t recordOffset);
    void RetimeLast(uint32_t time);  // the last entry added takes this time
    bool Empty() const { return entries_.empty(); }
    uint64_t ChunkSize() const { return 8 + entries_.size(); }
    std::vector<uint8_t> Chunk() const;  // header and entries

private:
    std::vector<uint8_t> entries_;
};

// A header value a finished recording gets, at its file offset.
struct QvrPatch {
    uint32_t offset;
    uint32_t value;
};

// The DURA value (the last record's time; 1 for a recording of one
// instant) and the DATA chunk's size for records ending at dataEnd, at the
// offsets BuildQvrHeader returned; written after the index.
std::array<QvrPatch, 2> QvrFinishPatches(uint32_t durationOffset, uint32_t dataOffset, uint32_t lastTime,
                                         uint64_t dataEnd);
