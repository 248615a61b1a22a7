/*
 * Checks the time-zone table's order and fixed positions, and the lookups by index and by name,
 * including their answers for unknown input. The last test looks for each name under
 * /usr/share/zoneinfo, so it needs the system's time-zone data installed.
 */
#include "zone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

TEST(Zone, TableIsInByteOrderWithKnownAnchors) {
    EXPECT_STREQ(zone[0], "Africa/Abidjan");
    EXPECT_STREQ(zone[51], "America/Adak");
    EXPECT_STREQ(zone[306], "Europe/Dublin");
    EXPECT_STREQ(zone[398], "Pacific/Wallis");
    // Strictly less, so a duplicate name fails too.
    for (int i = 1; i < kZoneCount; ++i) {
        EXPECT_LT(std::strcmp(zone[i - 1], zone[i]), 0) << "index " << i;
    }
}

TEST(Zone, LookupRefusesIndicesOutsideTheTable) {
    EXPECT_EQ(zone_name(-1), nullptr);
    EXPECT_EQ(zone_name(kZoneCount), nullptr);
    EXPECT_STREQ(zone_name(259), zone[259]);
    EXPECT_EQ(zone_index("Asia/Seoul"), 256);
    EXPECT_EQ(zone_index("Mars/Olympus"), -1);
    EXPECT_EQ(zone_index(nullptr), -1);
}

TEST(Zone, EveryNameHasAZoneInformationFile) {
    for (int i = 0; i < kZoneCount; ++i) {
        const std::filesystem::path file = std::filesystem::path("/usr/share/zoneinfo") / zone[i];
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
}
