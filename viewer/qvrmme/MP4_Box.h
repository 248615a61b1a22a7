#pragma once

// Bounded walk over the boxes of an MP4 file (ISO base media file format,
// big-endian {u32 size, 4cc type} headers). Every box found lies wholly
// inside its parent and inside the file; 64-bit sizes are not supported and
// are refused as invalid data. Shared by the MP4 parser, the MP4 repair and
// the viewer's duration reader.

#include <cstdint>

#include "QVR_Reader.h"

constexpr uint32_t MP4_FourCC(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8 |
           uint32_t(uint8_t(text[3]));
}

constexpr uint32_t MP4_BOX_HEADER_SIZE = 8;

// One box: its type, its size field (header included), the file offset of
// its header and the offset just behind the header.
struct MP4_BOX {
    uint32_t type = 0;
    uint32_t size = 0;
    uint64_t start = 0;
    uint64_t offset = 0;
    uint64_t End() const { return start + size; }
    uint32_t BodySize() const { return size - MP4_BOX_HEADER_SIZE; }
};

// Walks the boxes of [begin, end) in order.
class MP4_BOX_WALKER {
public:
    MP4_BOX_WALKER(QVR_INPUT* input, uint64_t begin, uint64_t end);
    // The children of a box.
    MP4_BOX_WALKER(QVR_INPUT* input, const MP4_BOX& parent);

    // 0 with the next box; QM_ERR_NO_MORE when the range is used up or the
    // next size field is 0 or 2-7 (the walk ends there); QM_ERR_INVALID_DATA
    // for a 64-bit size (1) or a box that runs past its parent or the file;
    // the input's code when the header cannot be read. After a non-zero
    // answer every further call gives the same answer.
    uint32_t Next(MP4_BOX* box);
    // Offset of the next header.
    uint64_t Position() const { return position_; }

private:
    QVR_INPUT* input_;
    uint64_t position_;
    uint64_t end_;
    uint32_t stopped_ = 0;
};

// Reads the fields of one box body in order; any read that would pass the
// box's end or fail in the input sets the result and reads zeros from then on.
class MP4_BOX_READER {
public:
    MP4_BOX_READER(QVR_INPUT* input, const MP4_BOX& box);
    MP4_BOX_READER(QVR_INPUT* input, uint64_t begin, uint64_t end);

    uint8_t U8();
    uint16_t U16();
    uint32_t U24();
    uint32_t U32();
    uint64_t U64();
    // Copies length bytes (zero-filled after a failure).
    void Bytes(void* out, uint32_t length);
    void Skip(uint64_t length);
    uint64_t Position() const { return position_; }
    uint64_t Left() const { return end_ - position_; }
    // 0 while every read was inside the box.
    uint32_t Result() const { return result_; }

private:
    bool Take(void* out, uint32_t length);

    QVR_INPUT* input_;
    uint64_t position_;
    uint64_t end_;
    uint32_t result_ = 0;
};
