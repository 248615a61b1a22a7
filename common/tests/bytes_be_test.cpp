/*
 * Checks the byte-order helpers by storing a value, looking at single bytes and loading it back,
 * then checks loads from a null pointer and loads of negative numbers.
 */
#include "bytes_be.h"

#include <gtest/gtest.h>

#include <array>

TEST(BytesBe, StoresMostSignificantByteFirstAndLoadsBack) {
    std::array<uint8_t, 8> b{};
    SetUINT16(b.data(), 0x1234);
    EXPECT_EQ((std::array<uint8_t, 2>{b[0], b[1]}), (std::array<uint8_t, 2>{0x12, 0x34}));
    EXPECT_EQ(GetUINT16(b.data()), 0x1234);

    SetUINT32(b.data(), 0xA1B2C3D4u);
    EXPECT_EQ(b[0], 0xA1);
    EXPECT_EQ(b[3], 0xD4);
    EXPECT_EQ(GetUINT32(b.data()), 0xA1B2C3D4u);

    SetUINT64(b.data(), 0x0102030405060708ull);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[7], 0x08);
    EXPECT_EQ(GetUINT64(b.data()), 0x0102030405060708ull);
}

TEST(BytesBe, NullBufferLoadsZeroAndSignedLoadsKeepTheSign) {
    EXPECT_EQ(GetUINT16(nullptr), 0);
    EXPECT_EQ(GetUINT32(nullptr), 0u);
    EXPECT_EQ(GetUINT64(nullptr), 0u);
    EXPECT_EQ(GetUINT32LE(nullptr), 0u);

    // 0xFFFE is 65534 unsigned but -2 in 16-bit two's complement, so a load that lost the sign
    // would fail.
    const uint8_t minus_two[8] = {0xFF, 0xFE, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(GetINT16(minus_two), -2);
    const uint8_t all_ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(GetINT32(all_ones), -1);
    EXPECT_EQ(GetINT64(all_ones), -1);
}

TEST(BytesBe, LittleEndianHelpers) {
    uint8_t b[4] = {};
    SetUINT32LE(b, 0x11223344u);
    // The lowest byte, 0x44, comes first; a big-endian store would put 0x11 here.
    EXPECT_EQ(b[0], 0x44);
    EXPECT_EQ(GetUINT32LE(b), 0x11223344u);
    SetUINT16LE(b, 0xBEEF);
    EXPECT_EQ(b[0], 0xEF);
    EXPECT_EQ(GetUINT16LE(b), 0xBEEF);
}
