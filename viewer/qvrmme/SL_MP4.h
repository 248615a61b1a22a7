#pragma once

// MP4 file source: a reader thread that parses the file, describes its
// streams and feeds one video and one audio track, sample by sample, into
// the URL's pre-decode buffers, answering play, pause, stop, seek and close
// by queue messages as the QVR file source does.

#include <cstdint>

#include "SL.h"

struct SL_MP4P;
struct UT_BUFFER_NODE;

// Takes over the file cache, opened on the file at offset 0.
uint32_t SL_MP4P_Open(SL_MP4P** outSource, QVRMME_CTX* engine, IL_URL_CTX* url, UT_MSGQ* answerQueue,
                      UT_FileCache* cache);
uint32_t SL_MP4P_Play(SL_MP4P* source);
uint32_t SL_MP4P_Pause(SL_MP4P* source);
uint32_t SL_MP4P_Stop(SL_MP4P* source);
// target in the time base of the samples (the file's start time + offset).
uint32_t SL_MP4P_Seek(SL_MP4P* source, uint64_t target);
// Asks the thread to free the streams and end; it answers 308.
uint32_t SL_MP4P_Close(SL_MP4P* source);
// Waits for the thread to end and frees the record and the file cache.
uint32_t SL_MP4P_Delete(SL_MP4P* source);

// The MP4 file source in the source layer's table.
extern const SL_TYPED_SOURCE SL_MP4P_TYPED;
