#pragma once

#include <cstdint>

// Play clock of one URL: maps PL_GetClock ticks to the media position at a
// variable speed. Paused or running; read and changed from several threads
// under its own lock, so a reader never sees a half-made update.

struct UT_CLOCK;

enum : uint32_t {
    UT_CLOCK_PAUSED = 1,
    UT_CLOCK_RUNNING = 2,
};

// kind must be 0 (the platform tick).
uint32_t UT_CLOCK_Create(UT_CLOCK** outClock, uint32_t kind);
void UT_CLOCK_Delete(UT_CLOCK* clock);
uint32_t UT_CLOCK_Play(UT_CLOCK* clock);
uint32_t UT_CLOCK_Pause(UT_CLOCK* clock);
// Position back to 0; state and speed stay.
uint32_t UT_CLOCK_Reset(UT_CLOCK* clock);
uint32_t UT_CLOCK_SetClock(UT_CLOCK* clock, uint64_t position);
uint64_t UT_CLOCK_GetClock(UT_CLOCK* clock);
uint32_t UT_CLOCK_GetState(UT_CLOCK* clock);
// Changes the rate from the current position on, without a jump. A speed
// that is not finite or not above 0 is refused with 2.
uint32_t UT_CLOCK_SetSpeed(UT_CLOCK* clock, double speed);
double UT_CLOCK_GetSpeed(UT_CLOCK* clock);
// Notes the calling thread to be woken (PL_WaitForWork) by the clock's next
// change: play, pause, reset, set or a new speed.
void UT_CLOCK_WakeOnChange(UT_CLOCK* clock);
// Real milliseconds (rounded up) until the clock reaches position at its
// speed: 0 once it has, UINT64_MAX while it is paused short of it.
uint64_t UT_CLOCK_RealMsUntil(UT_CLOCK* clock, uint64_t position);
