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

struct SL_EXPORT;

// Starts the worker; on 0 the record is handed out. The worker calls
// ack(engine, user, (20 << 24) | result, 0, 0) once when it is done.
uint32_t SL_Export_Open(SL_EXPORT** out, QVRMME_CTX* engine, QVRMME_ACK_CALLBACK ack, void* user,
                        const char* sourcePath, uint32_t startMs, uint32_t endMs, const char* destinationPath);
// Asks the worker to stop after the current record and waits for it; the
// record stays for SL_Export_Close.
uint32_t SL_Export_Stop(SL_EXPORT* exporter);
// Stops the worker if it still runs, waits for it and frees the record.
uint32_t SL_Export_Close(SL_EXPORT* exporter);

// The export itself, on the calling thread; answers the acknowledgement's
// result (3 when stopped).
uint32_t SL_Export_File(const char* sourcePath, uint32_t startMs, uint32_t endMs, const char* destinationPath,
                        const std::atomic<bool>* stop);
