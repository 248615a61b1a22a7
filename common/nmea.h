#pragma once

#include <string_view>

// NMEA-0183 text as the recorder's GPS receiver sends it and its ".gps" side
// files keep it; shared by the recorder and the viewer's readers.

// True when the sentence ("$...*hh", line end excluded) carries a matching
// checksum.
bool nmea_checksum_ok(std::string_view sentence);

// True when a "$GPGGA" sentence came through whole: its checksum matches, it
// has the fifteen fields of a GGA sentence, and its position is a latitude
// "ddmm.mmmm" with "N" or "S" and a longitude "dddmm.mmmm" with "E" or "W".
// A sentence cut short or edited on the way fails; its length does not
// matter (receivers leave optional fields empty).
bool nmea_gga_whole(std::string_view sentence);
