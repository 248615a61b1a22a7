#pragma once

#include <cstdint>

// Platform layer: threads, counting semaphores, recursive mutexes, condition
// variables, the millisecond clock, wall-clock seconds and the process-wide
// last-error cell. Operations that can fail return 1 on success and 0 on
// failure and store a code in the last-error cell.

typedef struct PL_THREAD_REC* PL_HTHREAD;
typedef struct PL_SEM_REC* PL_HSEM;
typedef struct PL_MUTEX_REC* PL_HMUTEX;
struct PL_COND;

typedef uint32_t (*PL_THREAD_ROUTINE)(void* context);

// Priority classes: 0 engine, 1 video render, 2 audio render, 3 video decode,
// 4 audio decode, 5 sources and workers, 8 log writer; above 8 is refused.
enum : uint32_t {
    PL_THREAD_CLASS_ENGINE = 0,
    PL_THREAD_CLASS_VIDEO_RENDER = 1,
    PL_THREAD_CLASS_AUDIO_RENDER = 2,
    PL_THREAD_CLASS_VIDEO_DECODE = 3,
    PL_THREAD_CLASS_AUDIO_DECODE = 4,
    PL_THREAD_CLASS_NORMAL = 5,
    PL_THREAD_CLASS_LOG = 8,
};

enum { PL_SEM_MAX_COUNT = 100000 };

// Last-error codes of the thread and synchronisation calls.
enum : int32_t {
    PL_ERR_THREAD_CREATE = 9,
    PL_ERR_THREAD_CLOSE = 10,
    PL_ERR_SEM_CREATE = 11,
    PL_ERR_SEM_DELETE = 12,
    PL_ERR_SEM_WAIT = 13,
    PL_ERR_SEM_SIGNAL = 14,
    PL_ERR_MUTEX_CREATE = 15,
    PL_ERR_MUTEX_DELETE = 16,
    PL_ERR_MUTEX_LOCK = 17,
    PL_ERR_MUTEX_UNLOCK = 18,
    PL_ERR_COND_DELETE = 20,
};

// Starts routine(context) on a new thread. The priority is raised on a best
// effort basis: without the privilege the thread runs at normal priority.
uint8_t PL_ThreadCreate(PL_HTHREAD* outThread, PL_THREAD_ROUTINE routine, void* context,
                        uint32_t priorityClass);
// Sleeps for ms milliseconds of the current time source.
void PL_ThreadSleep(uint32_t ms);
// Waits for the thread to end and releases it. Called from the thread
// itself it only releases the handle and lets the thread run out.
uint8_t PL_ThreadClose(PL_HTHREAD thread);

uint8_t PL_SemCreate(PL_HSEM* outSem, uint32_t initialCount);
uint8_t PL_SemDelete(PL_HSEM sem);
uint8_t PL_SemWait(PL_HSEM sem);
// Waits at most timeoutMs real milliseconds; 0 without a code on time-out.
uint8_t PL_SemWaitTimeout(PL_HSEM sem, uint32_t timeoutMs);
// Fails with code 14 when the count would pass PL_SEM_MAX_COUNT.
uint8_t PL_SemSignal(PL_HSEM sem);

// Recursive: the owner may lock again and unlocks as often.
uint8_t PL_MutexCreate(PL_HMUTEX* outMutex);
uint8_t PL_MutexDelete(PL_HMUTEX mutex);
uint8_t PL_MutexLock(PL_HMUTEX mutex);
uint8_t PL_MutexUnLock(PL_HMUTEX mutex);

// Condition variable over a PL mutex locked once by the caller. A signal
// wakes one thread that waits now and is not remembered otherwise; callers
// re-test their predicate in a loop.
uint8_t PL_CondCreate(PL_COND** outCond);
uint8_t PL_CondDelete(PL_COND* cond);
uint8_t PL_CondWait(PL_COND* cond, PL_HMUTEX mutex);
uint8_t PL_CondSignal(PL_COND* cond);

// Waiting for work. A thread that looks for work in a queue or buffer and
// finds none is put on that queue's or buffer's wake list (under the owner's
// lock); whatever then brings work wakes every thread on the list and
// empties it. PL_WaitForWork waits for a wake of the calling thread or at
// most ms milliseconds of the current time source; a wake given while the
// thread was busy ends its next wait at once, so none is lost between a look
// for work and the wait. Whatever a thread waits for has a list that
// announces it (a queue, a buffer, the URL's shared state, the play clock),
// so the bound is only a safety net (PL_WAIT_BOUND_MS). Under a test's own time source the wait is that source's sleep, so a fake
// clock moves as with PL_ThreadSleep.
struct PL_WAKER;
enum { PL_WAKE_LIST_SIZE = 8 };
struct PL_WAKE_LIST {
    PL_WAKER* waker[PL_WAKE_LIST_SIZE];  // all null: nobody waits
};
// Adds the calling thread once; a full list wakes its oldest entry (which
// then looks again) to make room.
void PL_WakeListAddSelf(PL_WAKE_LIST* list);
// Wakes every thread on the list and empties it.
void PL_WakeListWake(PL_WAKE_LIST* list);
void PL_WaitForWork(uint32_t ms);
// Bound of a wait for work whose every source wakes the waiter: it only
// keeps a wake that was never given from stopping the thread for good.
enum : uint32_t { PL_WAIT_BOUND_MS = 1000 };
// The same wait for a thread that has work due at a time: ms is the time
// left until then, at which the wait ends as planned.
void PL_WaitForDue(uint32_t ms);

// Process-wide counts of the waits above, for benchmarks: waits for work
// that ended by their bound, and waits for a due time that reached it.
struct PL_WAIT_COUNTS {
    uint64_t idleTimeouts;
    uint64_t dueTimeouts;
};
PL_WAIT_COUNTS PL_GetWaitCounts();

// Monotonic milliseconds from the current time source; never decreases.
uint64_t PL_GetClock();
// Seconds since 1970-01-01 00:00 UTC.
uint32_t PL_Time();

// Stores code in the last-error cell and returns it.
int32_t PL_SetSystemError(int32_t code);
int32_t PL_GetSystemError();

// Time source behind PL_GetClock and PL_ThreadSleep. The system source reads
// CLOCK_MONOTONIC. Tests install their own source, or scale the system one
// (clock = real time x factor, sleep = ms / factor) so that media plays
// faster with every ratio kept. Change the source only while no engine runs;
// the source record must outlive its use.
struct PL_TIME_SOURCE {
    uint64_t (*now)(void* context);
    void (*sleep)(void* context, uint32_t ms);
    void* context;
};
void PL_SetTimeSource(const PL_TIME_SOURCE* source);  // null: the system source
void PL_SetTimeScale(double factor);                  // system source at factor x
