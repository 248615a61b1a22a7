/*
 * Runs at most one background job per engine slot, each on its own thread, and reports its result
 * through the client callback. A slot stays taken after its job has returned, until a close joins
 * the thread and frees the record. Stopping only raises a flag that the job must poll.
 */
#include "IL_Worker.h"

#include <new>

#include "IL.h"

struct IL_WORKER {
    PL_HTHREAD thread = nullptr;
    QVRMME_CTX* engine = nullptr;
    uint32_t ack = 0;
    IL_WORKER_JOB job;
    std::atomic<bool> stop{false};
};

namespace {

uint32_t WorkerThreadFunc(void* context)
{
    auto* worker = static_cast<IL_WORKER*>(context);
    const uint32_t result = worker->job(worker->stop);
    IL_Acknowledge(worker->engine, worker->ack, result, 0, 0, 0);
    return 0;
}

// Emptying the slot under the lock lets just one of two racing closers get the record, and leaves
// the join to run unlocked.
IL_WORKER* TakeWorker(QVRMME_CTX* engine, IL_WORKER_SLOT slot)
{
    std::lock_guard<std::mutex> lock(engine->workerLock);
    IL_WORKER* worker = engine->workers[slot];
    engine->workers[slot] = nullptr;
    return worker;
}

}  // namespace

uint32_t IL_WorkerOpen(QVRMME_CTX* engine, IL_WORKER_SLOT slot, uint32_t ack, IL_WORKER_JOB job)
{
    if (!engine || slot >= IL_WORKER_SLOTS || !job) return QM_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(engine->workerLock);
    if (engine->workers[slot]) return QM_ERR_INVALID_STATE;
    auto* worker = new (std::nothrow) IL_WORKER;
    if (!worker) return QM_ERR_NO_MEMORY;
    worker->engine = engine;
    worker->ack = ack;
    worker->job = std::move(job);
    // The thread may run at once, so the fields it reads are filled before this.
    if (!PL_ThreadCreate(&worker->thread, WorkerThreadFunc, worker, PL_THREAD_CLASS_NORMAL)) {
        delete worker;
        return QM_ERR_SYSTEM;
    }
    engine->workers[slot] = worker;
    return QM_ERR_OK;
}

uint32_t IL_WorkerStop(QVRMME_CTX* engine, IL_WORKER_SLOT slot)
{
    if (!engine || slot >= IL_WORKER_SLOTS) return QM_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(engine->workerLock);
    // The lock keeps a concurrent close from freeing the record here.
    if (engine->workers[slot]) engine->workers[slot]->stop = true;
    return QM_ERR_OK;
}

// Must not be called from the slot's own job or its acknowledgement callback, which would wait for
// itself.
uint32_t IL_WorkerClose(QVRMME_CTX* engine, IL_WORKER_SLOT slot)
{
    if (!engine || slot >= IL_WORKER_SLOTS) return QM_ERR_INVALID_ARG;
    IL_WORKER* worker = TakeWorker(engine, slot);
    if (!worker) return QM_ERR_OK;
    worker->stop = true;
    PL_ThreadClose(worker->thread);  // joins: the job and its acknowledgement are over
    delete worker;
    return QM_ERR_OK;
}

void IL_WorkerCloseAll(QVRMME_CTX* engine)
{
    for (uint32_t slot = 0; slot < IL_WORKER_SLOTS; ++slot) IL_WorkerClose(engine, static_cast<IL_WORKER_SLOT>(slot));
}
