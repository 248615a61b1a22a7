#pragma once

// MP4 parser: reads the box tree of an MP4 file (boxes in any order,
// unknown boxes skipped, version 0 and 1 full boxes, edit lists) and keeps
// what the engine needs to play it: the movie header, up to 16 tracks with
// their sample descriptions and decoder configurations, where each sample
// table lies, where mdat lies, and the maker's boxes inside the top-level
// free box (sttm, qvrc, qvrh). Sample tables are not loaded; the sample walk
// reads them on demand. Every read stays inside its box and the file.

#include <cstdint>
#include <memory>
#include <vector>

#include "MP4_Box.h"
#include "QVRMME_Types.h"

struct UT_FileCache;

using MP4_BYTES = std::vector<uint8_t>;

// A box as the parser keeps it: its size field and the offset behind its
// header; both 0 when absent.
struct MP4_LOCATION {
    uint32_t size = 0;
    uint64_t offset = 0;
    bool Present() const { return size != 0 && offset != 0; }
    uint64_t End() const { return offset - MP4_BOX_HEADER_SIZE + size; }
};

constexpr uint32_t MP4_MAX_TRACKS = 16;

struct MP4_AVCC {
    MP4_LOCATION location;
    uint8_t configurationVersion = 0, profile = 0, compatibility = 0, level = 0;
    uint8_t nalLengthSizeMinusOne = 0;
    std::vector<MP4_BYTES> sps, pps;
};

struct MP4_ESDS {
    MP4_LOCATION location;
    uint16_t esId = 0;
    uint8_t objectType = 0, streamType = 0;
    uint32_t bufferSize = 0, maxBitrate = 0, avgBitrate = 0;
    MP4_BYTES decoderSpecific;  // AAC: the AudioSpecificConfig; MPEG-4 video: the VOL header
};

struct MP4_BTRT {
    MP4_LOCATION location;
    uint32_t bufferSize = 0, maxBitrate = 0, avgBitrate = 0;
};

// damr, devc and dqcp.
struct MP4_SPEECH_CONFIG {
    MP4_LOCATION location;
    uint32_t vendor = 0;
    uint8_t decoderVersion = 0;
    uint16_t modeSet = 0;
    uint8_t modeChangePeriod = 0, framesPerSample = 0;
};

struct MP4_SAMPLE_ENTRY {
    MP4_LOCATION location;
    uint32_t format = 0;
    uint16_t dataReferenceIndex = 0;
    uint16_t width = 0, height = 0;                       // visual entries
    uint16_t channels = 0, sampleSize = 0;                // audio entries
    uint32_t sampleRate = 0;                              // integer part of the 16.16 value
    MP4_AVCC avcC;
    MP4_ESDS esds;
    MP4_BTRT btrt;
    MP4_SPEECH_CONFIG speech;
};

// Location, entry count and full-box version of a sample table (stts,
// stsc, stco, stss, ctts).
struct MP4_TABLE {
    MP4_LOCATION location;
    uint32_t entryCount = 0;
    uint8_t version = 0;
};

struct MP4_STSZ {
    MP4_LOCATION location;
    uint32_t sampleSize = 0;  // 0: one size per sample follows
    uint32_t sampleCount = 0;
};

struct MP4_ELST_ENTRY {
    uint64_t segmentDuration = 0;
    int64_t mediaTime = 0;
    int16_t rateInteger = 0, rateFraction = 0;
};

struct MP4_TRACK {
    MP4_LOCATION location;
    struct {
        MP4_LOCATION location;
        uint8_t version = 0;
        uint32_t flags = 0;
        uint64_t creation = 0, modification = 0, duration = 0;
        uint32_t trackId = 0;
        uint16_t width = 0, height = 0;
    } tkhd;
    MP4_LOCATION tref;
    MP4_LOCATION edts;
    struct {
        MP4_LOCATION location;
        uint8_t version = 0;
        std::vector<MP4_ELST_ENTRY> entries;
    } elst;
    MP4_LOCATION mdia;
    struct {
        MP4_LOCATION location;
        uint8_t version = 0;
        uint64_t creation = 0, modification = 0, duration = 0;
        uint32_t timescale = 0;
        uint16_t language = 0;
    } mdhd;
    MP4_LOCATION hdlr;
    uint32_t handlerType = 0;
    MP4_LOCATION minf;
    uint32_t mediaHeaderType = 0;  // vmhd, smhd, hmhd or nmhd
    MP4_LOCATION dinf;
    MP4_LOCATION stbl;
    MP4_LOCATION stsd;
    std::vector<MP4_SAMPLE_ENTRY> sampleEntries;
    MP4_TABLE stts, stsc, stco, stss;
    MP4_TABLE ctts;  // composition offsets; absent (no entries) when decode and composition times agree
    MP4_STSZ stsz;

    // mdia, minf, stbl and the five tables a walk needs are all there.
    bool Complete() const;
};

// qvvi (video) and qvso (sound) of the maker's boxes.
struct MP4_QVR_STREAM {
    MP4_LOCATION location;
    uint16_t trackId = 0;
    uint32_t codec = 0;
    uint16_t width = 0, height = 0;             // qvvi
    uint16_t channels = 0, bitsPerSample = 0;   // qvso
    uint32_t sampleRate = 0;
    std::vector<MP4_BYTES> config;              // at most two records
};

struct MP4_MAKER_BOX {
    MP4_LOCATION location;
    MP4_QVR_STREAM qvvi;
    MP4_QVR_STREAM qvso;
    MP4_LOCATION qvme;  // qvrc only; the table itself is never read here
};

struct MP4_PARSE_RESULT {
    struct {
        MP4_LOCATION location;
        uint32_t majorBrand = 0, minorVersion = 0;
    } ftyp;
    MP4_LOCATION moov;
    struct {
        MP4_LOCATION location;
        uint8_t version = 0;
        uint32_t flags = 0;
        uint64_t creation = 0, modification = 0, duration = 0;
        uint32_t timescale = 0;
        uint32_t nextTrackId = 0;
    } mvhd;
    std::vector<std::unique_ptr<MP4_TRACK>> tracks;  // at most 16
    MP4_LOCATION mdat;
    MP4_LOCATION sttm;
    uint64_t startTime = 0;  // ms, local wall-clock time counted as UTC
    MP4_MAKER_BOX qvrc;
    MP4_MAKER_BOX qvrh;
};

// Four-character codes of the handlers and sample entries.
enum : uint32_t {
    MP4_HANDLER_VIDE = MP4_FourCC("vide"),
    MP4_HANDLER_SOUN = MP4_FourCC("soun"),
};

// 0; 2 without an input or result; 4 when the file lacks a moov, an mdat
// or a complete track of a known format. Parses from offset 0.
uint32_t MP4P_Open(QVR_INPUT* input, MP4_PARSE_RESULT* result);
// Frees everything the parse made; safe on a partial result.
uint32_t MP4P_Close(MP4_PARSE_RESULT* result);

// True for the sample-entry formats of a handler that a track state walks.
bool MP4P_IsKnownFormat(uint32_t handler, uint32_t format);
// The engine codec id of a sample entry's format (0 when the engine has none).
uint32_t MP4P_CodecOf(uint32_t format);

// Duration (mvhd) and one stream record per (track, known sample entry)
// pair, in track order, with stream ids 1, 2, ...; 0 or 5.
uint32_t MP4P_GetURLInfo(const MP4_PARSE_RESULT* result, QVRMME_URL_INFO* info);
// The track's decoder configuration as stream records: AAC its
// AudioSpecificConfig; H.264 the first SPS and PPS; MPEG-4 video the VOL
// header. kind is the engine codec id of the first known entry. 0, 2 for an
// unknown track, 4 for an avcC without SPS or PPS, 5.
uint32_t MP4P_GetConfigString(const MP4_PARSE_RESULT* result, uint32_t trackId, QVRMME_STREAM_INFO* stream,
                              uint32_t* kind);
uint32_t MP4P_GetBitrate(const MP4_PARSE_RESULT* result, uint32_t trackId, uint32_t* bitrate);
uint32_t MP4P_GetNalLengthSize(const MP4_PARSE_RESULT* result, uint32_t trackId, uint8_t* size);
uint32_t MP4P_GetSoundTrackID(const MP4_PARSE_RESULT* result);
uint32_t MP4P_GetVideoTrackID(const MP4_PARSE_RESULT* result);
uint64_t MP4P_GetMOOVDuration(const MP4_PARSE_RESULT* result);
const MP4_TRACK* MP4P_FindTrack(const MP4_PARSE_RESULT* result, uint32_t trackId);

// Cache windows for the reads that follow while playing: three 128 KiB
// blocks on each sample table (composition offsets included), two 2,048,000-byte blocks on mdat.
void MP4P_AddCacheWindows(const MP4_PARSE_RESULT* result, UT_FileCache* cache);
