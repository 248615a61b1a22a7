#pragma once

// Simulated speed of the whole-drive tests. Those tests run the recorder on
// the simulated board with its clock several times faster than real time
// and check what it recorded as a real recorder would have: every frame in
// its segment, the event recording reaching back into the ring. A recorder
// built with a sanitizer runs slower than a plain one (ThreadSanitizer
// several times, AddressSanitizer about twice), so it drives slower by that
// much and the checks keep their strength.

#include <string>

#if defined(__SANITIZE_THREAD__)
#define STAVIK_TEST_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define STAVIK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STAVIK_TEST_TSAN 1
#elif __has_feature(address_sanitizer)
#define STAVIK_TEST_ASAN 1
#endif
#endif

#if defined(STAVIK_TEST_TSAN)
inline constexpr double kDriveSlowdown = 6;
#elif defined(STAVIK_TEST_ASAN)
inline constexpr double kDriveSlowdown = 2;
#else
inline constexpr double kDriveSlowdown = 1;
#endif

// The simulated speed a drive planned at `plain` runs at in this build.
inline double drive_scale(double plain) { return plain / kDriveSlowdown; }

// The same as a simdrive argument ("--scale K").
inline std::string drive_scale_arg(double plain) { return "--scale " + std::to_string(drive_scale(plain)); }
