#pragma once

#include <string>

// The simulated board's flash tools: "<root>/usr/sbin/flash_eraseall DEV"
// empties the partition file "<root>/dev/mtd/mtdN" and
// "<root>/usr/sbin/nandwrite -p DEV FILE" copies the image into it. A file
// "<root>/sim/fail_flash_eraseall" or "<root>/sim/fail_nandwrite" makes that
// tool fail with status 1.
bool sim_lay_out_flash_tools(const std::string& root);
