/*
 * Runs the PL_Thread primitives with real threads: thread handles, semaphores, recursive mutexes,
 * conditions, clocks and wake lists. Thread routines get a context pointer, mostly to a record on
 * the test's stack, so a test has to join the thread or wait for its last signal before that
 * record goes away. Many waits have no bound, so a lost signal shows up as a hang, not as a failed
 * check. Tests that replace the clock put the default source back before they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "PL_Thread.h"
#include "pl_fake_time.h"

namespace {

uint32_t CountUp(void* context)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return 0;
}

TEST(PlThread, PriorityClassesAboveEightAreRefusedAndOthersRun)
{
    for (uint32_t priorityClass = 0; priorityClass <= 9; ++priorityClass) {
        SCOPED_TRACE(priorityClass);
        // Lives for one round only, which is enough because the close below joins the thread
        // before the round ends.
        std::atomic<int> ran{0};
        PL_HTHREAD thread = nullptr;
        PL_SetSystemError(0);
        const uint8_t created = PL_ThreadCreate(&thread, CountUp, &ran, priorityClass);
        if (priorityClass > 8) {
            EXPECT_EQ(created, 0);
            EXPECT_EQ(PL_GetSystemError(), PL_ERR_THREAD_CREATE);
            EXPECT_EQ(thread, nullptr);
            continue;
        }
        // Raising the priority may be refused without privileges; the thread
        // runs all the same.
        ASSERT_EQ(created, 1);
        ASSERT_EQ(PL_ThreadClose(thread), 1);  // joins
        EXPECT_EQ(ran.load(), 1);
    }
}

// The handle is atomic because the new thread may run before the test has stored it; done reports
// that the close succeeded.
struct SelfClosing {
    std::atomic<PL_HTHREAD> handle{nullptr};
    PL_HSEM done = nullptr;
};

uint32_t CloseSelf(void* context)
{
    auto* self = static_cast<SelfClosing*>(context);
    PL_HTHREAD thread;
    // Spins until the test publishes the handle.
    while (!(thread = self->handle.load())) {
    }
    const uint8_t closed = PL_ThreadClose(thread);
    PL_HSEM done = self->done;
    // The last use of anything the test owns: once signalled, the test may return and its record
    // is gone. A refused close sends no signal.
    if (closed) PL_SemSignal(done);
    return 0;
}

TEST(PlThread, ThreadMayReleaseItsOwnHandle)
{
    SelfClosing self;
    ASSERT_EQ(PL_SemCreate(&self.done, 0), 1);
    PL_HTHREAD thread = nullptr;
    ASSERT_EQ(PL_ThreadCreate(&thread, CloseSelf, &self, PL_THREAD_CLASS_NORMAL), 1);
    // From here the handle belongs to the new thread, so the test waits on done and must not close
    // the handle itself.
    self.handle.store(thread);
    EXPECT_EQ(PL_SemWait(self.done), 1);
    PL_SemDelete(self.done);
    EXPECT_EQ(PL_ThreadClose(nullptr), 0);
    EXPECT_EQ(PL_GetSystemError(), PL_ERR_THREAD_CLOSE);
}

TEST(PlSem, CountsAndRefusesBeyondTheMaximum)
{
    PL_HSEM sem = nullptr;
    ASSERT_EQ(PL_SemCreate(&sem, 0), 1);
    // A time-out of 0 turns the wait into a poll.
    EXPECT_EQ(PL_SemWaitTimeout(sem, 0), 0);  // count 0: nothing to take
    for (int i = 0; i < PL_SEM_MAX_COUNT; ++i) ASSERT_EQ(PL_SemSignal(sem), 1);
    PL_SetSystemError(0);
    EXPECT_EQ(PL_SemSignal(sem), 0);
    EXPECT_EQ(PL_GetSystemError(), PL_ERR_SEM_SIGNAL);
    EXPECT_EQ(PL_SemWait(sem), 1);
    EXPECT_EQ(PL_SemSignal(sem), 1);  // room again after one wait
    EXPECT_EQ(PL_SemDelete(sem), 1);

    // Starts as a non-null dummy to prove that a failed create overwrites the handle with null.
    PL_HSEM tooMany = reinterpret_cast<PL_HSEM>(1);
    EXPECT_EQ(PL_SemCreate(&tooMany, PL_SEM_MAX_COUNT + 1), 0);
    EXPECT_EQ(tooMany, nullptr);
    EXPECT_EQ(PL_GetSystemError(), PL_ERR_SEM_CREATE);
}

struct Handoff {
    PL_HSEM go;
    PL_HSEM done;
    std::atomic<int> passed{0};
};

uint32_t WaitThenReport(void* context)
{
    auto* handoff = static_cast<Handoff*>(context);
    PL_SemWait(handoff->go);
    handoff->passed.fetch_add(1);
    PL_SemSignal(handoff->done);
    return 0;
}

TEST(PlSem, WaiterPassesOnlyAfterASignal)
{
    Handoff handoff;
    ASSERT_EQ(PL_SemCreate(&handoff.go, 0), 1);
    ASSERT_EQ(PL_SemCreate(&handoff.done, 0), 1);
    PL_HTHREAD thread = nullptr;
    ASSERT_EQ(PL_ThreadCreate(&thread, WaitThenReport, &handoff, PL_THREAD_CLASS_NORMAL), 1);
    // Gives the thread 20 ms to slip past its wait wrongly. A thread that has not started yet
    // gives the same result, so a slow machine cannot fail this check.
    EXPECT_EQ(PL_SemWaitTimeout(handoff.done, 20), 0);
    EXPECT_EQ(handoff.passed.load(), 0);
    PL_SemSignal(handoff.go);
    EXPECT_EQ(PL_SemWait(handoff.done), 1);
    EXPECT_EQ(handoff.passed.load(), 1);
    // Joins before the semaphores are deleted, since the thread may still be inside its final
    // PL_SemSignal.
    PL_ThreadClose(thread);
    PL_SemDelete(handoff.go);
    PL_SemDelete(handoff.done);
}

uint32_t LockAndUnlock(void* context)
{
    auto* mutex = static_cast<PL_HMUTEX>(context);
    return PL_MutexLock(mutex) && PL_MutexUnLock(mutex) ? 0 : 1;
}

TEST(PlMutex, IsRecursive)
{
    PL_HMUTEX mutex = nullptr;
    ASSERT_EQ(PL_MutexCreate(&mutex), 1);
    ASSERT_EQ(PL_MutexLock(mutex), 1);
    ASSERT_EQ(PL_MutexLock(mutex), 1);
    EXPECT_EQ(PL_MutexUnLock(mutex), 1);
    EXPECT_EQ(PL_MutexUnLock(mutex), 1);
    // Fully released after one unlock per lock: another thread gets it.
    PL_HTHREAD thread = nullptr;
    // If one lock were still held, the thread would block and the joining close below would not
    // return.
    ASSERT_EQ(PL_ThreadCreate(&thread, LockAndUnlock, mutex, PL_THREAD_CLASS_NORMAL), 1);
    EXPECT_EQ(PL_ThreadClose(thread), 1);
    EXPECT_EQ(PL_MutexDelete(mutex), 1);
    EXPECT_EQ(PL_MutexLock(nullptr), 0);
    EXPECT_EQ(PL_GetSystemError(), PL_ERR_MUTEX_LOCK);
}

// Producer/consumer through one condition and a predicate loop, the way the
// queue and the log use it.
struct Mailbox {
    PL_HMUTEX mutex;
    PL_COND* changed;
    // Zero means empty, which is why the producer sends 1 to 1000.
    int value = 0;
    int taken = 0;
};

// Waits for an empty box, fills it and signals. One condition serves both directions because the
// box cannot be full and empty at once, so the producer and the single consumer never both have
// reason to wait. The mutex is held from the check into the wait, so no change can slip between
// them.
uint32_t Produce(void* context)
{
    auto* box = static_cast<Mailbox*>(context);
    for (int i = 1; i <= 1000; ++i) {
        PL_MutexLock(box->mutex);
        while (box->value != 0) PL_CondWait(box->changed, box->mutex);
        box->value = i;
        PL_CondSignal(box->changed);
        PL_MutexUnLock(box->mutex);
    }
    return 0;
}

TEST(PlCond, HandsOverEveryValueInOrder)
{
    Mailbox box;
    ASSERT_EQ(PL_MutexCreate(&box.mutex), 1);
    ASSERT_EQ(PL_CondCreate(&box.changed), 1);
    EXPECT_EQ(PL_CondSignal(box.changed), 1);  // nobody waits: not remembered
    PL_HTHREAD producer = nullptr;
    ASSERT_EQ(PL_ThreadCreate(&producer, Produce, &box, PL_THREAD_CLASS_NORMAL), 1);
    std::vector<int> received;
    while (received.size() < 1000) {
        PL_MutexLock(box.mutex);
        while (box.value == 0) PL_CondWait(box.changed, box.mutex);
        received.push_back(box.value);
        box.value = 0;
        PL_CondSignal(box.changed);
        PL_MutexUnLock(box.mutex);
    }
    PL_ThreadClose(producer);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(received[i], i + 1);
    EXPECT_EQ(PL_CondDelete(box.changed), 1);
    EXPECT_EQ(PL_MutexDelete(box.mutex), 1);
}

TEST(PlClock, SystemClockNeverDecreasesAndScaledClockRunsFaster)
{
    // The last unscaled reading is kept to compare across the switch to the scaled clock.
    uint64_t previous = PL_GetClock();
    for (int i = 0; i < 10000; ++i) {
        const uint64_t now = PL_GetClock();
        ASSERT_GE(now, previous);
        previous = now;
    }
    PL_SetTimeScale(1000.0);
    const uint64_t before = PL_GetClock();
    PL_ThreadSleep(2000);  // 2 ms of real time
    const uint64_t after = PL_GetClock();
    PL_SetTimeSource(nullptr);
    EXPECT_GE(after - before, 2000u);
    EXPECT_GE(after, previous);  // the switch kept the clock continuous
}

TEST(PlClock, InjectedSourceDrivesClockAndSleep)
{
    FakeTime time;
    // 0xFFFFFFF0 plus 0x20 is 0x100000010; a clock cut to 32 bits would show 0x10.
    time.Set(0xFFFFFFF0ull);
    EXPECT_EQ(PL_GetClock(), 0xFFFFFFF0ull);
    PL_ThreadSleep(0x20);  // past the 32-bit boundary, no wrap
    EXPECT_EQ(PL_GetClock(), 0x100000010ull);
}

// A wait bound long enough that a lost wake-up fails the test by time-out.
constexpr uint32_t kLongWaitMs = 600000;

// Shared by all the threads of the test: lock guards the list, and listed is signalled once per
// thread that has joined it.
struct WakeListUser {
    PL_WAKE_LIST* list;
    PL_HMUTEX lock;
    PL_HSEM listed;
};

// Signals listed before waiting, so a wake may arrive before PL_WaitForWork starts; it has to be
// remembered, or the thread would sleep out the whole bound.
uint32_t ListThenWait(void* context)
{
    auto* user = static_cast<WakeListUser*>(context);
    PL_MutexLock(user->lock);
    PL_WakeListAddSelf(user->list);
    PL_MutexUnLock(user->lock);
    PL_SemSignal(user->listed);
    PL_WaitForWork(kLongWaitMs);
    return 0;
}

// Four threads fill a list; the fifth wakes the oldest to take its place,
// and one wake of the list reaches the other four, whether it comes before
// or during their wait.
TEST(PlWake, AFullListWakesItsOldestAndAWakeReachesEveryoneOnIt)
{
    PL_WAKE_LIST list{};
    WakeListUser user{&list, nullptr, nullptr};
    ASSERT_EQ(PL_MutexCreate(&user.lock), 1);
    ASSERT_EQ(PL_SemCreate(&user.listed, 0), 1);
    PL_HTHREAD threads[PL_WAKE_LIST_SIZE + 1] = {};
    for (PL_HTHREAD& thread : threads) {
        ASSERT_EQ(PL_ThreadCreate(&thread, ListThenWait, &user, PL_THREAD_CLASS_NORMAL), 1);
        // Waiting for each thread to be listed before starting the next fixes the order, so
        // threads[0] is the oldest entry.
        ASSERT_EQ(PL_SemWait(user.listed), 1);
    }
    EXPECT_EQ(PL_ThreadClose(threads[0]), 1);  // woken to make room
    // Waking uses the same lock as adding, so the list cannot change during the wake.
    PL_MutexLock(user.lock);
    PL_WakeListWake(&list);
    PL_MutexUnLock(user.lock);
    for (PL_WAKER* waker : list.waker) EXPECT_EQ(waker, nullptr);
    for (int i = 1; i <= PL_WAKE_LIST_SIZE; ++i) EXPECT_EQ(PL_ThreadClose(threads[i]), 1);
    PL_SemDelete(user.listed);
    PL_MutexDelete(user.lock);
}

TEST(PlWake, AWaitForWorkUnderAFakeClockMovesItAsASleep)
{
    FakeTime time;
    time.Set(100);
    // Nothing wakes this thread, so the full 7 ms pass on the fake clock, from 100 to 107, through
    // FakeTime's Sleep.
    PL_WaitForWork(7);
    EXPECT_EQ(PL_GetClock(), 107u);
}

TEST(PlTime, WallClockSeconds)
{
    const uint32_t now = PL_Time();
    // A floor in seconds since the Unix epoch, which a count of seconds since start-up would not
    // reach.
    EXPECT_GT(now, 1700000000u);
    EXPECT_EQ(PL_SetSystemError(42), 42);
    EXPECT_EQ(PL_GetSystemError(), 42);
}

}  // namespace
