#pragma once

// Waiting in tests on what another thread does: a check repeated until it
// holds, with a bound, and whether a thread is blocked in the kernel.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/types.h>
#include <thread>

// Checks `holds` every millisecond until it is true; false after `limit`.
template <typename Check>
bool Eventually(Check holds, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True while the thread `tid` of this process sleeps in the kernel (state S:
// a wait, a sleep or a blocking read).
inline bool ThreadSleeps(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}
