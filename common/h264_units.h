#pragma once

// H.264 NAL units as the recorder, the engine and the file readers and
// writers meet them: behind start codes of three or four bytes (Annex B),
// behind big-endian lengths of 1, 2 or 4 bytes (MP4, AVI), or as a QVR
// record (first unit at byte 0, the others behind start codes). One unit
// type table and one key-frame rule serve all of them.

#include <cstdint>

// Frame types answered by the helpers.
enum : uint32_t {
    UT_FRAME_UNKNOWN = 0,
    UT_H264_FRAME_P = 1,
    UT_H264_FRAME_IDR = 2,
    UT_H264_FRAME_SPS = 3,
    UT_H264_FRAME_PPS = 4,
};

// The first start code at or after from: its offset and codeLength (4 when a
// zero byte at or after from leads its 00 00 01, else 3), or size and 0
// when there is none.
uint32_t UT_NextH264StartCode(const uint8_t* bytes, uint32_t size, uint32_t from, uint32_t* codeLength);

// A NAL unit behind a start code of three or four bytes: the offsets of its
// start code and of its header byte, and its length up to the next start
// code or the end of the bytes.
struct UT_H264_NAL_UNIT {
    uint32_t codeAt;
    uint32_t unitAt;
    uint32_t length;
};
// The first NAL unit whose start code begins at or after from; false when
// none follows.
bool UT_NextH264Unit(const uint8_t* bytes, uint32_t length, uint32_t from, UT_H264_NAL_UNIT* unit);

// Calls visit(unit, length) for each NAL unit behind a big-endian length of
// lengthSize bytes until it answers true. The walk ends at a length that
// runs past the sample or with fewer than one byte behind the last length
// field. Answers the offset where it stopped: size when the units fill the
// sample exactly, else that of the length field it stopped at.
template <class Visit>
uint32_t UT_ForEachH264LengthUnit(const uint8_t* bytes, uint32_t size, uint8_t lengthSize, Visit visit)
{
    uint32_t at = 0;
    while (size - at > lengthSize) {
        uint32_t length = 0;
        for (uint8_t k = 0; k < lengthSize; ++k) length = length << 8 | bytes[at + k];
        if (length > size - at - lengthSize) return at;
        if (visit(bytes + at + lengthSize, length)) return at;
        at += lengthSize + length;
    }
    return at;
}

// True for the NAL length sizes the helpers take: 0 (start codes), 1, 2, 4.
bool UT_IsH264LengthSize(uint8_t size);

// Calls visit(unit, bytes from it to the sample's end) for each non-empty
// NAL unit of a sample until it answers true: units behind start codes
// (lengthSize 0) or behind big-endian lengths (1, 2 or 4). Each start code
// is looked for only as far as the walk goes, so that a walk ending at the
// first slice does not scan the slice's bytes. A zero length ends a walk of
// lengths.
template <class Visit>
void UT_ForEachH264Unit(const uint8_t* bytes, uint32_t length, uint8_t lengthSize, Visit visit)
{
    if (lengthSize != 0) {
        UT_ForEachH264LengthUnit(bytes, length, lengthSize,
                                 [&](const uint8_t* unit, uint32_t size) { return size == 0 || visit(unit, size); });
        return;
    }
    uint32_t codeLength = 0;
    for (uint32_t code = UT_NextH264StartCode(bytes, length, 0, &codeLength); code + codeLength < length;) {
        const uint32_t unit = code + codeLength;
        if (visit(bytes + unit, length - unit)) return;
        code = UT_NextH264StartCode(bytes, length, unit, &codeLength);
    }
}

// NAL unit type of the byte at offset: P slice, IDR slice, SPS, PPS or 0.
uint32_t UT_GetH264FrameType(const uint8_t* bytes, uint8_t offset);
// Frame type of a whole H.264 sample, whose slices may follow an access-unit
// delimiter, SEI or parameter sets: the type of its first slice (P or IDR),
// else that of its first NAL unit. nalLengthSize 0: units behind start
// codes; 1, 2 or 4: behind big-endian lengths of that size (MP4, AVI).
uint32_t UT_GetH264SampleType(const uint8_t* bytes, uint32_t length, uint8_t nalLengthSize);
// False when the first slice of an H.264 sample (nalLengthSize as above) is
// of a picture no other picture refers to (nal_ref_idc 0); true otherwise,
// also when the sample holds no slice.
bool UT_IsH264ReferenceSample(const uint8_t* bytes, uint32_t length, uint8_t nalLengthSize);
// The same for an H.264 record of a QVR file, whose first NAL unit starts
// at byte 0 (the writers take its start code off) and whose later units
// follow start codes of three or four bytes. The recorder, the QVR writer
// and the repair all judge key frames by it, so that the indexes agree.
uint32_t UT_GetH264RecordType(const uint8_t* bytes, uint32_t length);

// The first SPS and the first PPS among the units behind start codes, each
// without its start code; a length of 0 where there is none.
struct UT_H264_PARAMETER_SETS {
    const uint8_t* sps = nullptr;
    uint32_t spsLength = 0;
    const uint8_t* pps = nullptr;
    uint32_t ppsLength = 0;
};
UT_H264_PARAMETER_SETS UT_FindH264ParameterSets(const uint8_t* bytes, uint32_t length);
