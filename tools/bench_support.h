#pragma once

// Helpers the engine benchmarks share: times in milliseconds, medians, and
// an open and a shell command that stop the benchmark with a message when
// they fail.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_client.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline void OpenOrStop(engine_test::Client& c, const std::string& path)
{
    const uint32_t rc = c.Open(path);
    if (rc == QM_ERR_OK) return;
    std::fprintf(stderr, "the engine cannot open %s: %u\n", path.c_str(), rc);
    std::exit(1);
}

// Runs a shell command that makes a work file; a failure stops the
// benchmark with the command, since nothing that follows could measure.
inline void RunOrStop(const std::string& command)
{
    if (std::system(command.c_str()) == 0) return;
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
}

}  // namespace bench
