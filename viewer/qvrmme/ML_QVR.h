#pragma once

// The engine's QVR writer: a recording of the open URL in the recorder's
// container (the header from the shared QVR header builder, without STTM;
// SNUM and NAME only when the URL has them; one TRAK per stream taken).
// The header is written with the first record, which is the first video
// key frame; records have 12-byte headers, or 36 bytes with the camera's
// mask data. Close finishes the file on a thread of its own: INDX, DURA and
// the DATA size. After a write failure the file is finished over the
// complete records that reached it, without growing: a file system that
// is full or a file-size limit leaves no room for more. A limit of 0
// (bytes or seconds) means none.

#include <cstdint>

struct ML_QVR;
struct QVRMME_CTX;
struct UT_MSGQ;
struct UT_BUFFER_NODE;
struct QVRMME_URL_INFO;

// 5 without memory, 6 when the lock or the semaphore cannot be made.
// queue receives 602 and 603 when given.
uint32_t ML_QVR_Create(ML_QVR** outWriter, QVRMME_CTX* engine, UT_MSGQ* queue);
// Creates (or empties) url->pRecordPath; 602 with the result.
uint32_t ML_QVR_Open(ML_QVR* writer, QVRMME_URL_INFO* url);
// H.264 (3): the video stream; G.726 (112-115): the sound; 1 and 2: 7;
// other codecs: 2.
uint32_t ML_QVR_SetStream(ML_QVR* writer, uint16_t streamId, uint32_t codec, uint16_t width, uint16_t height,
                          uint32_t sampleRate, uint16_t channels, uint16_t bitsPerSample, uint8_t profile,
                          uint8_t level, uint8_t nalLengthSize, uint32_t timescale);
// One record: 0 (also for samples dropped before the first key frame, older
// than the first record or after Close began), 2 unknown stream, 13 the
// time limit, 5 the size limit or a file that could not grow, else the
// file's failure code.
uint32_t ML_QVR_PushSample(ML_QVR* writer, uint16_t streamId, const UT_BUFFER_NODE* node);
// 0; 4 when no key frame was ever written (the file stays empty); the
// first write failure (5 when the file could not grow), after which the
// file is finished within its size over the samples it holds; 6 when the
// finishing thread cannot start. 603.
uint32_t ML_QVR_Close(ML_QVR* writer);
uint32_t ML_QVR_Delete(ML_QVR* writer);
