#pragma once

// In-place repair of a recording the recorder could not finish (power
// loss): walks the DATA records from the front, stops at the first record
// that cannot be trusted, writes an INDX chunk behind the last good record,
// covers the rest of the file with a "SKIP" chunk and patches DURA and the
// DATA size. The result comes back once as acknowledgement 21.

#include <atomic>
#include <cstdint>

#include "QVRMME_Types.h"

// Starts the repair as the engine's QVR-repair worker (acknowledgement 21).
uint32_t SL_RecoverQVR_Open(QVRMME_CTX* engine, const char* path);
uint32_t SL_RecoverQVR_Close(QVRMME_CTX* engine);

// The repair itself, on the calling thread; a stop request seen during the
// walk leaves the file untouched. Returns the acknowledgement's result.
uint32_t QVR_RepairFile(const char* path, const std::atomic<bool>* stop);
// The same for a file that cannot grow (a recording cut by a full file
// system or a file-size limit): only the records after which the index
// and the filler fit in the file as it is are kept; *lastKeptMs (when
// given) gets the last kept record's time, ms after the file's start.
uint32_t QVR_RepairFileWithinSize(const char* path, uint32_t* lastKeptMs);
