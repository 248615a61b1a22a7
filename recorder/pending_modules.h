#pragma once

// Calls the start-up, main loop and end path make into modules of the
// recorder that are declared here until those modules publish their own
// headers. pending_modules.cpp gives each a do-nothing weak stand-in that a
// module's real definition replaces at link time.

#include <cstdint>

// Prompts and audio capture have their own headers now; sources that took
// them from here keep building.
#include "aplay.h"
#include "audio_capture.h"

struct MainRK;

// Recording writer.
int qvr_start(MainRK* main_rk);

// The G-sensor, GPS and firmware-upgrade modules have their own headers.
#include "3g.h"
#include "GPS.h"
#include "upgrade.h"
