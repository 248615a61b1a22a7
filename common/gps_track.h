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

// Longest line a reader takes at once; a longer line is read in pieces of
// this length, and each piece is judged like a line.
inline constexpr size_t kMaxGpsLine = 299;

// The "$GPGGA" lines of the side file at path whose sentence came through
// whole (nmea_gga_whole), in file order; none when the file cannot be read.
// Other lines, and pieces of lines, are skipped.
std::vector<GgaLine> ReadGgaLines(const std::string& path);

// The side file of a recording: its final extension replaced by ext (".gps"),
// matched without regard to case when a file of another case exists there.
std::string SideFilePathOf(const std::string& recordingPath, const std::string& ext);

// Unsigned degrees of an NMEA "dddmm.mmmm" field: the digits before its last
// seven characters plus those seven (minutes, "mm.mmmm") over 60, read the
// same in every locale. Nothing when the field is shorter than that, not made
// of digits with the point in place, or too long a number for a double.
std::optional<double> NmeaDegrees(std::string_view field);
