#pragma once

// Reading a recording's ".gps" side file, the one reading both desktop
// windows share: each line is a "[<13-digit stamp>]" followed by one NMEA
// sentence from column 16. Which fixes count, where the car was, how fast it
// went and what the map is sent are decided here, so that the readout and
// the map never disagree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One stamped sentence of a side file.
struct GpsLine {
    uint64_t stamp;        // ms since 1970 of local wall-clock time counted as UTC
    std::string sentence;  // "$GP...*hh", line end removed
};

// A fix of the car's track: where a GGA sentence put it, and when.
struct TrackPoint {
    double lat, lon;  // degrees, south and west negative
    uint64_t stamp;
    size_t gga;       // index of its sentence among the side file's GGA lines
};

// The sentences of a side file the windows use, and the track they give.
struct GpsSideFile {
    std::vector<GpsLine> gga, rmc;  // in file order
    std::vector<TrackPoint> track;  // the GGA fixes that count (TrackOf)

    // The track's fix of GGA line i; nothing when that line is not one.
    const TrackPoint* FixAt(size_t i) const;
};

// Longest line a reader takes at once; a longer line is read in pieces of
// this length, and each piece is judged like a line.
inline constexpr size_t kMaxGpsLine = 299;

// Most sentences kept of one side file: days of samples.
inline constexpr size_t kMaxGpsSentences = size_t(1) << 20;

// The side file at path: its "$GPGGA" and "$GPRMC" lines that begin with a
// stamp and whose sentence carries a matching checksum, and their track.
// Other lines, and pieces of lines, are skipped; empty when the file cannot
// be read. Past kMaxGpsSentences sentences the rest of the file is left
// unread, and the log says so.
GpsSideFile ReadGpsSideFile(const std::string& path);

// The side file of a recording (".qvr" or ".mp4", in any case): its
// extension replaced by ext (".gps", ".3gf"), matched without regard to case
// when a file of another case exists there. "" for any other path.
std::string SideFilePathOf(const std::string& recordingPath, const std::string& ext);

// Field n of an NMEA sentence, "$GPGGA" being field 0, the checksum left
// out; "" past its last field.
std::string_view NmeaField(std::string_view sentence, size_t n);

// Unsigned degrees of an NMEA "dddmm.mmmm" field: the digits before its last
// seven characters plus those seven (minutes, "mm.mmmm") over 60, read the
// same in every locale. Nothing when the field is shorter than that, not made
// of digits with the point in place, or too long a number for a double.
std::optional<double> NmeaDegrees(std::string_view field);

// The position a GGA sentence gives when it is a fix that counts.
struct GpsFix {
    double lat, lon;                  // degrees, south and west negative
    std::string latField, lonField;   // "ddmm.mmmm", "dddmm.mmmm" as sent
    std::string latHemisphere, lonHemisphere;  // "N"/"S", "E"/"W"
    std::string quality;              // "1" or "2"
};

// The fix of a GGA sentence, when it counts: the sentence came through whole
// (nmea_gga_whole), its fix quality is 1 (GPS) or 2 (DGPS), at least three
// satellites were used, its horizontal dilution is at most 3.0, and the
// position lies on the globe and is not the receiver's 0,0 placeholder.
// Nothing otherwise: such a sentence is neither drawn nor shown as a
// position.
std::optional<GpsFix> FixOf(std::string_view sentence);

// The step from longitude `from` to longitude `to` the short way round the
// globe, in degrees from -180 to 180: 179.99 to -179.99 is a step of 0.02.
double LongitudeStep(double from, double to);

// Great-circle distance between two fixes in metres.
double DistanceMetres(const TrackPoint& a, const TrackPoint& b);

// Fastest a road vehicle is taken to go from one fix to the next: a jump
// that would need more is a bad fix.
inline constexpr double kMaxKmh = 400;
// Fixes close in time agree within this distance whatever the time between
// them: a receiver's scatter, and stamps that are equal or a moment apart.
inline constexpr double kNearMetres = 500;

// Two fixes agree when the car could have gone from one to the other in the
// time between their stamps (in either order): the distance is at most
// kMaxKmh over that time, or kNearMetres. A fix tens of kilometres off a
// second later does not agree; a fix 10 km on after two minutes in a tunnel
// at 300 km/h does, and so do fixes either side of 180 degrees.
bool Agree(const TrackPoint& a, const TrackPoint& b);

// The track of a side file's GGA lines: among the fixes that count, the
// longest chain of fixes in file order each agreeing with the one before it
// in the chain. A fix is judged by the fixes on both sides: one that the
// fixes after it do not agree with is left out even when it agrees with the
// fix before it, as a bad fix right after a gap, a stop or a clock step
// does, and the track goes on from the fix before it. A fix far from the
// others (a bad first fix, bad fixes in the middle, a bad last fix) is left
// out; the first of equally long tracks wins.
std::vector<TrackPoint> TrackOf(const std::vector<GpsLine>& gga);

// Points of a track worth sending to a map, as indices in order: the track
// thinned to at most `budget` points (at least 2) by dropping, one at a time,
// the point whose triangle with its neighbours is smallest, until the
// smallest left spans more than a square metre or so and no more than budget
// points are left. The ends always stay, and so does every turn the screen
// can show; straight runs shrink to their ends, also across 180 degrees.
std::vector<size_t> ThinTrack(const std::vector<TrackPoint>& track, size_t budget);

// Speed over ground in whole km/h of an NMEA knots field, 0 to 999; 0 for a
// field that is not a number.
int KmhOfKnots(std::string_view knots);

// A speed as both windows show it: "%.3d" of the km/h, or of the mph
// (truncated) when inKmh is false.
std::string SpeedText(int kmh, bool inKmh);
