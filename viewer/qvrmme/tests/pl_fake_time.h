#pragma once

#include <atomic>
#include <cstdint>

#include "PL_Thread.h"

// A manual time source for tests: PL_GetClock returns what the test sets,
// PL_ThreadSleep advances it. Installed for the fixture's lifetime.
class FakeTime {
public:
    FakeTime()
    {
        m_source = {Now, Sleep, this};
        PL_SetTimeSource(&m_source);
    }
    ~FakeTime() { PL_SetTimeSource(nullptr); }
    FakeTime(const FakeTime&) = delete;
    FakeTime& operator=(const FakeTime&) = delete;

    void Set(uint64_t ms) { m_now.store(ms); }
    void Advance(uint64_t ms) { m_now.fetch_add(ms); }

private:
    static uint64_t Now(void* context) { return static_cast<FakeTime*>(context)->m_now.load(); }
    static void Sleep(void* context, uint32_t ms) { static_cast<FakeTime*>(context)->Advance(ms); }

    std::atomic<uint64_t> m_now{0};
    PL_TIME_SOURCE m_source{};
};
