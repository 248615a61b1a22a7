/*
 * Runs threads, counting semaphores, recursive mutexes, condition variables and the millisecond
 * clock on top of the C++ library and pthreads. Clock reads and sleeps go through one exchangeable
 * time source held in an atomic pointer: the system clock, a scaled form of it, or a source given
 * by a test. Waiting for work rests on one waker per thread: the waiting thread puts its waker on
 * a wake list, and whoever brings work sets the waker's pending flag and notifies it. Semaphore
 * time-outs and wall-clock seconds do not follow the time source.
 */
#include "PL_Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

// The thread must be joined or detached before the record is deleted, because destroying a
// joinable std::thread ends the process. PL_ThreadClose sees to that.
struct PL_THREAD_REC {
    std::thread thread;
};

// count is read and changed only under lock and stays between 0 and PL_SEM_MAX_COUNT.
struct PL_SEM_REC {
    std::mutex lock;
    std::condition_variable available;
    uint32_t count = 0;
};

struct PL_MUTEX_REC {
    pthread_mutex_t mutex;
};

struct PL_COND {
    pthread_cond_t cond;
};

// pending is guarded by the waker's own lock and stays set until its thread's next wait takes it.
// nextFree belongs to the pool and is guarded by the pool's lock.
struct PL_WAKER {
    std::mutex lock;
    std::condition_variable woken;
    bool pending = false;
    PL_WAKER* nextFree = nullptr;
};

namespace {

// One cell for all threads: a failure on another thread can overwrite the code before the caller
// reads it.
std::atomic<int32_t> g_systemError{0};

// Nice values for the classes that ask for more than normal priority. Raising
// priority needs a privilege; without it the thread simply keeps the normal
// priority, which is not an error.
int NiceForClass(uint32_t priorityClass)
{
    // The comparisons rely on the order of the class numbers: 0 to 2 give -10, 3 and 4 give -5, 5
    // to 8 give 0.
    if (priorityClass <= PL_THREAD_CLASS_AUDIO_RENDER) return -10;
    if (priorityClass <= PL_THREAD_CLASS_AUDIO_DECODE) return -5;
    return 0;
}

void RaisePriorityBestEffort(uint32_t priorityClass)
{
    const int nice = NiceForClass(priorityClass);
    // Linux applies the nice value to the single thread named by gettid, so this has to run on the
    // new thread itself, not on its creator.
    if (nice != 0) setpriority(PRIO_PROCESS, gettid(), nice);
}

// ---- time sources ----

uint64_t SystemNow(void*)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

void SystemSleep(void*, uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const PL_TIME_SOURCE g_systemSource{SystemNow, SystemSleep, nullptr};
std::atomic<const PL_TIME_SOURCE*> g_timeSource{&g_systemSource};

// The scaled clock is a straight line through (originReal, originValue) with slope factor.
struct ScaledTime {
    double factor = 1.0;
    uint64_t originReal = 0;
    uint64_t originValue = 0;
};
ScaledTime g_scaled;

uint64_t ScaledNow(void* context)
{
    const auto* scaled = static_cast<const ScaledTime*>(context);
    // With factor 4 and both origins at 1000, a real time of 1250 gives 1000 + 250 x 4 = 2000.
    const uint64_t elapsed = SystemNow(nullptr) - scaled->originReal;
    return scaled->originValue + uint64_t(double(elapsed) * scaled->factor);
}

// Real microseconds that ms milliseconds of the scaled clock take.
int64_t ScaledMicroseconds(const ScaledTime* scaled, uint32_t ms)
{
    // At factor 4 a wait of 100 ms takes 25000 real microseconds. The product is formed in double,
    // so a large ms does not overflow 32 bits.
    return int64_t(ms * 1000.0 / scaled->factor);
}

void ScaledSleep(void* context, uint32_t ms)
{
    const auto* scaled = static_cast<const ScaledTime*>(context);
    std::this_thread::sleep_for(std::chrono::microseconds(ScaledMicroseconds(scaled, ms)));
}

const PL_TIME_SOURCE g_scaledSource{ScaledNow, ScaledSleep, &g_scaled};

const PL_TIME_SOURCE* CurrentSource()
{
    // Pairs with the release stores of the two setters, so a thread that sees g_scaledSource also
    // sees the origins and factor written before it.
    return g_timeSource.load(std::memory_order_acquire);
}

// Real microseconds a wait of ms source milliseconds takes; negative for a
// test's own source, whose sleep is used instead.
int64_t RealWaitMicroseconds(const PL_TIME_SOURCE* source, uint32_t ms)
{
    // Sources are told apart by address, so a test's source gives -1 even if it uses the same
    // functions.
    if (source == &g_systemSource) return int64_t(ms) * 1000;
    if (source == &g_scaledSource) return ScaledMicroseconds(&g_scaled, ms);
    return -1;
}

// Wakers are never freed: a wake list may still name the waker of a thread
// that has ended, and waking it then costs its next owner one more look for
// work at most. A thread's waker goes back to the pool when the thread ends.
class WakerPool {
public:
    PL_WAKER* Take()
    {
        std::lock_guard guard(m_lock);
        if (!m_free) return new PL_WAKER;
        // The free list is a stack: the waker given back last is handed out first.
        PL_WAKER* waker = m_free;
        m_free = waker->nextFree;
        return waker;
    }
    void Give(PL_WAKER* waker)
    {
        std::lock_guard guard(m_lock);
        waker->nextFree = m_free;
        m_free = waker;
    }

private:
    std::mutex m_lock;
    PL_WAKER* m_free = nullptr;
};
WakerPool g_wakers;

// Lives in thread-local storage, so the destructor hands the waker back when the thread ends.
struct OwnWaker {
    PL_WAKER* waker = g_wakers.Take();
    ~OwnWaker() { g_wakers.Give(waker); }
};

PL_WAKER* ThisThreadWaker()
{
    // A thread keeps the same waker for its whole life, which lets PL_WakeListAddSelf find a
    // duplicate by comparing pointers.
    thread_local OwnWaker own;
    return own.waker;
}

void Wake(PL_WAKER* waker)
{
    {
        // The flag is set under the lock, so the wake cannot slip in between the waiter's test of
        // pending and its sleep. Notifying after the unlock is possible because a waker is never
        // freed.
        std::lock_guard guard(waker->lock);
        waker->pending = true;
    }
    waker->woken.notify_one();
}

}  // namespace

// ---- threads ----

uint8_t PL_ThreadCreate(PL_HTHREAD* outThread, PL_THREAD_ROUTINE routine, void* context,
                        uint32_t priorityClass)
{
    if (!outThread || !routine || priorityClass > PL_THREAD_CLASS_LOG) {
        PL_SetSystemError(PL_ERR_THREAD_CREATE);
        return 0;
    }
    auto* record = new (std::nothrow) PL_THREAD_REC;
    if (!record) {
        PL_SetSystemError(PL_ERR_THREAD_CREATE);
        return 0;
    }
    try {
        // The three values are captured by copy because the new thread may outlive this call. The
        // routine's return value is dropped.
        record->thread = std::thread([routine, context, priorityClass] {
            RaisePriorityBestEffort(priorityClass);
            routine(context);
        });
    } catch (const std::system_error&) {
        delete record;
        PL_SetSystemError(PL_ERR_THREAD_CREATE);
        return 0;
    }
    *outThread = record;
    return 1;
}

void PL_ThreadSleep(uint32_t ms)
{
    const PL_TIME_SOURCE* source = CurrentSource();
    source->sleep(source->context, ms);
}

void PL_WakeListAddSelf(PL_WAKE_LIST* list)
{
    PL_WAKER* self = ThisThreadWaker();
    int used = 0;
    // Used slots are packed from the front, so the first null ends the list.
    for (; used < PL_WAKE_LIST_SIZE && list->waker[used]; ++used)
        if (list->waker[used] == self) return;
    if (used == PL_WAKE_LIST_SIZE) {
        // With all 8 slots used, slot 0 is woken and slots 1 to 7 move down to 0 to 6. The loop
        // leaves used at 8, and the decrement makes it 7, the freed last slot.
        Wake(list->waker[0]);
        for (used = 1; used < PL_WAKE_LIST_SIZE; ++used) list->waker[used - 1] = list->waker[used];
        --used;
    }
    list->waker[used] = self;
}

void PL_WakeListWake(PL_WAKE_LIST* list)
{
    for (PL_WAKER*& waker : list->waker) {
        // Entries are packed, so nothing follows the first null.
        if (!waker) return;
        Wake(waker);
        waker = nullptr;
    }
}

namespace {

std::atomic<uint64_t> g_idleTimeouts{0};
std::atomic<uint64_t> g_dueTimeouts{0};

// Waits for a wake of the calling thread or ms of the current time source;
// a wait that ran its whole time is counted in timeouts.
void WaitForWakeOr(uint32_t ms, std::atomic<uint64_t>& timeouts)
{
    const PL_TIME_SOURCE* source = CurrentSource();
    PL_WAKER* self = ThisThreadWaker();
    const int64_t realUs = RealWaitMicroseconds(source, ms);
    // The test's sleep runs before the waker's lock is taken, so a thread calling Wake is not held
    // up by it. Such a wait is not counted as a time-out.
    if (realUs < 0) source->sleep(source->context, ms);
    std::unique_lock lock(self->lock);
    // The predicate is tested before sleeping, so a wake given earlier returns at once. The result
    // is false only when the time ran out with pending still false.
    if (realUs >= 0 &&
        !self->woken.wait_for(lock, std::chrono::microseconds(realUs), [self] { return self->pending; }))
        timeouts.fetch_add(1, std::memory_order_relaxed);
    // Takes the wake. Several wakes given before one wait end only that wait, so the thread has to
    // look for all its work afterwards.
    self->pending = false;
}

}  // namespace

void PL_WaitForWork(uint32_t ms)
{
    WaitForWakeOr(ms, g_idleTimeouts);
}

void PL_WaitForDue(uint32_t ms)
{
    WaitForWakeOr(ms, g_dueTimeouts);
}

PL_WAIT_COUNTS PL_GetWaitCounts()
{
    return {g_idleTimeouts.load(std::memory_order_relaxed), g_dueTimeouts.load(std::memory_order_relaxed)};
}

uint8_t PL_ThreadClose(PL_HTHREAD thread)
{
    if (!thread || !thread->thread.joinable()) {
        PL_SetSystemError(PL_ERR_THREAD_CLOSE);
        return 0;
    }
    // A thread cannot join itself. Once detached it no longer needs the record, which can then be
    // deleted while the routine still runs.
    if (thread->thread.get_id() == std::this_thread::get_id())
        thread->thread.detach();
    else
        thread->thread.join();
    delete thread;
    return 1;
}

// ---- semaphores ----

uint8_t PL_SemCreate(PL_HSEM* outSem, uint32_t initialCount)
{
    if (!outSem) return PL_SetSystemError(PL_ERR_SEM_CREATE), 0;
    *outSem = nullptr;
    // The handle was set to null first, so a refused count leaves the caller with null and not an
    // old value.
    if (initialCount > PL_SEM_MAX_COUNT) return PL_SetSystemError(PL_ERR_SEM_CREATE), 0;
    auto* sem = new (std::nothrow) PL_SEM_REC;
    if (!sem) return PL_SetSystemError(PL_ERR_SEM_CREATE), 0;
    sem->count = initialCount;
    *outSem = sem;
    return 1;
}

uint8_t PL_SemDelete(PL_HSEM sem)
{
    if (!sem) return PL_SetSystemError(PL_ERR_SEM_DELETE), 0;
    // No thread may still be waiting on the semaphore here.
    delete sem;
    return 1;
}

uint8_t PL_SemWait(PL_HSEM sem)
{
    if (!sem) return PL_SetSystemError(PL_ERR_SEM_WAIT), 0;
    std::unique_lock lock(sem->lock);
    // The predicate covers spurious wake-ups and a count that another waiter took first.
    sem->available.wait(lock, [sem] { return sem->count > 0; });
    --sem->count;
    return 1;
}

uint8_t PL_SemWaitTimeout(PL_HSEM sem, uint32_t timeoutMs)
{
    if (!sem) return PL_SetSystemError(PL_ERR_SEM_WAIT), 0;
    std::unique_lock lock(sem->lock);
    if (!sem->available.wait_for(lock, std::chrono::milliseconds(timeoutMs), [sem] { return sem->count > 0; }))
        return 0;
    --sem->count;
    return 1;
}

uint8_t PL_SemSignal(PL_HSEM sem)
{
    if (!sem) return PL_SetSystemError(PL_ERR_SEM_SIGNAL), 0;
    // Notified under the lock: a waiter that owns the semaphore may delete it
    // as soon as it gets the count, so the signal must be finished by then.
    std::lock_guard lock(sem->lock);
    // At the limit the count stays as it is and nobody is notified.
    if (sem->count >= PL_SEM_MAX_COUNT) return PL_SetSystemError(PL_ERR_SEM_SIGNAL), 0;
    ++sem->count;
    sem->available.notify_one();
    return 1;
}

// ---- mutexes ----

uint8_t PL_MutexCreate(PL_HMUTEX* outMutex)
{
    if (!outMutex) return PL_SetSystemError(PL_ERR_MUTEX_CREATE), 0;
    *outMutex = nullptr;
    auto* record = new (std::nothrow) PL_MUTEX_REC;
    if (!record) return PL_SetSystemError(PL_ERR_MUTEX_CREATE), 0;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int result = pthread_mutex_init(&record->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (result != 0) {
        delete record;
        return PL_SetSystemError(PL_ERR_MUTEX_CREATE), 0;
    }
    *outMutex = record;
    return 1;
}

uint8_t PL_MutexDelete(PL_HMUTEX mutex)
{
    // A mutex still held is kept rather than destroyed under its owner.
    if (!mutex || pthread_mutex_destroy(&mutex->mutex) != 0) return PL_SetSystemError(PL_ERR_MUTEX_DELETE), 0;
    delete mutex;
    return 1;
}

uint8_t PL_MutexLock(PL_HMUTEX mutex)
{
    if (!mutex || pthread_mutex_lock(&mutex->mutex) != 0) return PL_SetSystemError(PL_ERR_MUTEX_LOCK), 0;
    return 1;
}

uint8_t PL_MutexUnLock(PL_HMUTEX mutex)
{
    if (!mutex || pthread_mutex_unlock(&mutex->mutex) != 0) return PL_SetSystemError(PL_ERR_MUTEX_UNLOCK), 0;
    return 1;
}

// ---- condition variables ----

uint8_t PL_CondCreate(PL_COND** outCond)
{
    if (!outCond) return 0;
    auto* cond = new (std::nothrow) PL_COND;
    if (!cond) return 0;
    if (pthread_cond_init(&cond->cond, nullptr) != 0) {
        delete cond;
        return 0;
    }
    *outCond = cond;
    return 1;
}

uint8_t PL_CondDelete(PL_COND* cond)
{
    if (!cond || pthread_cond_destroy(&cond->cond) != 0) return PL_SetSystemError(PL_ERR_COND_DELETE), 0;
    delete cond;
    return 1;
}

uint8_t PL_CondWait(PL_COND* cond, PL_HMUTEX mutex)
{
    // pthread_cond_wait gives up one level of the recursive mutex. If the caller held it twice,
    // the mutex would stay locked during the wait and the signalling thread could not get in.
    if (cond && mutex) pthread_cond_wait(&cond->cond, &mutex->mutex);
    return 1;
}

uint8_t PL_CondSignal(PL_COND* cond)
{
    if (cond) pthread_cond_signal(&cond->cond);
    return 1;
}

// ---- clock, time, last error ----

uint64_t PL_GetClock()
{
    const PL_TIME_SOURCE* source = CurrentSource();
    return source->now(source->context);
}

uint32_t PL_Time()
{
    // Wall-clock time can jump when the system clock is set, so intervals belong to PL_GetClock.
    return uint32_t(std::time(nullptr));
}

int32_t PL_SetSystemError(int32_t code)
{
    g_systemError.store(code, std::memory_order_relaxed);
    return code;
}

int32_t PL_GetSystemError()
{
    return g_systemError.load(std::memory_order_relaxed);
}

void PL_SetTimeSource(const PL_TIME_SOURCE* source)
{
    g_timeSource.store(source ? source : &g_systemSource, std::memory_order_release);
}

void PL_SetTimeScale(double factor)
{
    // Written as a negation so that NaN, like zero and negative factors, becomes 1.
    if (!(factor > 0.0)) factor = 1.0;
    // The present clock value is read through the old source before any field changes, so the
    // clock goes on from where it stood. Set to factor 2 at 5000, it shows 5200 after 100 real
    // milliseconds.
    g_scaled.originValue = PL_GetClock();
    g_scaled.originReal = SystemNow(nullptr);
    g_scaled.factor = factor;
    g_timeSource.store(&g_scaledSource, std::memory_order_release);
}
