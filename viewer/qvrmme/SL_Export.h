#pragma once

// AVI export of a finished QVR recording: a one-pass worker copies the
// records of a time range (from the key frame at or before its start, up to
// and including its end) into the engine's AVI layout, with the parameter
// sets in front of every frame. Nothing is decoded. The end comes back once
// as acknowledgement 20 with the real result; whenever that result is not
// 0 (a source that is no complete recording, a failed read or write, a full
// disk, a stop) the destination file is removed.

#include <atomic>
#include <cstdint>

#include "QVRMME_Types.h"

struct UT_LOG;

// Starts the export as the engine's export worker (acknowledgement 20).
uint32_t SL_Export_Open(QVRMME_CTX* engine, const char* sourcePath, uint32_t startMs, uint32_t endMs,
                        const char* destinationPath);
// Asks the worker to stop after the current record.
uint32_t SL_Export_Stop(QVRMME_CTX* engine);
// Stops the worker if it still runs, waits for it and frees it.
uint32_t SL_Export_Close(QVRMME_CTX* engine);

// The export itself, on the calling thread; answers the acknowledgement's
// result (3 when stopped). Its diagnostic lines go to log when one is given.
uint32_t SL_Export_File(const char* sourcePath, uint32_t startMs, uint32_t endMs, const char* destinationPath,
                        const std::atomic<bool>* stop, UT_LOG* log = nullptr);
