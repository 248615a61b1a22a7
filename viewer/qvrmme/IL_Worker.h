#pragma once

// The engine's one-pass workers (camera discovery, AVI export, QVR repair,
// MP4 repair): one slot each in the engine. A worker runs its job once on
// a thread of its own, then calls the client's callback once with
// (ack << 24) | the job's result. Closing a slot asks the job to stop,
// waits for the thread and frees the worker; QVRMME_Delete closes every
// slot, so no worker outlives its engine.
//
// A new worker needs only a slot below and an Open/Close pair such as
//     return IL_WorkerOpen(engine, IL_WORKER_EXPORT, QM_CMD_ACK_EXPORT_END,
//                          [args](const std::atomic<bool>& stop) { return Export(args, stop); });
//     return IL_WorkerClose(engine, IL_WORKER_EXPORT);

#include <atomic>
#include <cstdint>
#include <functional>

struct QVRMME_CTX;
struct IL_WORKER;

enum IL_WORKER_SLOT : uint32_t {
    IL_WORKER_DISCOVERY = 0,
    IL_WORKER_EXPORT,
    IL_WORKER_RECOVER_QVR,
    IL_WORKER_RECOVER_MP4,
    IL_WORKER_SLOTS
};

// The job: runs on the worker thread, checks stop where it can end early,
// returns the acknowledgement's result.
using IL_WORKER_JOB = std::function<uint32_t(const std::atomic<bool>& stop)>;

// 0 when the worker runs; 2 for a null engine; 3 when the slot is in use;
// 5 or 6 when the worker cannot be made or started.
uint32_t IL_WorkerOpen(QVRMME_CTX* engine, IL_WORKER_SLOT slot, uint32_t ack, IL_WORKER_JOB job);
// Stops the slot's worker, waits for it and frees it; 0 also for an idle
// slot, 2 for a null engine.
uint32_t IL_WorkerClose(QVRMME_CTX* engine, IL_WORKER_SLOT slot);
// Asks the slot's worker to stop without waiting; 0 also for an idle slot.
uint32_t IL_WorkerStop(QVRMME_CTX* engine, IL_WORKER_SLOT slot);
void IL_WorkerCloseAll(QVRMME_CTX* engine);
