// Samples as the MP4 writer stores them, from every form a source hands
// them over in: a sample already behind 4-byte lengths is taken as it is,
// any other is rewritten behind 4-byte lengths. The AAC rate table.

#include <gtest/gtest.h>

#include <vector>

#include "ML_MP4_Tables.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Mp4StoredSample, EveryFormEndsBehindFourByteLengths)
{
    const Bytes stored = {0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 2, 0x41, 3};
    const struct {
        const char* what;
        uint8_t nalLengthSize;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"start codes of 3 and 4 bytes", 0, {0, 0, 0, 1, 0x65, 1, 2, 0, 0, 1, 0x41, 3}, stored},
        {"a first unit without a start code", 0, {0x65, 1, 2, 0, 0, 0, 1, 0x41, 3}, stored},
        {"2-byte lengths", 2, {0, 3, 0x65, 1, 2, 0, 2, 0x41, 3}, stored},
        {"1-byte lengths", 1, {3, 0x65, 1, 2, 2, 0x41, 3}, stored},
        {"an empty unit is left out", 4, {0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0x41, 3}, stored},
        {"a unit running past the sample ends it", 4, {0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 9, 0x41, 3},
         {0, 0, 0, 3, 0x65, 1, 2}},
        {"bytes too few for a length end it", 4, {0, 0, 0, 3, 0x65, 1, 2, 0, 0}, {0, 0, 0, 3, 0x65, 1, 2}},
        {"a length size no stream has", 3, {0, 0, 3, 0x65, 1, 2}, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> scratch;
        const ML_MP4_STORED s = ML_MP4_StoredSample(c.in.data(), uint32_t(c.in.size()), c.nalLengthSize, &scratch);
        EXPECT_EQ(Bytes(s.bytes, s.bytes + s.size), c.out) << c.what;
    }
}

TEST(Mp4StoredSample, ASampleInTheStoredFormIsNotCopied)
{
    const Bytes in = {0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 2, 0x41, 3};
    std::vector<uint8_t> scratch;
    const ML_MP4_STORED s = ML_MP4_StoredSample(in.data(), uint32_t(in.size()), 4, &scratch);
    EXPECT_EQ(s.bytes, in.data());
    EXPECT_EQ(s.size, in.size());
    EXPECT_TRUE(scratch.empty());
}

// The one AAC sampling-frequency table, read both ways.
TEST(AacSamplingFrequency, IndexesOfTheStandardsTable)
{
    EXPECT_EQ(ML_AacFrequencyIndex(8000), 11);
    EXPECT_EQ(ML_AacFrequencyIndex(7350), 12);
    EXPECT_EQ(ML_AacFrequencyIndex(8001), 15);
    for (uint32_t index = 0; index < 13; ++index) EXPECT_EQ(ML_AacFrequencyIndex(ML_AacSamplingRate(index)), index);
    EXPECT_EQ(ML_AacSamplingRate(13), 0u);
    EXPECT_EQ(ML_AacFrameDuration(8000), 128u);
}

}  // namespace
