#include "decimal_text.h"
#include "gps_track.h"
#include "nmea.h"
#include "nmea_text.h"
#include "test_locales.h"
#include "track_drives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A GGA sentence as the recorder's receiver writes it: 70 characters, the
// DGPS fields empty.
const std::string kGga = Nmea("GPGGA,142911.000,3733.9900,N,12658.7933,E,1,08,0.9,38.0,M,17.0,M,,");

}  // namespace

TEST(GpsTrack, NmeaDegreesTakesTheLastSevenCharactersAsMinutes)
{
    EXPECT_NEAR(*NmeaDegrees("3728.1234"), 37.468723, 1e-6);
    EXPECT_NEAR(*NmeaDegrees("12701.5678"), 127.026130, 1e-6);
    EXPECT_NEAR(*NmeaDegrees("28.1234"), 0.468723, 1e-6);
    const std::string bad[] = {"", "8.1234", "3728,1234", "37a8.1234", "3728.12345", "-728.1234",
                               std::string(400, '9') + "28.1234"};
    for (const std::string& field : bad)
        EXPECT_FALSE(NmeaDegrees(field)) << field;
}

TEST(GpsTrack, WholeGgaSentencesAreKnownByChecksumFieldsAndPositionNotByLength)
{
    std::string edited = kGga;
    edited[20] = '4';
    const struct {
        std::string sentence;
        bool whole;
        const char* what;
    } cases[] = {
        {kGga, true, "the receiver's own"},
        {Nmea("GPGGA,142911.000,3733.9900,S,12658.7933,W,1,08,0.9,38.0,M,17.0,M,0.0,0000"), true, "DGPS fields set"},
        {Nmea("GPGGA,,3733.9900,N,12658.7933,E,0,00,,,,,,,"), true, "no fix, empty fields"},
        {kGga.substr(0, kGga.size() - 1), false, "cut in its checksum"},
        {kGga.substr(0, 40), false, "cut after the latitude"},
        {edited, false, "a digit changed"},
        {Nmea("GPGGA,142911.000,3733.9900,N,12658.7933,E,1,08,0.9,38.0,M,17.0,M,"), false, "a field short"},
        {Nmea("GPGGA,142911.000,3733.9900,N,12658.7933,E,1,08,0.9,38.0,M,17.0,M,,,"), false, "a field too many"},
        {Nmea("GPGGA,142911.000,3733.990,N,12658.793,E,1,08,0.9,38.0,M,17.0,M,,"), false, "three decimals"},
        {Nmea("GPGGA,142911.000,33.9900,N,12658.7933,E,1,08,0.9,38.0,M,17.0,M,,"), false, "no degree digits"},
        {Nmea("GPGGA,142911.000,3733.9900,X,12658.7933,E,1,08,0.9,38.0,M,17.0,M,,"), false, "no hemisphere"},
        {Nmea("GPGGA,142911.000,,,,,0,00,,,,,,,"), false, "no position"},
        {Nmea("GPRMC,142911.000,3733.9900,N,12658.7933,E,1,08,0.9,38.0,M,17.0,M,,"), false, "not GGA"},
        {Nmea("GPGGA,142911.000," + std::string(400, '3') + ",N,12658.7933,E,1,08,0.9,38.0,M,17.0,M,,"), false,
         "a 400-digit latitude"},
        {kGga.substr(0, kGga.size() - 2) + "6c", true, "a checksum in small letters"},
        {kGga.substr(0, kGga.size() - 2) + "+C", false, "a checksum with a sign"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nmea_gga_whole(c.sentence), c.whole) << c.what;
}

TEST(GpsTrack, ReadsStampedGgaAndRmcLinesInPiecesOf299Characters)
{
    const fs::path dir = fs::temp_directory_path() / ("gps_track_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string rmc = Nmea("GPRMC,120000,A,3728.1234,N,12701.5678,E,1.0,90.0,010124,,,A");
    {
        std::ofstream out(dir / "20240101_120000_N.GPS", std::ios::binary);
        out << "[1704110400000]" << rmc << "\r\n"
            << "[1704110401000]" << kGga << "\r\n"
            << "short\n\n"
            << "[1704110401500]" << kGga.substr(0, 50) << "\n"
            << "[1704110401600]$GPGGA," << std::string(100000, '7') << "\n"
            // A line longer than 299 characters is read in pieces, each
            // judged like a line: here the second piece is a whole line.
            << std::string(299, 'x') << "[1704110401800]" << kGga << "\n"
            << std::string("\0\xff[1704110401900]", 17) << kGga << "\n"
            << kGga << "\n"
            << "[12345]" << kGga << "\n"
            << "[1704110401950]" << Nmea("GPGSA,A,3,01,02,03,,,,,,,,,,1.8,0.9,1.5") << "\n"
            << "[1704110402000]" << kGga;
    }
    const std::string side = SideFilePathOf((dir / "20240101_120000_N.qvr").string(), ".gps");
    EXPECT_EQ(fs::path(side).filename(), "20240101_120000_N.GPS");
    const GpsSideFile read = ReadGpsSideFile(side);
    std::vector<uint64_t> stamps;
    for (const GpsLine& line : read.gga) {
        stamps.push_back(line.stamp);
        EXPECT_EQ(line.sentence, kGga);
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{1704110401000, 1704110401800, 1704110402000}));
    ASSERT_EQ(read.rmc.size(), 1u);
    EXPECT_EQ(read.rmc[0].sentence, rmc);
    EXPECT_EQ(read.track.size(), 3u);
    // Only a recording's own extension is replaced, in any case.
    EXPECT_EQ(SideFilePathOf("/x/trip.mp4/a_b.MP4", ".gps"), "/x/trip.mp4/a_b.gps");
    EXPECT_EQ(SideFilePathOf("/x/a_b.txt", ".gps"), "");
    EXPECT_EQ(SideFilePathOf("/x/a_b", ".gps"), "");
    EXPECT_TRUE(ReadGpsSideFile((dir / "missing.gps").string()).gga.empty());
    fs::remove_all(dir);
}

namespace {

// A GGA sentence at lat/lon minutes (ddmm.mmmm / dddmm.mmmm, north and
// east), as the receiver writes it.
std::string GgaAt(double latMin, double lonMin, const char* quality = "1", const char* satellites = "08",
                  const char* hdop = "0.9")
{
    char body[160];
    std::snprintf(body, sizeof body, "GPGGA,120000.000,%02d%07.4f,N,%03d%07.4f,E,%s,%s,%s,38.0,M,17.0,M,,",
                  int(latMin / 60), std::fmod(latMin, 60.0), int(lonMin / 60), std::fmod(lonMin, 60.0), quality,
                  satellites, hdop);
    return Nmea(body);
}

constexpr double kLat = 37 * 60 + 30.0, kLon = 127 * 60 + 0.5;  // minutes

}  // namespace

// Which GGA sentences are fixes: the same answer for the readout and the map.
TEST(GpsTrack, OnlyGoodFixesCount)
{
    const struct {
        std::string sentence;
        bool counts;
        const char* what;
    } cases[] = {
        {kGga, true, "the receiver's own"},
        {GgaAt(kLat, kLon, "2"), true, "DGPS"},
        {GgaAt(kLat, kLon, "0"), false, "quality 0"},
        {GgaAt(kLat, kLon, "6"), false, "quality 6, estimated"},
        {GgaAt(kLat, kLon, "1", "08", "3.0"), true, "HDOP 3.0"},
        {GgaAt(kLat, kLon, "1", "08", "3.1"), false, "HDOP 3.1"},
        {GgaAt(kLat, kLon, "1", "08", ""), true, "no HDOP"},
        {GgaAt(kLat, kLon, "1", "03"), true, "three satellites"},
        {GgaAt(kLat, kLon, "1", "02"), false, "two satellites"},
        {GgaAt(0, 0), false, "the 0,0 placeholder"},
        {GgaAt(95 * 60, kLon), false, "latitude 95"},
        {Nmea("GPGGA,,,,,,0,00,,,,,,,"), false, "no position"},
        {kGga.substr(0, 40), false, "cut short"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FixOf(c.sentence).has_value(), c.counts) << c.what;
    const auto south = FixOf(Nmea("GPGGA,120000.000,3352.1000,S,15112.6000,W,1,08,0.9,38.0,M,17.0,M,,"));
    ASSERT_TRUE(south);
    EXPECT_NEAR(south->lat, -(33 + 52.1 / 60), 1e-9);
    EXPECT_NEAR(south->lon, -(151 + 12.6 / 60), 1e-9);
    EXPECT_EQ(south->latField, "3352.1000");
    EXPECT_EQ(south->lonHemisphere, "W");
    EXPECT_EQ(NmeaField(kGga, 0), "$GPGGA");
    EXPECT_EQ(NmeaField(kGga, 14), "");
    EXPECT_EQ(NmeaField(kGga, 15), "");
}

// A side file per case, one fix a second along a road at 75 km/h: "g" a
// good fix, "f" a fix 33 km away, "0" a quality-0 fix on the road, "p" a
// poor fix (HDOP 3.5) on the road, "o" a good fix of a road elsewhere. The
// track is the longest run of agreeing fixes that count.
TEST(GpsTrack, TheTrackLeavesOutBadFixesWhereverTheySit)
{
    const struct {
        std::string pattern;
        char kept;
        const char* what;
    } cases[] = {
        {"f" + std::string(59, 'g'), 'g', "a bad first fix"},
        {std::string(30, 'g') + "f" + std::string(29, 'g'), 'g', "a bad fix in the middle"},
        {std::string(59, 'g') + "f", 'g', "a bad last fix"},
        {"fff" + std::string(20, 'g') + "ff" + std::string(20, 'g') + "f", 'g', "bad fixes that agree among themselves"},
        {std::string(20, 'g') + "00000" + std::string(20, 'g') + "pp" + std::string(10, '0'), 'g', "quality 0 and poor fixes"},
        {"f" + std::string(10, 'g') + std::string(20, 'o'), 'o', "the longer of two roads"},
        {"gfgfgfgfgfgfgfgfgfgf", 'g', "every other fix bad"},
        {std::string(30, 'g') + std::string(12, 'f') + std::string(20, 'g'), 'g', "twelve bad fixes in a row"},
        {"0000p", 'x', "no fix at all"},
    };
    const fs::path path = fs::temp_directory_path() / ("track_" + std::to_string(getpid()) + ".gps");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(path, std::ios::binary);
            for (size_t i = 0; i < c.pattern.size(); ++i) {
                const double lat = kLat + 0.006 * double(i), lon = kLon + 0.012 * double(i);
                const char kind = c.pattern[i];
                const std::string sentence = kind == 'f'   ? GgaAt(lat + 18, lon)  // 0.3 degrees north
                                             : kind == 'o' ? GgaAt(lat - 60, lon + 60)
                                             : kind == '0' ? GgaAt(lat, lon, "0")
                                             : kind == 'p' ? GgaAt(lat, lon, "1", "08", "3.5")
                                                           : GgaAt(lat, lon);
                out << "[" << 1704110400000 + 1000 * i << "]" << sentence << "\n\n";
            }
        }
        const GpsSideFile side = ReadGpsSideFile(path.string());
        ASSERT_EQ(side.gga.size(), c.pattern.size());
        std::vector<size_t> expected, kept;
        for (size_t i = 0; i < c.pattern.size(); ++i)
            if (c.pattern[i] == c.kept)
                expected.push_back(i);
        for (const TrackPoint& point : side.track) {
            kept.push_back(point.gga);
            EXPECT_EQ(point.stamp, side.gga[point.gga].stamp);
        }
        EXPECT_EQ(kept, expected);
        for (size_t i = 0; i < side.gga.size(); ++i)
            EXPECT_EQ(side.FixAt(i) != nullptr, c.pattern[i] == c.kept) << i;
    }
    fs::remove(path);
}

// Whether the car could have gone from one fix to the other in the time
// between them: at most 400 km/h, and 500 m whatever the time.
TEST(GpsTrack, FixesAgreeByTheSpeedTheJumpBetweenThemNeeds)
{
    const double north = 1000 / (6371008.8 * M_PI / 180);  // degrees of a kilometre north
    const struct {
        double km;         // north of the first fix
        double lon;        // of the second fix; the first is at 127
        uint64_t seconds;  // between the stamps
        bool agree;
        const char* what;
    } cases[] = {
        {0.45, 127, 0, true, "450 m at the same moment"},
        {0.55, 127, 0, false, "550 m at the same moment"},
        {0.45, 127, 1, true, "450 m in a second"},
        {30, 127, 1, false, "30 km in a second"},
        {30, 127, 60, false, "30 km in a minute"},
        {10.8, 127, 130, true, "10.8 km in 130 s (300 km/h)"},
        {11, 127, 90, false, "11 km in 90 s (440 km/h)"},
        {8.3, 127, 600, true, "8.3 km in 10 minutes (50 km/h)"},
        {0, 127.1, 1, false, "0.1 degrees east in a second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TrackPoint a{37.5, 127, 1704110400000, 0};
        const TrackPoint b{37.5 + c.km * north, c.lon, a.stamp + 1000 * c.seconds, 1};
        EXPECT_EQ(Agree(a, b), c.agree);
        EXPECT_EQ(Agree(b, a), c.agree);  // stamps in either order
    }
    // Around the globe, not across it.
    EXPECT_NEAR(LongitudeStep(179.99, -179.99), 0.02, 1e-9);
    EXPECT_NEAR(LongitudeStep(-179.99, 179.99), -0.02, 1e-9);
    EXPECT_NEAR(LongitudeStep(-0.5, 0.5), 1, 1e-9);
    EXPECT_EQ(LongitudeStep(0, 180), 180);
    EXPECT_NEAR(DistanceMetres({-16.8, 179.999, 0, 0}, {-16.8, -179.999, 0, 0}), 213, 1);
    EXPECT_TRUE(Agree({65.7, -179.9995, 0, 0}, {65.7, 179.9995, 1000, 1}));
}

// The drives every window is checked with, read from their side files in
// each locale: the track keeps the good fixes, across 180 degrees, the
// equator and the zero meridian and over long gaps alike, and leaves out
// the bad ones; thinned for a map it is its first fix, its corners and its
// last.
TEST(GpsTrack, TrackDrivesKeepTheirGoodFixesInEveryLocale)
{
    const fs::path path = fs::temp_directory_path() / ("drive_" + std::to_string(getpid()) + ".gps");
    for (const char* locale : kTestLocales) {
        const LocaleScope scope(locale);
        if (!scope.ok())
            continue;
        for (const TrackDrive& drive : TrackDrives()) {
            SCOPED_TRACE(std::string(locale) + ": " + drive.what);
            std::ofstream(path, std::ios::binary) << drive.File();
            const GpsSideFile side = ReadGpsSideFile(path.string());
            ASSERT_EQ(side.gga.size(), drive.lines.size());
            std::vector<size_t> kept;
            for (const TrackPoint& point : side.track)
                kept.push_back(point.gga);
            EXPECT_EQ(kept, drive.kept);
            std::vector<size_t> drawn;
            for (size_t i : ThinTrack(side.track, 2000))
                drawn.push_back(side.track[i].gga);
            EXPECT_EQ(drawn, drive.Drawn());
        }
    }
    fs::remove(path);
}

// A side file of more sentences than the reader takes: it takes the first
// 2^20 and the log says that the rest was left unread; a file of just that
// many says nothing.
TEST(GpsTrack, ASideFileTooLongForTheReaderIsCutWithALogLine)
{
    const fs::path path = fs::temp_directory_path() / ("long_" + std::to_string(getpid()) + ".gps");
    const std::string line = "[1704110400000]" + Nmea("GPRMC") + "\n";
    {
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < kMaxGpsSentences; ++i)
            out << line;
        out << "[1704110400000]$GPTXT\n";
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadGpsSideFile(path.string()).rmc.size(), kMaxGpsSentences);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::ofstream(path, std::ios::binary | std::ios::app) << line;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadGpsSideFile(path.string()).rmc.size(), kMaxGpsSentences);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(path.string()), std::string::npos) << log;
    EXPECT_NE(log.find("more than 1048576 sentences; the rest was left unread"), std::string::npos) << log;
    fs::remove(path);
}

namespace {

// Distance in degrees from p to the segment a-b.
double ToSegment(const TrackPoint& p, const TrackPoint& a, const TrackPoint& b)
{
    const double dx = b.lon - a.lon, dy = b.lat - a.lat, length = dx * dx + dy * dy;
    const double t = length > 0 ? std::clamp(((p.lon - a.lon) * dx + (p.lat - a.lat) * dy) / length, 0.0, 1.0) : 0;
    return std::hypot(p.lon - a.lon - t * dx, p.lat - a.lat - t * dy);
}

}  // namespace

// A long drive thinned for the map: a square spiral of 200,000 fixes keeps
// its ends and every corner, and every fix lies on the thinned line; a
// straight drive keeps its ends; a short curvy one keeps its shape.
TEST(GpsTrack, ThinningKeepsTheEndsAndEveryTurn)
{
    std::vector<TrackPoint> spiral;
    std::vector<size_t> corners{0};  // where a leg ends and the next begins
    double lat = 37.5, lon = 127.0;
    const double steps[4][2] = {{0, 1}, {1, 0}, {0, -1}, {-1, 0}};
    for (size_t leg = 0; spiral.size() < 200000; ++leg) {
        if (leg > 0)
            corners.push_back(spiral.size());
        for (size_t k = 0; k < 200 + 25 * leg && spiral.size() < 200000; ++k) {
            spiral.push_back({lat, lon, 1000 * spiral.size(), spiral.size()});
            lat += steps[leg % 4][0] * 1e-4;
            lon += steps[leg % 4][1] * 1e-4;
        }
    }
    corners.push_back(spiral.size() - 1);
    const std::vector<size_t> kept = ThinTrack(spiral, 2000);
    EXPECT_LE(kept.size(), 2000u);
    EXPECT_EQ(kept, corners);

    std::vector<TrackPoint> straight;
    for (size_t i = 0; i < 500; ++i)
        straight.push_back({37.5, 127.0 + 1.6e-4 * double(i), 1000 * i, i});
    EXPECT_EQ(ThinTrack(straight, 2000), (std::vector<size_t>{0, 499}));

    // A winding road: 3000 fixes, thinned to 300 points, none of the fixes
    // further than a few metres from the line drawn.
    std::vector<TrackPoint> road;
    for (size_t i = 0; i < 3000; ++i) {
        const double t = double(i) / 300;
        road.push_back({37.5 + 0.002 * std::sin(t) + 1e-4 * t, 127.0 + 1e-4 * t * 10, 1000 * i, i});
    }
    const std::vector<size_t> thinned = ThinTrack(road, 300);
    ASSERT_LE(thinned.size(), 300u);
    ASSERT_GT(thinned.size(), 10u);
    EXPECT_EQ(thinned.front(), 0u);
    EXPECT_EQ(thinned.back(), 2999u);
    for (size_t k = 0; k + 1 < thinned.size(); ++k)
        for (size_t i = thinned[k]; i <= thinned[k + 1]; ++i)
            EXPECT_LT(ToSegment(road[i], road[thinned[k]], road[thinned[k + 1]]), 5e-5) << i;
    EXPECT_TRUE(ThinTrack({}, 2000).empty());
    EXPECT_EQ(ThinTrack({road[0]}, 2000), std::vector<size_t>{0});
}

TEST(GpsTrack, SpeedsInKmhAndMph)
{
    const struct {
        const char* knots;
        int kmh;
        const char* mph;
    } cases[] = {
        {"31.500", 58, "036"}, {"54.000", 100, "062"}, {"0.000", 0, "000"}, {"-5.000", 0, "000"},
        {"99999", 999, "620"}, {"", 0, "000"},         {"abc", 0, "000"},   {"nan", 0, "000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KmhOfKnots(c.knots), c.kmh) << c.knots;
        EXPECT_EQ(SpeedText(c.kmh, false), c.mph) << c.knots;
    }
    EXPECT_EQ(SpeedText(58, true), "058");
}

// Numbers in exchanged texts read the same whatever the locale says about
// the decimal separator; a locale the test cannot have fails it.
TEST(DecimalText, ReadsThePointInEveryLocale)
{
    for (const char* locale : kTestLocales) {
        SCOPED_TRACE(locale);
        const LocaleScope scope(locale);
        if (!scope.ok())
            continue;
        EXPECT_EQ(ParseDecimal("26.998"), 26.998);
        EXPECT_EQ(ParseDecimal("-0.5"), -0.5);
        EXPECT_FALSE(ParseDecimal("26,998"));
        EXPECT_FALSE(ParseDecimal(""));
        EXPECT_FALSE(ParseDecimal("1.5 "));
        EXPECT_FALSE(ParseDecimal("1" + std::string(400, '0')));
        EXPECT_NEAR(*NmeaDegrees("3733.9900"), 37.566500, 1e-9);
        EXPECT_EQ(LeadingDecimal("3.010G"), 3.01);
        EXPECT_EQ(LeadingDecimal(" \t+2.5\n"), 2.5);
        EXPECT_EQ(LeadingDecimal("x2.5"), 0.0);
        EXPECT_EQ(LeadingDecimal(""), 0.0);
    }
}
