#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "QVRMME_Types.h"
#include "UT_CLOCK.h"
#include "pl_fake_time.h"

namespace {

class UtClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_time.Set(1000000);
        ASSERT_EQ(UT_CLOCK_Create(&m_clock, 0), QM_ERR_OK);
    }
    void TearDown() override { UT_CLOCK_Delete(m_clock); }

    FakeTime m_time;
    UT_CLOCK* m_clock = nullptr;
};

TEST_F(UtClock, CreationAndNullArguments)
{
    UT_CLOCK* other = nullptr;
    EXPECT_EQ(UT_CLOCK_Create(&other, 1), QM_ERR_INVALID_ARG);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(UT_CLOCK_Create(nullptr, 0), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_CLOCK_GetState(m_clock), UT_CLOCK_PAUSED);
    EXPECT_EQ(UT_CLOCK_GetSpeed(m_clock), 1.0);
    m_time.Advance(5000);
    EXPECT_EQ(UT_CLOCK_GetClock(m_clock), 0u);  // a new clock stays at 0 until played

    EXPECT_EQ(UT_CLOCK_GetClock(nullptr), 0u);
    EXPECT_EQ(UT_CLOCK_GetSpeed(nullptr), 0.0);
    EXPECT_EQ(UT_CLOCK_Play(nullptr), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_CLOCK_SetClock(nullptr, 1), QM_ERR_INVALID_ARG);
    UT_CLOCK_Delete(nullptr);
}

TEST_F(UtClock, SetPlayPauseAndResume)
{
    UT_CLOCK_SetClock(m_clock, 5000);
    UT_CLOCK_Play(m_clock);
    m_time.Advance(250);
    EXPECT_EQ(UT_CLOCK_GetClock(m_clock), 5250u);
    UT_CLOCK_Play(m_clock);  // already running: nothing changes
    m_time.Advance(750);
    EXPECT_EQ(UT_CLOCK_GetClock(m_clock), 6000u);

    UT_CLOCK_Pause(m_clock);
    m_time.Advance(10000);
    EXPECT_EQ(UT_CLOCK_GetClock(m_clock), 6000u);
    UT_CLOCK_Pause(m_clock);
    EXPECT_EQ(UT_CLOCK_GetClock(m_clock), 6000u);
    UT_CLOCK_Play(m_clock);
    m_time.Advance(40);
    EXPECT_EQ(UT_CLOCK_GetClock(m_clock), 6040u);
}

TEST_F(UtClock, StopPausesThenResetBringsItToZero)
{
    UT_CLOCK_SetClock(m_clock, 9000);
    UT_CLOCK_SetSpeed(m_clock, 2.0);
    UT_CLOCK_Play(m_clock);
    m_time.Advance(100);
    UT_CLOCK_Pause(m_clock);
    UT_CLOCK_Reset(m_clock);
    m_time.Advance(100);
    EXPECT_EQ(UT_CLOCK_GetClock(m_clock), 0u);
    EXPECT_EQ(UT_CLOCK_GetState(m_clock), UT_CLOCK_PAUSED);
    EXPECT_EQ(UT_CLOCK_GetSpeed(m_clock), 2.0);  // speed survives the reset
}

// Play for a while at one speed, change the speed (with or without setting the
// clock first), run on, pause and resume: the position continues from where
// it was at each change and moves at the new rate.
struct SpeedCase {
    double first;
    double second;
    bool setClockBeforeSpeed;
    uint64_t expected;
};

TEST_F(UtClock, SpeedChangesRebaseWithoutAJump)
{
    const SpeedCase cases[] = {
        {1.0, 2.0, false, 10000 + 1000 + 1000 + 300 * 2},  // 1000 at 1x, 500 at 2x, pause, 300 at 2x
        {1.0, 0.5, false, 10000 + 1000 + 250 + 150},
        {2.0, 1.0, false, 10000 + 2000 + 500 + 300},
        {0.5, 2.0, false, 10000 + 500 + 1000 + 600},
        {1.0, 2.0, true, 10000 + 1000 + 1000 + 600},     // the engine's way: set, then speed
        {1.0, 1.0, false, 10000 + 1000 + 500 + 300},
    };
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " -> " << c.second << " set " << c.setClockBeforeSpeed);
        UT_CLOCK_Pause(m_clock);
        UT_CLOCK_SetSpeed(m_clock, c.first);
        UT_CLOCK_SetClock(m_clock, 10000);
        UT_CLOCK_Play(m_clock);
        m_time.Advance(1000);
        const uint64_t before = UT_CLOCK_GetClock(m_clock);
        if (c.setClockBeforeSpeed) UT_CLOCK_SetClock(m_clock, before);
        ASSERT_EQ(UT_CLOCK_SetSpeed(m_clock, c.second), QM_ERR_OK);
        EXPECT_EQ(UT_CLOCK_GetClock(m_clock), before);  // no jump at the change
        m_time.Advance(500);
        UT_CLOCK_Pause(m_clock);
        const uint64_t held = UT_CLOCK_GetClock(m_clock);
        m_time.Advance(5000);
        EXPECT_EQ(UT_CLOCK_GetClock(m_clock), held);
        UT_CLOCK_Play(m_clock);
        m_time.Advance(300);
        EXPECT_EQ(UT_CLOCK_GetClock(m_clock), c.expected);
    }
}

TEST_F(UtClock, SpeedsThatCannotRunAreRefused)
{
    UT_CLOCK_SetSpeed(m_clock, 2.0);
    for (double speed : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(UT_CLOCK_SetSpeed(m_clock, speed), QM_ERR_INVALID_ARG) << speed;
        EXPECT_EQ(UT_CLOCK_GetSpeed(m_clock), 2.0);
    }
    EXPECT_EQ(UT_CLOCK_SetSpeed(nullptr, 1.0), QM_ERR_INVALID_ARG);
}

// Real time left until the clock reaches a position: counted at the
// clock's speed and rounded up, 0 once reached, without end while paused
// short of it.
TEST_F(UtClock, RealTimeUntilAPositionFollowsTheSpeed)
{
    const struct {
        double speed;
        bool running;
        uint64_t position;
        uint64_t expected;
    } cases[] = {
        {1.0, true, 10100, 100},  {4.0, true, 10100, 25},   {4.0, true, 10101, 26},
        {0.5, true, 10100, 200},  {1.0, true, 10000, 0},    {2.0, true, 9000, 0},
        {1.0, false, 10100, UINT64_MAX}, {1.0, false, 10000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << (c.running ? " running " : " paused ") << c.position);
        UT_CLOCK_Pause(m_clock);
        UT_CLOCK_SetSpeed(m_clock, c.speed);
        UT_CLOCK_SetClock(m_clock, 10000);
        if (c.running) UT_CLOCK_Play(m_clock);
        EXPECT_EQ(UT_CLOCK_RealMsUntil(m_clock, c.position), c.expected);
    }
    EXPECT_EQ(UT_CLOCK_RealMsUntil(nullptr, 1), UINT64_MAX);
}

TEST_F(UtClock, FractionalSpeedsTruncate)
{
    UT_CLOCK_SetSpeed(m_clock, 0.25);
    UT_CLOCK_Play(m_clock);
    m_time.Advance(7);
    EXPECT_EQ(UT_CLOCK_GetClock(m_clock), 1u);  // 1.75 truncated
    m_time.Advance(1);
    EXPECT_EQ(UT_CLOCK_GetClock(m_clock), 2u);
}

}  // namespace

namespace {

struct ChangeWatcher {
    UT_CLOCK* clock;
    PL_HSEM noted;
};

// Notes itself for the clock's next change, says so, then waits for work.
uint32_t WaitForAClockChange(void* context)
{
    auto* watcher = static_cast<ChangeWatcher*>(context);
    UT_CLOCK_WakeOnChange(watcher->clock);
    PL_SemSignal(watcher->noted);
    PL_WaitForWork(600000);  // a lost wake-up fails the test by time-out
    return 0;
}

// Every change of the clock wakes a thread that waits for a position, also
// one made before that thread's wait began.
TEST(UtClockThreads, EveryChangeWakesAThreadWaitingForAPosition)
{
    const struct {
        const char* name;
        uint32_t (*change)(UT_CLOCK*);
    } changes[] = {
        {"play", UT_CLOCK_Play},
        {"pause", UT_CLOCK_Pause},
        {"reset", UT_CLOCK_Reset},
        {"set", [](UT_CLOCK* clock) { return UT_CLOCK_SetClock(clock, 5000); }},
        {"speed", [](UT_CLOCK* clock) { return UT_CLOCK_SetSpeed(clock, 4.0); }},
    };
    UT_CLOCK* clock = nullptr;
    ASSERT_EQ(UT_CLOCK_Create(&clock, 0), QM_ERR_OK);
    ChangeWatcher watcher{clock, nullptr};
    ASSERT_EQ(PL_SemCreate(&watcher.noted, 0), 1);
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        PL_HTHREAD thread = nullptr;
        ASSERT_EQ(PL_ThreadCreate(&thread, WaitForAClockChange, &watcher, PL_THREAD_CLASS_NORMAL), 1);
        PL_SemWait(watcher.noted);
        EXPECT_EQ(c.change(clock), QM_ERR_OK);
        EXPECT_EQ(PL_ThreadClose(thread), 1);
    }
    PL_SemDelete(watcher.noted);
    UT_CLOCK_Delete(clock);
}

struct SpeedChanger {
    UT_CLOCK* clock;
    std::atomic<bool> stop{false};
};

uint32_t ChangeSpeeds(void* context)
{
    auto* changer = static_cast<SpeedChanger*>(context);
    const double speeds[] = {0.5, 1.0, 2.0, 4.0, 0.25};
    for (int i = 0; !changer->stop.load(); ++i) UT_CLOCK_SetSpeed(changer->clock, speeds[i % 5]);
    return 0;
}

// With the system clock: speed changes from another thread never make the
// position seen by a reader go back or jump ahead of what the fastest speed
// allows.
TEST(UtClockThreads, ReaderNeverSeesThePositionGoBack)
{
    UT_CLOCK* clock = nullptr;
    ASSERT_EQ(UT_CLOCK_Create(&clock, 0), QM_ERR_OK);
    const uint64_t startTick = PL_GetClock();
    UT_CLOCK_SetClock(clock, 1000000);
    UT_CLOCK_Play(clock);
    SpeedChanger changer{clock};
    PL_HTHREAD thread = nullptr;
    ASSERT_EQ(PL_ThreadCreate(&thread, ChangeSpeeds, &changer, PL_THREAD_CLASS_NORMAL), 1);
    uint64_t previous = UT_CLOCK_GetClock(clock);
    for (int i = 0; i < 200000; ++i) {
        const uint64_t position = UT_CLOCK_GetClock(clock);
        ASSERT_GE(position, previous) << i;
        previous = position;
    }
    changer.stop.store(true);
    PL_ThreadClose(thread);
    EXPECT_LE(previous - 1000000, (PL_GetClock() - startTick) * 4);
    UT_CLOCK_Delete(clock);
}

}  // namespace
