#pragma once

// Reading the GGA fixes of a recording's ".gps" side file: each line is a
// "[<13-digit stamp>]" followed by one NMEA sentence from column 16.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct GgaLine {
    std::string stamp;     // the 13 digits, brackets trimmed
    std::string sentence;  // "$GPGGA,...", line end removed
};

// The "$GPGGA" lines of the side file at path, in file order; none when the
// file cannot be read.
std::vector<GgaLine> ReadGgaLines(const std::string& path);

// The side file of a recording: its final extension replaced by ext (".gps"),
// matched without regard to case when a file of another case exists there.
std::string SideFilePathOf(const std::string& recordingPath, const std::string& ext);

// Unsigned degrees of an NMEA "dddmm.mmmm" field: the digits before its last
// seven characters plus those seven (minutes, "mm.mmmm") over 60. Nothing
// when the field is shorter than that or not made of digits with the point in place.
std::optional<double> NmeaDegrees(std::string_view field);
