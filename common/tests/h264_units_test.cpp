// H.264 unit helpers: start codes, units behind lengths, unit types, the
// key-frame rule and the parameter-set split, on hand-made byte strings.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "h264_units.h"

namespace {

using Bytes = std::vector<uint8_t>;

// UT_ functions take 32-bit lengths, so the narrowing from size_t is kept in this one place.
uint32_t Size(const Bytes& b) { return uint32_t(b.size()); }

// Each unit NextUnit finds, as (offset of its start code, its bytes).
std::vector<std::pair<uint32_t, Bytes>> Units(const Bytes& b)
{
    std::vector<std::pair<uint32_t, Bytes>> units;
    UT_H264_NAL_UNIT unit;
    // The search resumes at the end of the unit just found. A unit ends where the next code
    // begins, so that code is the next thing found: in the first input below, the unit at 4 is 2
    // bytes long and the search goes on from 6, the first zero of the four-byte code.
    for (uint32_t from = 0; UT_NextH264Unit(b.data(), Size(b), from, &unit); from = unit.unitAt + unit.length)
        units.push_back({unit.codeAt, Bytes(b.begin() + unit.unitAt, b.begin() + unit.unitAt + unit.length)});
    return units;
}

// The finder returns the offset of the first start code at or after from and writes its length, 3
// or 4. When there is none it returns the size of the data and writes length 0, so callers can use
// the result as an end offset.
TEST(H264Units, StartCodesOfThreeAndFourBytes)
{
    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t from, at, length;
    };
    // Only one zero in front of 0, 0, 1 belongs to the code: five zeros and a 1 give offset 2 and
    // length 4, with the first two zeros left outside. Bytes before from are not looked at, so the
    // same four-byte code searched from 1 counts as a three-byte one.
    const Case cases[] = {
        {"three bytes", {0, 0, 1, 0x65}, 0, 0, 3},
        {"four bytes", {0, 0, 0, 1, 0x65}, 0, 0, 4},
        {"zeros in front", {0, 0, 0, 0, 0, 1, 0x65}, 0, 2, 4},
        {"data in front", {0x41, 0x9A, 0, 0, 1, 0x65}, 0, 2, 3},
        {"leading zero before from", {0, 0, 0, 1, 0x65}, 1, 1, 3},
        {"0x00 0x00 0x02 is none", {0, 0, 2, 0, 0, 3, 0x65}, 0, 7, 0},
        {"cut after two zeros", {0x65, 0x88, 0, 0}, 0, 4, 0},
        {"from past the last", {0, 0, 1, 0x65, 0x88}, 1, 5, 0},
        {"empty", {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Preset to a value no case expects, so a call that left it unwritten would fail, also in
        // the cases where nothing is found.
        uint32_t length = 99;
        EXPECT_EQ(UT_NextH264StartCode(c.bytes.data(), Size(c.bytes), c.from, &length), c.at);
        EXPECT_EQ(length, c.length);
    }
}

TEST(H264Units, UnitsBehindStartCodesEndWhereTheNextCodeBegins)
{
    // Leading bytes are no unit; a unit in front of a four-byte code loses
    // that code's zero; the last unit keeps its trailing zeros; a start code
    // with nothing behind it opens no unit.
    const Bytes b = {0x09, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0, 0};
    // Offsets are those of the start codes, not of the units behind them: the second code opens at
    // 6, its unit at 10.
    const std::vector<std::pair<uint32_t, Bytes>> want = {
        {1, {0x67, 0x42}}, {6, {0x68, 0xCE}}, {12, {0x65, 0x88, 0, 0}}};
    EXPECT_EQ(Units(b), want);

    // Two codes in a row enclose an empty unit, which is reported with length 0; the walk still
    // advances, from 0 to 3. The code at the very end differs: no byte follows it, so it yields
    // nothing.
    const Bytes adjacent = {0, 0, 1, 0, 0, 0, 1, 0x41, 0, 0, 1};
    const std::vector<std::pair<uint32_t, Bytes>> wantAdjacent = {{0, {}}, {3, {0x41}}};
    EXPECT_EQ(Units(adjacent), wantAdjacent);
    EXPECT_TRUE(Units({0x65, 0x88}).empty());
}

// The walker hands each complete unit to the callback and returns the offset where it stopped: the
// size of the data after a full walk, otherwise the start of the length field it could not serve.
TEST(H264Units, UnitsBehindLengthsOfOneTwoAndFourBytes)
{
    struct Case {
        const char* what;
        uint8_t lengthSize;
        Bytes bytes;
        std::vector<Bytes> units;
        uint32_t stop;
    };
    // In the case that runs past the end, the first unit takes 4 + 1 bytes, then a length of 9
    // meets a single byte, so the stop is 5, the offset of that length. A zero length is an empty
    // unit when more data follows, but stops the walk when it is the last thing in the data.
    const Case cases[] = {
        {"1-byte lengths", 1, {2, 0x67, 0x42, 1, 0x68}, {{0x67, 0x42}, {0x68}}, 5},
        {"2-byte lengths", 2, {0, 1, 0x65, 0, 2, 0x41, 0x9A}, {{0x65}, {0x41, 0x9A}}, 7},
        {"4-byte lengths", 4, {0, 0, 0, 2, 0x65, 0x88}, {{0x65, 0x88}}, 6},
        {"empty unit on the way", 2, {0, 0, 0, 1, 0x41}, {{}, {0x41}}, 5},
        {"length runs past the end", 4, {0, 0, 0, 1, 0x09, 0, 0, 0, 9, 0x65}, {{0x09}}, 5},
        {"cut inside a length", 4, {0, 0, 0, 1, 0x09, 0, 0}, {{0x09}}, 5},
        {"length field with nothing behind", 2, {0, 1, 0x09, 0, 0}, {{0x09}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> units;
        const uint32_t stop =
            UT_ForEachH264LengthUnit(c.bytes.data(), Size(c.bytes), c.lengthSize, [&](const uint8_t* u, uint32_t n) {
                // The unit is copied for the comparison after the walk. Returning false lets the
                // walk go on; the cases with two units depend on it.
                units.emplace_back(u, u + n);
                return false;
            });
        EXPECT_EQ(units, c.units);
        EXPECT_EQ(stop, c.stop);
    }
}

// Units in front of the first slice are passed over, and later slices do not change the answer.
// Without a slice the result is SPS if such a unit was seen, as in the cut case, and unknown
// otherwise.
TEST(H264Units, KeyFrameIsTheTypeOfTheFirstSlice)
{
    // Negative, so it cannot collide with a length size; 0 is taken as well and selects start
    // codes.
    constexpr int kRecord = -1;
    struct Case {
        const char* what;
        int lengthSize;  // kRecord: a QVR record
        Bytes bytes;
        uint32_t type;
    };
    // The type is the low five bits of a unit's first byte: 0x65 and 0x25 both give 5, an IDR
    // slice, and 0x41 gives 1. A zero length ends this walk, unlike the one in
    // UT_ForEachH264LengthUnit: in 1, 0x06, 0, 1, 0x65 the slice is not reached.
    const Case cases[] = {
        {"IDR behind 4-byte code", 0, {0, 0, 0, 1, 0x65, 0x88}, UT_H264_FRAME_IDR},
        {"SPS PPS IDR", 0, {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65}, UT_H264_FRAME_IDR},
        {"SEI then P", 0, {0, 0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x41, 0x9A}, UT_H264_FRAME_P},
        {"P before IDR", 0, {0, 0, 1, 0x41, 0, 0, 1, 0x65}, UT_H264_FRAME_P},
        {"parameter sets only", 0, {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68}, UT_H264_FRAME_SPS},
        {"no start code", 0, {0x65, 0x88}, UT_FRAME_UNKNOWN},
        {"start code with nothing behind", 0, {0x41, 0, 0, 1}, UT_FRAME_UNKNOWN},
        {"lengths: SPS PPS IDR", 2, {0, 1, 0x67, 0, 1, 0x68, 0, 2, 0x25, 0x88}, UT_H264_FRAME_IDR},
        {"lengths: AUD then P", 4, {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 1, 0x41}, UT_H264_FRAME_P},
        {"lengths: cut before the slice", 1, {1, 0x67, 9, 0x65}, UT_H264_FRAME_SPS},
        {"lengths: zero length ends the walk", 1, {1, 0x06, 0, 1, 0x65}, UT_FRAME_UNKNOWN},
        {"lengths of 3 bytes", 3, {0, 0, 1, 0x65}, UT_FRAME_UNKNOWN},
        {"record: IDR at byte 0", kRecord, {0x65, 0x88, 0x80}, UT_H264_FRAME_IDR},
        {"record: SPS PPS IDR", kRecord, {0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65}, UT_H264_FRAME_IDR},
        {"record: SEI then P", kRecord, {0x06, 0x05, 0, 0, 1, 0x41, 0x9A}, UT_H264_FRAME_P},
        {"record opening with a code", kRecord, {0, 0, 0, 1, 0x65, 0x88}, UT_H264_FRAME_IDR},
        {"record: no slice", kRecord, {0x09, 0xF0}, UT_FRAME_UNKNOWN},
        {"record: empty", kRecord, {}, UT_FRAME_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A record's first unit may begin at byte 0 without a start code, where the sample
        // function finds no unit; that is why records have their own call.
        const uint32_t type = c.lengthSize == kRecord ? UT_GetH264RecordType(c.bytes.data(), Size(c.bytes))
                                                      : UT_GetH264SampleType(c.bytes.data(), Size(c.bytes),
                                                                             uint8_t(c.lengthSize));
        EXPECT_EQ(type, c.type);
    }
}

// A picture others refer to has a non-zero nal_ref_idc in its slices;
// without a slice a sample counts as one (it is never left undecoded).
TEST(H264Units, ReferencePictureByItsFirstSlice)
{
    struct Case {
        const char* what;
        uint8_t lengthSize;
        Bytes bytes;
        bool reference;
    };
    // nal_ref_idc is bits 5 and 6 of the first byte: 0x41 gives 2, 0x21 gives 1 and 0x01 gives 0.
    // The 0x06 of an SEI has 0 there too, but it is no slice and does not decide.
    const Case cases[] = {
        {"SEI then IDR", 4, {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x65, 0x88}, true},
        {"B-frame others refer to", 4, {0, 0, 0, 2, 0x41, 0x9A}, true},
        {"B-frame none refers to", 4, {0, 0, 0, 2, 0x01, 0x9E}, false},
        {"SEI (no reference) then a referenced slice", 4, {0, 0, 0, 1, 0x06, 0, 0, 0, 2, 0x21, 0x9A}, true},
        {"behind start codes", 0, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x01, 0x9E}, false},
        {"parameter sets only", 0, {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68}, true},
        {"cut before the slice", 1, {1, 0x09, 9, 0x01}, true},
        {"lengths of 3 bytes", 3, {0, 0, 1, 0x01}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UT_IsH264ReferenceSample(c.bytes.data(), Size(c.bytes), c.lengthSize), c.reference);
    }
    // Null data counts as a sample without a slice, even when the size claims 4 bytes.
    EXPECT_TRUE(UT_IsH264ReferenceSample(nullptr, 4, 4));
}

TEST(H264Units, SplitsTheFirstSpsAndPpsOffAStreamHeader)
{
    struct Case {
        const char* what;
        Bytes bytes;
        Bytes sps, pps;
    };
    // The sets are found by type, in either order, and the first of each wins: the later SPS with
    // 0x4D is passed over. An SPS in front of a four-byte code ends before that code's extra zero.
    const Case cases[] = {
        {"4-byte codes", {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x68, 0xCE}, {0x67, 0x42, 0xC0}, {0x68, 0xCE}},
        {"3-byte codes, PPS first", {0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x67, 0x42}, {0x67, 0x42}, {0x68, 0xCE}},
        {"SEI first, second SPS ignored",
         {0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x67, 0x4D},
         {0x67, 0x42},
         {0x68, 0xCE}},
        {"no PPS", {0, 0, 0, 1, 0x67, 0x42}, {0x67, 0x42}, {}},
        {"no start code", {0x67, 0x42}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UT_H264_PARAMETER_SETS sets = UT_FindH264ParameterSets(c.bytes.data(), Size(c.bytes));
        // A set that was not found has length 0, so the range is empty and equals the empty list
        // in the table.
        EXPECT_EQ(Bytes(sets.sps, sets.sps + sets.spsLength), c.sps);
        EXPECT_EQ(Bytes(sets.pps, sets.pps + sets.ppsLength), c.pps);
    }
}

}  // namespace
