#include "gps_track.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(GpsTrack, NmeaDegreesTakesTheLastSevenCharactersAsMinutes)
{
    EXPECT_NEAR(*NmeaDegrees("3728.1234"), 37.468723, 1e-6);
    EXPECT_NEAR(*NmeaDegrees("12701.5678"), 127.026130, 1e-6);
    EXPECT_NEAR(*NmeaDegrees("28.1234"), 0.468723, 1e-6);
    for (const char* bad : {"", "8.1234", "3728,1234", "37a8.1234", "3728.12345", "-728.1234"})
        EXPECT_FALSE(NmeaDegrees(bad)) << bad;
}

TEST(GpsTrack, ReadsOnlyGgaLinesWithTheirStamps)
{
    const fs::path dir = fs::temp_directory_path() / ("gps_track_" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        std::ofstream out(dir / "20240101_120000_N.GPS", std::ios::binary);
        out << "[1704110400000]$GPRMC,120000,A*00\r\n"
            << "[1704110401000]$GPGGA,120001,3728.1234,N,12701.5678,E,1,08,0.9*00\r\n"
            << "short\n"
            << "[1704110402000]$GPGGA,120002*00";
    }
    const std::string side = SideFilePathOf((dir / "20240101_120000_N.qvr").string(), ".gps");
    EXPECT_EQ(fs::path(side).filename(), "20240101_120000_N.GPS");
    const auto lines = ReadGgaLines(side);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].stamp, "1704110401000");
    EXPECT_EQ(lines[0].sentence, "$GPGGA,120001,3728.1234,N,12701.5678,E,1,08,0.9*00");
    EXPECT_EQ(lines[1].stamp, "1704110402000");
    // Only the final extension changes, whatever the folder is called.
    EXPECT_EQ(SideFilePathOf("/x/trip.mp4/a_b.MP4", ".gps"), "/x/trip.mp4/a_b.gps");
    EXPECT_TRUE(ReadGgaLines((dir / "missing.gps").string()).empty());
    fs::remove_all(dir);
}
