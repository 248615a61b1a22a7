#pragma once

// In-place repair of a recording the recorder could not finish (power
// loss): walks the DATA records from the front, stops at the first record
// that cannot be trusted, writes an INDX chunk behind the last good record,
// covers the rest of the file with a "SKIP" chunk and patches DURA and the
// DATA size. The result comes back once as acknowledgement 21.

#include <atomic>
#include <cstdint>

#include "QVRMME_Types.h"

struct SL_RECOVER_QVR;

// Starts the one-pass worker; on 0 the record is handed out. The worker
// calls ack(engine, user, (21 << 24) | result, 0, 0) once when it is done.
uint32_t SL_RecoverQVR_Open(SL_RECOVER_QVR** out, QVRMME_CTX* engine, QVRMME_ACK_CALLBACK ack,
                            void* user, const char* path);
// Stops the worker if it still runs, waits for it and frees the record.
uint32_t SL_RecoverQVR_Close(SL_RECOVER_QVR* repair);

// The repair itself, on the calling thread; a stop request seen during the
// walk leaves the file untouched. Returns the acknowledgement's result.
uint32_t QVR_RepairFile(const char* path, const std::atomic<bool>* stop);
