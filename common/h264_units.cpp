#include "h264_units.h"

#include <cstring>

namespace {

enum : uint8_t { kNalSliceP = 1, kNalSliceIdr = 5, kNalSps = 7, kNalPps = 8 };

uint8_t NalType(uint8_t header) { return header & 0x1F; }

// True when bytes open with a start code of three or four bytes that has a
// NAL unit behind it.
bool OpensWithStartCode(const uint8_t* bytes, uint32_t length)
{
    uint32_t codeLength = 0;
    return UT_NextH264StartCode(bytes, length, 0, &codeLength) == 0 && codeLength < length;
}

// Calls visit like UT_ForEachH264Unit for the NAL units of a QVR record:
// the first at byte 0, its start code taken off, unless the record opens
// with a start code; the others behind start codes.
template <class Visit>
void ForEachRecordUnit(const uint8_t* bytes, uint32_t length, Visit visit)
{
    if (!OpensWithStartCode(bytes, length) && length > 0 && visit(bytes, length)) return;
    UT_ForEachH264Unit(bytes, length, 0, visit);
}

// Type of the first slice (P or IDR) among the units forEachUnit visits,
// else that of the first unit. The walk ends at that slice.
template <class ForEachUnit>
uint32_t FirstSliceType(ForEachUnit forEachUnit)
{
    uint32_t first = UT_FRAME_UNKNOWN;
    bool seen = false;
    uint32_t slice = UT_FRAME_UNKNOWN;
    forEachUnit([&](const uint8_t* unit, uint32_t) {
        const uint32_t type = UT_GetH264FrameType(unit, 0);
        if (!seen) first = type;
        seen = true;
        if (type == UT_H264_FRAME_P || type == UT_H264_FRAME_IDR) slice = type;
        return slice != UT_FRAME_UNKNOWN;
    });
    return slice != UT_FRAME_UNKNOWN ? slice : first;
}

}  // namespace

// A start code ends in its only 01 byte: memchr finds each 01 byte, and
// one with two zero bytes before it ends the code.
uint32_t UT_NextH264StartCode(const uint8_t* bytes, uint32_t size, uint32_t from, uint32_t* codeLength)
{
    for (uint64_t i = uint64_t(from) + 2; i < size; ++i) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(bytes + i, 1, size - i));
        if (!one) break;
        i = uint64_t(one - bytes);
        if (bytes[i - 1] == 0 && bytes[i - 2] == 0) {
            const auto at = uint32_t(i - 2);
            const bool four = at > from && bytes[at - 1] == 0;
            *codeLength = four ? 4 : 3;
            return four ? at - 1 : at;
        }
    }
    *codeLength = 0;
    return size;
}

bool UT_NextH264Unit(const uint8_t* bytes, uint32_t length, uint32_t from, UT_H264_NAL_UNIT* unit)
{
    if (!bytes || !unit) return false;
    uint32_t codeLength = 0;
    const uint32_t code = UT_NextH264StartCode(bytes, length, from, &codeLength);
    if (code + codeLength >= length) return false;
    unit->codeAt = code;
    unit->unitAt = code + codeLength;
    unit->length = UT_NextH264StartCode(bytes, length, unit->unitAt, &codeLength) - unit->unitAt;
    return true;
}

bool UT_IsH264LengthSize(uint8_t size) { return size == 0 || size == 1 || size == 2 || size == 4; }

uint32_t UT_GetH264FrameType(const uint8_t* bytes, uint8_t offset)
{
    if (!bytes) return UT_FRAME_UNKNOWN;
    switch (NalType(bytes[offset])) {
    case kNalSliceP: return UT_H264_FRAME_P;
    case kNalSliceIdr: return UT_H264_FRAME_IDR;
    case kNalSps: return UT_H264_FRAME_SPS;
    case kNalPps: return UT_H264_FRAME_PPS;
    default: return UT_FRAME_UNKNOWN;
    }
}

uint32_t UT_GetH264SampleType(const uint8_t* bytes, uint32_t length, uint8_t nalLengthSize)
{
    if (!bytes || !UT_IsH264LengthSize(nalLengthSize)) return UT_FRAME_UNKNOWN;
    return FirstSliceType([&](auto visit) { UT_ForEachH264Unit(bytes, length, nalLengthSize, visit); });
}

bool UT_IsH264ReferenceSample(const uint8_t* bytes, uint32_t length, uint8_t nalLengthSize)
{
    if (!bytes || !UT_IsH264LengthSize(nalLengthSize)) return true;
    bool reference = true;
    UT_ForEachH264Unit(bytes, length, nalLengthSize, [&](const uint8_t* unit, uint32_t) {
        const uint32_t type = UT_GetH264FrameType(unit, 0);
        if (type != UT_H264_FRAME_P && type != UT_H264_FRAME_IDR) return false;
        reference = (unit[0] & 0x60) != 0;  // nal_ref_idc, the same in every slice of a picture
        return true;
    });
    return reference;
}

uint32_t UT_GetH264RecordType(const uint8_t* bytes, uint32_t length)
{
    if (!bytes) return UT_FRAME_UNKNOWN;
    return FirstSliceType([&](auto visit) { ForEachRecordUnit(bytes, length, visit); });
}

UT_H264_PARAMETER_SETS UT_FindH264ParameterSets(const uint8_t* bytes, uint32_t length)
{
    UT_H264_PARAMETER_SETS sets;
    UT_H264_NAL_UNIT unit;
    for (uint32_t from = 0; UT_NextH264Unit(bytes, length, from, &unit); from = unit.unitAt + unit.length) {
        if (unit.length == 0) continue;
        const uint8_t* nal = bytes + unit.unitAt;
        if (NalType(nal[0]) == kNalSps && sets.spsLength == 0) {
            sets.sps = nal;
            sets.spsLength = unit.length;
        } else if (NalType(nal[0]) == kNalPps && sets.ppsLength == 0) {
            sets.pps = nal;
            sets.ppsLength = unit.length;
        }
    }
    return sets;
}
