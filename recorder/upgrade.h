#pragma once

// Firmware upgrade from the card: an upgrade set in "System/upgrade2" is
// checked file by file against its ".sue" CRC companions, written into the
// board's NAND flash with the board's flash tools and removed; the caller
// then restarts the board.

#include <string>

inline constexpr int kUpgradeSetSize = 5;
// The set in index order: root file system, temporary kernel, upgrade
// prompt, kernel, reboot prompt.
extern const char* const kUpgradeSetFiles[kUpgradeSetSize];

// "<name without its extension>.sue" (".sue" appended to a name without one).
std::string upgrade_companion_name(const std::string& file);
// Language of the board's start-up prompt, from its size in bytes: 0, 1, 2,
// or -1 for any other size.
int upgrade_language_code(long long start_prompt_size);

// 1 no upgrade set (nothing done); 0 upgrade finished and the set removed
// (the caller restarts the board); -1 a check or a flash tool failed, the
// kernel version could not be read, the set could not be removed, or the
// temporary kernel was written (the caller stops with code 18).
int run_upgrade();
