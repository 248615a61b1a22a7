#pragma once

// Reader of the AVI files the engine writes: the hdrl list (main header
// and up to four stream headers), the INFO list with the start time
// ("STTM", big-endian), the movi list and the idx1 index, from which it
// builds a key-frame table for seeking. Every chunk must lie inside its
// parent and the file; the index is trusted only when its key-frame entries
// point at chunks of movi. A file without (a trusted) index still plays in
// file order, it only cannot seek.

#include <cstdint>
#include <vector>

#include "QVR_Reader.h"

struct UT_BUFFER_NODE;

enum { AVI_MAX_STREAMS = 4 };

struct AVI_STREAM {
    QVR_LOCATION strl, strh, strf;
    uint32_t type = 0;  // "vids", "auds", ... as a big-endian fourcc value
    uint32_t handler = 0;
    uint32_t flags = 0;
    uint16_t priority = 0, language = 0;
    uint32_t initialFrames = 0, scale = 0, rate = 0, start = 0, length = 0;
    uint32_t suggestedBuffer = 0, quality = 0, sampleSize = 0;
    int16_t frame[4] = {0, 0, 0, 0};  // left, top, right, bottom
    // "vids": BITMAPINFOHEADER
    uint32_t biSize = 0, biWidth = 0, biHeight = 0;
    uint16_t planes = 0, bitCount = 0;
    uint32_t compression = 0, imageSize = 0;
    // "auds": WAVEFORMATEX and, for AAC, its two configuration bytes
    uint16_t formatTag = 0, channels = 0;
    uint32_t samplesPerSec = 0, avgBytesPerSec = 0;
    uint16_t blockAlign = 0, bitsPerSample = 0, extraSize = 0;
    uint8_t extra[2] = {0, 0};
};

struct AVI_KEY_ENTRY {
    uint64_t time = 0;
    uint32_t size = 0;
    uint32_t position = 0;     // of the chunk header
    uint32_t frame = 0;        // video chunks before it
    uint32_t audioChunks = 0;  // audio chunks listed before it
};

struct AVI_PARSE_RESULT {
    QVR_LOCATION hdrl, avih;
    uint32_t microSecPerFrame = 0, maxBytesPerSec = 0, paddingGranularity = 0, flags = 0;
    uint32_t totalFrames = 0, initialFrames = 0, streams = 0, suggestedBuffer = 0, width = 0, height = 0;
    AVI_STREAM stream[AVI_MAX_STREAMS];
    uint32_t streamCount = 0;
    int videoIndex = -1;
    int audioIndex = -1;
    QVR_LOCATION info, sttm;
    uint64_t startTime = 0;
    QVR_LOCATION movi;  // offset: the "movi" fourcc
    QVR_LOCATION idx1;  // offset: its chunk header
    bool indexTrusted = false;
    std::vector<AVI_KEY_ENTRY> keys;
};

struct AVI_SEEK_REQUEST {
    uint64_t target = 0;
    uint64_t foundTime = 0;
    uint32_t foundPosition = 0;
    uint32_t frame = 0;
    uint32_t audioChunks = 0;
};

// 0, 2 for a null argument, the input's code when the head cannot be read,
// 4 for a wrong head or a file the engine cannot play.
int AVI_Open(QVR_INPUT* input, AVI_PARSE_RESULT* result);
int AVI_Close(AVI_PARSE_RESULT* result);
// Describes the stream records as the URL's streams (ids 1.. in order);
// for H.264 the parameter sets come from the first movi chunk. 0, 4 when
// that chunk cannot be read, 5 without memory.
int AVI_GetURLInfo(QVR_INPUT* input, const AVI_PARSE_RESULT* result, QVRMME_URL_INFO* url);
// The key frame at or before the target; 7 without key-frame entries.
int AVI_Seek(const AVI_PARSE_RESULT* result, AVI_SEEK_REQUEST* request);
// Copies the chunk from its first parameter set or slice on into the node
// behind a four-byte start code, whatever start code the chunk had (the
// node must hold size + 1 bytes), and sets its size; 4 without a slice.
// Parameter sets stay with the picture they lead, so that a stream whose
// picture size or profile changes mid-file decodes with its own sets.
int RemoveVideoHeaderData(const uint8_t* chunk, uint32_t size, UT_BUFFER_NODE* node);

// Time of the n-th chunk of a stream: scale x n x 1000 / rate + base, 0
// rate counting as base; saturates instead of overflowing.
uint64_t AVI_ChunkTime(uint32_t scale, uint32_t rate, uint32_t n, uint64_t base);
// Stream number of a chunk fourcc ("00dc" -> 0); -1 unless two digits lead.
int AVI_StreamNumber(uint32_t fourcc);
