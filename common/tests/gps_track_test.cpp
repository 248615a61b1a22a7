#include "decimal_text.h"
#include "gps_track.h"
#include "nmea.h"
#include "nmea_text.h"
#include "test_locales.h"

#include <gtest/gtest.h>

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

TEST(GpsTrack, ReadsWholeGgaLinesWithTheirStampsInPiecesOf299Characters)
{
    const fs::path dir = fs::temp_directory_path() / ("gps_track_" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        std::ofstream out(dir / "20240101_120000_N.GPS", std::ios::binary);
        out << "[1704110400000]" << Nmea("GPRMC,120000,A,3728.1234,N,12701.5678,E,1.0,90.0,010124,,,A") << "\r\n"
            << "[1704110401000]" << kGga << "\r\n"
            << "short\n\n"
            << "[1704110401500]" << kGga.substr(0, 50) << "\n"
            << "[1704110401600]$GPGGA," << std::string(100000, '7') << "\n"
            // A line longer than 299 characters is read in pieces, each
            // judged like a line: here the second piece is a whole line.
            << std::string(299, 'x') << "[1704110401800]" << kGga << "\n"
            << std::string("\0\xff[1704110401900]", 17) << kGga << "\n"
            << "[1704110402000]" << kGga;
    }
    const std::string side = SideFilePathOf((dir / "20240101_120000_N.qvr").string(), ".gps");
    EXPECT_EQ(fs::path(side).filename(), "20240101_120000_N.GPS");
    std::vector<std::string> stamps;
    for (const GgaLine& line : ReadGgaLines(side)) {
        stamps.push_back(line.stamp);
        EXPECT_EQ(line.sentence, kGga);
    }
    EXPECT_EQ(stamps, (std::vector<std::string>{"1704110401000", "1704110401800", "1704110402000"}));
    // Only the final extension changes, whatever the folder is called.
    EXPECT_EQ(SideFilePathOf("/x/trip.mp4/a_b.MP4", ".gps"), "/x/trip.mp4/a_b.gps");
    EXPECT_TRUE(ReadGgaLines((dir / "missing.gps").string()).empty());
    fs::remove_all(dir);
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
