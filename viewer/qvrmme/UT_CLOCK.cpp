#include "UT_CLOCK.h"

#include <cmath>

#include "PL_File.h"
#include "PL_Thread.h"
#include "QVRMME_Types.h"

struct UT_CLOCK {
    uint32_t state;
    uint32_t kind;
    uint64_t t0;    // tick at which the running time base began
    uint64_t base;  // position at t0, or the held position while paused
    uint64_t last;  // last position computed while running
    uint64_t ref;   // tick of the last play, set or speed change
    double speed;
    PL_HMUTEX mutex;
    PL_WAKE_LIST changeWaiters;
};

namespace {

// Position while running: base + trunc(elapsed x speed) + (ref - t0).
uint64_t RunningPosition(UT_CLOCK* clock, uint64_t now)
{
    const double scaled = double(now - clock->t0) * clock->speed;
    clock->last = clock->base + uint64_t(int64_t(scaled)) + (clock->ref - clock->t0);
    return clock->last;
}

uint64_t PositionLocked(UT_CLOCK* clock)
{
    return clock->state == UT_CLOCK_RUNNING ? RunningPosition(clock, PL_GetClock()) : clock->base;
}

// Starts a new time base at now with the given position.
void Rebase(UT_CLOCK* clock, uint64_t position)
{
    clock->t0 = clock->ref = PL_GetClock();
    clock->base = position;
}

class ClockLock {
public:
    explicit ClockLock(UT_CLOCK* clock) : m_mutex(clock->mutex) { PL_MutexLock(m_mutex); }
    ~ClockLock() { PL_MutexUnLock(m_mutex); }
    ClockLock(const ClockLock&) = delete;
    ClockLock& operator=(const ClockLock&) = delete;

private:
    PL_HMUTEX m_mutex;
};

// Held while the clock changes: the threads waiting for a position are
// woken as the change is made, so that they measure their wait again.
class ClockChange : public ClockLock {
public:
    explicit ClockChange(UT_CLOCK* clock) : ClockLock(clock), m_clock(clock) {}
    ~ClockChange() { PL_WakeListWake(&m_clock->changeWaiters); }

private:
    UT_CLOCK* m_clock;
};

}  // namespace

uint32_t UT_CLOCK_Create(UT_CLOCK** outClock, uint32_t kind)
{
    if (!outClock || kind != 0) return QM_ERR_INVALID_ARG;
    auto* clock = static_cast<UT_CLOCK*>(PL_MemAlloc(sizeof(UT_CLOCK)));
    if (!clock) return QM_ERR_NO_MEMORY;
    PL_MemSet(clock, 0, sizeof(*clock));
    if (!PL_MutexCreate(&clock->mutex)) {
        PL_MemFree(clock);
        return QM_ERR_NO_MEMORY;
    }
    clock->state = UT_CLOCK_PAUSED;
    clock->speed = 1.0;
    *outClock = clock;
    return QM_ERR_OK;
}

void UT_CLOCK_Delete(UT_CLOCK* clock)
{
    if (!clock) return;
    PL_MutexDelete(clock->mutex);
    PL_MemFree(clock);
}

uint32_t UT_CLOCK_Play(UT_CLOCK* clock)
{
    if (!clock) return QM_ERR_INVALID_ARG;
    ClockChange lock(clock);
    if (clock->state != UT_CLOCK_RUNNING) {
        clock->state = UT_CLOCK_RUNNING;
        clock->t0 = clock->ref = PL_GetClock();
    }
    return QM_ERR_OK;
}

uint32_t UT_CLOCK_Pause(UT_CLOCK* clock)
{
    if (!clock) return QM_ERR_INVALID_ARG;
    ClockChange lock(clock);
    if (clock->state != UT_CLOCK_PAUSED) {
        clock->base = PositionLocked(clock);
        clock->state = UT_CLOCK_PAUSED;
    }
    return QM_ERR_OK;
}

uint32_t UT_CLOCK_Reset(UT_CLOCK* clock)
{
    if (!clock) return QM_ERR_INVALID_ARG;
    ClockChange lock(clock);
    clock->t0 = clock->base = clock->last = clock->ref = 0;
    return QM_ERR_OK;
}

uint32_t UT_CLOCK_SetClock(UT_CLOCK* clock, uint64_t position)
{
    if (!clock) return QM_ERR_INVALID_ARG;
    ClockChange lock(clock);
    Rebase(clock, position);
    return QM_ERR_OK;
}

uint64_t UT_CLOCK_GetClock(UT_CLOCK* clock)
{
    if (!clock) return 0;
    ClockLock lock(clock);
    return PositionLocked(clock);
}

uint32_t UT_CLOCK_GetState(UT_CLOCK* clock)
{
    if (!clock) return 0;
    ClockLock lock(clock);
    return clock->state;
}

uint32_t UT_CLOCK_SetSpeed(UT_CLOCK* clock, double speed)
{
    if (!clock || !std::isfinite(speed) || speed <= 0.0) return QM_ERR_INVALID_ARG;
    ClockChange lock(clock);
    // The new rate applies from the position reached now; re-counting the
    // time since the last play or set at the new rate would make it jump.
    if (clock->state == UT_CLOCK_RUNNING) Rebase(clock, PositionLocked(clock));
    clock->speed = speed;
    return QM_ERR_OK;
}

double UT_CLOCK_GetSpeed(UT_CLOCK* clock)
{
    if (!clock) return 0.0;
    ClockLock lock(clock);
    return clock->speed;
}

void UT_CLOCK_WakeOnChange(UT_CLOCK* clock)
{
    if (!clock) return;
    ClockLock lock(clock);
    PL_WakeListAddSelf(&clock->changeWaiters);
}

uint64_t UT_CLOCK_RealMsUntil(UT_CLOCK* clock, uint64_t position)
{
    if (!clock) return UINT64_MAX;
    ClockLock lock(clock);
    const uint64_t now = PositionLocked(clock);
    if (now >= position) return 0;
    if (clock->state != UT_CLOCK_RUNNING) return UINT64_MAX;
    return static_cast<uint64_t>(std::ceil(double(position - now) / clock->speed));
}
