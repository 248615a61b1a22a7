#pragma once

// QVR file source: a reader thread that parses the recording, announces
// its streams and feeds its records into the URL's pre-decode buffers,
// answering play, pause, stop, seek and close by queue messages.

#include <cstdint>

#include "SL.h"

struct SL_QVR;
struct QVRMME_CTX;
struct IL_URL_CTX;
struct UT_MSGQ;
struct UT_FileCache;
struct UT_BUFFER_NODE;

// Takes over the file cache, opened on the file at offset 0.
uint32_t SL_QVR_Open(SL_QVR** outSource, QVRMME_CTX* engine, IL_URL_CTX* url, UT_MSGQ* answerQueue,
                     UT_FileCache* cache);
uint32_t SL_QVR_Play(SL_QVR* source);
uint32_t SL_QVR_Pause(SL_QVR* source);
uint32_t SL_QVR_Stop(SL_QVR* source);
uint32_t SL_QVR_Seek(SL_QVR* source, uint64_t target);
// Asks the thread to free the streams and end; it answers 308.
uint32_t SL_QVR_Close(SL_QVR* source);
// Waits for the thread to end and frees the record and the file cache.
uint32_t SL_QVR_Delete(SL_QVR* source);
bool SL_QVR_SortFunction(const UT_BUFFER_NODE* a, const UT_BUFFER_NODE* b);

// The QVR file source in the source layer's table.
extern const SL_TYPED_SOURCE SL_QVR_TYPED;
