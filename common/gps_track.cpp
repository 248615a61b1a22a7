#include "gps_track.h"

#include "decimal_text.h"
#include "log_text.h"
#include "nmea.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <queue>
#include <strings.h>

namespace {

constexpr size_t kStampLength = 15;  // "[" + 13 digits + "]"
constexpr double kKmhPerKnot = 1.852;
constexpr double kMphPerKmh = 0.621371;
// Triangles smaller than this (squared degrees, longitude scaled to the
// track's latitude; about a square metre) show no turn at any zoom.
constexpr double kThinArea = 1e-10;
// Fixes just before a fix that may be the one before it on its track: more
// than a burst of bad fixes in a row is long.
constexpr size_t kRecentFixes = 8;
// Tracks followed besides those through the recent fixes; with more, the
// shortest is let go.
constexpr size_t kOpenTracks = 8;

// Reads a line as a 300-byte buffer holds it: at most 299 characters, so a
// longer line comes in pieces. False at the end of the file.
bool ReadPiece(std::FILE* file, std::string& piece)
{
    char buffer[kMaxGpsLine + 1];
    if (!std::fgets(buffer, sizeof buffer, file))
        return false;
    piece = buffer;
    return true;
}

// The stamp the recorder writes before each sentence; nothing when the
// line does not begin with one.
std::optional<uint64_t> StampOf(std::string_view line)
{
    if (line.size() < kStampLength || line.front() != '[' || line[kStampLength - 1] != ']')
        return std::nullopt;
    uint64_t ms = 0;
    for (char c : line.substr(1, kStampLength - 2)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        ms = ms * 10 + uint64_t(c - '0');
    }
    return ms;
}

// Mean radius of the Earth in metres.
constexpr double kEarthMetres = 6371008.8;

// What the reader keeps of a line: a GGA or RMC sentence with its stamp.
struct KeptLine {
    bool gga;
    GpsLine line;
};

std::optional<KeptLine> KeptLineOf(std::string& piece)
{
    while (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n'))
        piece.pop_back();
    const auto stamp = StampOf(piece);
    if (!stamp)
        return std::nullopt;
    const std::string_view sentence = std::string_view(piece).substr(kStampLength);
    if (!nmea_checksum_ok(sentence))
        return std::nullopt;
    if (!sentence.starts_with("$GPGGA") && !sentence.starts_with("$GPRMC"))
        return std::nullopt;
    return KeptLine{sentence.starts_with("$GPGGA"), {*stamp, std::string(sentence)}};
}

// Fix `left` has fallen behind the recent fixes: it stays open as the end
// of its track, in place of the fix before it on that track, which it
// continues; with too many open, the shortest (the latest of equals) goes.
void KeepOpen(std::vector<size_t>& open, size_t left, const std::vector<size_t>& before,
              const std::vector<size_t>& length)
{
    const auto continued = std::find(open.begin(), open.end(), before[left]);
    if (continued != open.end()) {
        *continued = left;
        return;
    }
    open.push_back(left);
    if (open.size() > kOpenTracks)
        open.erase(std::min_element(open.begin(), open.end(), [&](size_t a, size_t b) {
            return length[a] < length[b] || (length[a] == length[b] && a > b);
        }));
}

}  // namespace

const TrackPoint* GpsSideFile::FixAt(size_t i) const
{
    const auto at = std::lower_bound(track.begin(), track.end(), i,
                                     [](const TrackPoint& p, size_t gga) { return p.gga < gga; });
    return at != track.end() && at->gga == i ? &*at : nullptr;
}

GpsSideFile ReadGpsSideFile(const std::string& path)
{
    GpsSideFile side;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return side;
    std::string piece;
    while (ReadPiece(file.get(), piece)) {
        auto kept = KeptLineOf(piece);
        if (!kept)
            continue;
        if (side.gga.size() + side.rmc.size() == kMaxGpsSentences) {
            std::fprintf(stderr, "GPS side file \"%s\": more than %zu sentences; the rest was left unread\n",
                         LogSafe(path, 200).c_str(), kMaxGpsSentences);
            break;
        }
        (kept->gga ? side.gga : side.rmc).push_back(std::move(kept->line));
    }
    side.track = TrackOf(side.gga);
    return side;
}

std::string SideFilePathOf(const std::string& recordingPath, const std::string& ext)
{
    namespace fs = std::filesystem;
    const std::string kind = fs::path(recordingPath).extension().string();
    if (strcasecmp(kind.c_str(), ".qvr") != 0 && strcasecmp(kind.c_str(), ".mp4") != 0)
        return std::string();
    fs::path side = fs::path(recordingPath).replace_extension(ext);
    std::error_code error;
    if (fs::exists(side, error))
        return side.string();
    const std::string name = side.filename().string();
    for (const auto& entry : fs::directory_iterator(side.parent_path().empty() ? "." : side.parent_path(), error))
        if (strcasecmp(entry.path().filename().c_str(), name.c_str()) == 0)
            return entry.path().string();
    return side.string();
}

std::string_view NmeaField(std::string_view sentence, size_t n)
{
    std::string_view rest = sentence.substr(0, sentence.rfind('*'));
    for (; n > 0; --n) {
        const size_t comma = rest.find(',');
        if (comma == std::string_view::npos)
            return {};
        rest.remove_prefix(comma + 1);
    }
    return rest.substr(0, rest.find(','));
}

std::optional<double> NmeaDegrees(std::string_view field)
{
    if (field.size() < 7 || field[field.size() - 5] != '.')
        return std::nullopt;
    for (size_t i = 0; i < field.size(); ++i)
        if (i != field.size() - 5 && (field[i] < '0' || field[i] > '9'))
            return std::nullopt;
    const std::string_view degrees = field.substr(0, field.size() - 7);
    const auto whole = degrees.empty() ? std::optional<double>(0.0) : ParseDecimal(degrees);
    const auto minutes = ParseDecimal(field.substr(field.size() - 7));
    if (!whole || !minutes)
        return std::nullopt;
    return *whole + *minutes / 60.0;
}

std::optional<GpsFix> FixOf(std::string_view sentence)
{
    if (!nmea_gga_whole(sentence))
        return std::nullopt;
    GpsFix fix;
    fix.quality = NmeaField(sentence, 6);
    if (fix.quality != "1" && fix.quality != "2")
        return std::nullopt;
    const std::string_view satellites = NmeaField(sentence, 7), hdop = NmeaField(sentence, 8);
    if (LeadingDecimal(satellites) < 3 || LeadingDecimal(hdop) > 3.0)
        return std::nullopt;
    fix.latField = NmeaField(sentence, 2);
    fix.lonField = NmeaField(sentence, 4);
    fix.latHemisphere = NmeaField(sentence, 3);
    fix.lonHemisphere = NmeaField(sentence, 5);
    const auto lat = NmeaDegrees(fix.latField), lon = NmeaDegrees(fix.lonField);
    if (!lat || !lon || *lat > 90 || *lon > 180 || (*lat == 0 && *lon == 0))
        return std::nullopt;
    fix.lat = fix.latHemisphere == "N" ? *lat : -*lat;
    fix.lon = fix.lonHemisphere == "E" ? *lon : -*lon;
    return fix;
}

double LongitudeStep(double from, double to)
{
    const double step = std::remainder(to - from, 360.0);
    return step == -180 ? 180 : step;
}

double DistanceMetres(const TrackPoint& a, const TrackPoint& b)
{
    const double radians = M_PI / 180;
    const double dLat = (b.lat - a.lat) * radians, dLon = LongitudeStep(a.lon, b.lon) * radians;
    const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(a.lat * radians) * std::cos(b.lat * radians) * std::sin(dLon / 2) * std::sin(dLon / 2);
    return 2 * kEarthMetres * std::asin(std::sqrt(std::clamp(h, 0.0, 1.0)));
}

bool Agree(const TrackPoint& a, const TrackPoint& b)
{
    const double seconds = double(a.stamp > b.stamp ? a.stamp - b.stamp : b.stamp - a.stamp) / 1000;
    return DistanceMetres(a, b) <= std::max(kNearMetres, kMaxKmh / 3.6 * seconds);
}

// A fix is judged against the fixes shortly before it: each may be the one
// before it on the track, so a bad fix that a gap let in does not cut the
// track, as the fix after it goes on from the fix before the bad one.
// Tracks whose last fix is further back stay open, a few of them, so a
// longer burst of bad fixes does not cut the track either.
std::vector<TrackPoint> TrackOf(const std::vector<GpsLine>& gga)
{
    std::vector<TrackPoint> fixes;
    fixes.reserve(gga.size());
    for (size_t i = 0; i < gga.size(); ++i)
        if (const auto fix = FixOf(gga[i].sentence))
            fixes.push_back({fix->lat, fix->lon, gga[i].stamp, i});
    // length[i]: fixes of the longest track that ends at fix i; before[i]:
    // the fix before it on that track (none for its first).
    constexpr size_t kNone = size_t(-1);
    std::vector<size_t> length(fixes.size()), before(fixes.size(), kNone);
    std::vector<size_t> open;  // ends of tracks left behind the recent fixes
    size_t best = kNone;
    for (size_t i = 0; i < fixes.size(); ++i) {
        length[i] = 1;
        auto consider = [&](size_t j) {
            if (length[j] + 1 > length[i] && Agree(fixes[j], fixes[i])) {
                length[i] = length[j] + 1;
                before[i] = j;
            }
        };
        for (size_t back = 1; back <= std::min(i, kRecentFixes); ++back)
            consider(i - back);
        for (size_t j : open)
            consider(j);
        if (best == kNone || length[i] > length[best])
            best = i;
        if (i >= kRecentFixes)
            KeepOpen(open, i - kRecentFixes, before, length);
    }
    std::vector<TrackPoint> track(best == kNone ? 0 : length[best]);
    for (size_t i = best, at = track.size(); i != kNone; i = before[i])
        track[--at] = fixes[i];
    return track;
}

std::vector<size_t> ThinTrack(const std::vector<TrackPoint>& track, size_t budget)
{
    const size_t n = track.size();
    std::vector<size_t> next(n), prev(n);
    std::iota(next.begin(), next.end(), 1);
    std::iota(prev.begin(), prev.end(), size_t(0) - 1);
    const double scale = n ? std::cos(track.front().lat * M_PI / 180) : 1;
    // Longitudes that go on across 180 degrees, so that a straight road over
    // the line is straight here too.
    std::vector<double> lon(n);
    for (size_t i = 0; i < n; ++i)
        lon[i] = i ? lon[i - 1] + LongitudeStep(track[i - 1].lon, track[i].lon) : track[i].lon;
    auto area = [&](size_t i) {
        const size_t a = prev[i], c = next[i];
        const double ab = (lon[i] - lon[a]) * scale, ac = (lon[c] - lon[a]) * scale;
        return std::fabs(ab * (track[c].lat - track[a].lat) - ac * (track[i].lat - track[a].lat)) / 2;
    };
    std::vector<double> areas(n);
    using Entry = std::pair<double, size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> smallest;
    for (size_t i = 1; i + 1 < n; ++i)
        smallest.push({areas[i] = area(i), i});
    std::vector<bool> dropped(n);
    size_t left = n;
    budget = std::max<size_t>(budget, 2);
    while (!smallest.empty()) {
        const auto [size, i] = smallest.top();
        smallest.pop();
        if (dropped[i] || size != areas[i])
            continue;  // dropped, or its triangle changed since
        if (left <= budget && size >= kThinArea)
            break;
        dropped[i] = true;
        --left;
        next[prev[i]] = next[i];
        prev[next[i]] = prev[i];
        for (size_t j : {prev[i], next[i]})
            if (j != 0 && j + 1 != n)
                smallest.push({areas[j] = area(j), j});
    }
    std::vector<size_t> kept;
    kept.reserve(left);
    for (size_t i = 0; i < n; i = next[i])
        kept.push_back(i);
    return kept;
}

int KmhOfKnots(std::string_view knots)
{
    const double kmh = ParseDecimal(knots).value_or(0) * kKmhPerKnot;
    return std::isfinite(kmh) ? int(std::clamp(kmh, 0.0, 999.0)) : 0;
}

std::string SpeedText(int kmh, bool inKmh)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.3d", inKmh ? kmh : int(kmh * kMphPerKmh));
    return text;
}
