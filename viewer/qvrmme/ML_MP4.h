#pragma once

// The engine's MP4 writer: the recorder's MP4 layout with a 16-byte
// recovery header before every sample in mdat and a `qvrh` maker box
// (`qvvi`, `qvso`) in the top-level `free` box, so that a recording cut off
// at any point can be repaired to its complete samples. H.264 samples come
// behind start codes or behind lengths (the NAL length size SetStream
// declares) and are stored behind 4-byte lengths; samples already in that
// form are written as they come. Close writes the moov from the sample
// tables on a thread of its own; after a write failure the file is
// finished up to its last complete sample. A limit of 0 (bytes or seconds)
// means none.

#include <cstdint>

struct ML_MP4;
struct QVRMME_CTX;
struct UT_MSGQ;
struct UT_BUFFER_NODE;
struct QVRMME_URL_INFO;

// 5 without memory, 6 when the lock or the semaphore cannot be made.
// queue receives 602 and 603 when given.
uint32_t ML_MP4_Create(ML_MP4** outWriter, QVRMME_CTX* engine, UT_MSGQ* queue);
// Creates (or empties) url->pRecordPath; 602 with the result.
uint32_t ML_MP4_Open(ML_MP4* writer, QVRMME_URL_INFO* url);
// Codec 1 or 3: the video track (its configuration records are the URL's
// video stream's; H.264 with fewer than two is refused with 4); 101: AAC
// sound; 2: 7; other codecs: 2.
uint32_t ML_MP4_SetStream(ML_MP4* writer, uint16_t streamId, uint32_t codec, uint16_t width, uint16_t height,
                          uint32_t sampleRate, uint16_t channels, uint16_t bitsPerSample, uint8_t profile,
                          uint8_t level, uint8_t nalLengthSize, uint32_t timescale);
// One sample: 0 (also for samples dropped before the first key frame, older
// than the file's first sample or after Close began), 2 unknown stream, 13
// the time limit, 5 the size limit or a file that could not grow, else the
// file's failure code.
uint32_t ML_MP4_PushSample(ML_MP4* writer, uint16_t streamId, const UT_BUFFER_NODE* node);
// 0; 4 when no key frame was ever written (the file stays empty); the
// first write failure (5 when the file could not grow), after which the
// file is finished within its size over the samples it holds; 6 when the
// finishing thread cannot start. 603.
uint32_t ML_MP4_Close(ML_MP4* writer);
uint32_t ML_MP4_Delete(ML_MP4* writer);
