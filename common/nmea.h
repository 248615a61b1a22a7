#pragma once

#include <string_view>

// NMEA-0183 text as the recorder's GPS receiver sends it and its ".gps" side
// files keep it; shared by the recorder and the viewer's readers.

// True when the sentence ("$...*hh", line end excluded) carries a matching
// checksum.
bool nmea_checksum_ok(std::string_view sentence);
