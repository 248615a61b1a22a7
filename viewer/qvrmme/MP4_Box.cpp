/*
 * Walks MP4 boxes with a walker and reads their fields with a reader, both keeping a position and
 * an end in the file and checking each step against what is left. The first failure sticks: the
 * walker repeats it, and the reader returns zeros, so a caller can read a run of fields and check
 * Result() once at the end.
 */
#include "MP4_Box.h"

#include <algorithm>
#include <cstring>

#include "bytes_be.h"

// The end is clipped to the input's size, and a null input gives an empty range, so Next stops
// before it would use the pointer.
MP4_BOX_WALKER::MP4_BOX_WALKER(QVR_INPUT* input, uint64_t begin, uint64_t end)
    : input_(input), position_(begin), end_(std::min(end, input ? input->Size() : 0))
{
}

MP4_BOX_WALKER::MP4_BOX_WALKER(QVR_INPUT* input, const MP4_BOX& parent)
    : MP4_BOX_WALKER(input, parent.offset, parent.End())
{
}

uint32_t MP4_BOX_WALKER::Next(MP4_BOX* box)
{
    if (stopped_) return stopped_;
    if (!box) return QM_ERR_INVALID_ARG;
    if (position_ >= end_ || end_ - position_ < MP4_BOX_HEADER_SIZE) return stopped_ = QM_ERR_NO_MORE;
    uint8_t header[MP4_BOX_HEADER_SIZE];
    const int rc = input_->ReadAt(position_, header, sizeof header);
    if (rc != 0) return stopped_ = static_cast<uint32_t>(rc);
    const uint32_t size = GetUINT32(header);
    if (size == 1) return stopped_ = QM_ERR_INVALID_DATA;
    if (size < MP4_BOX_HEADER_SIZE) return stopped_ = QM_ERR_NO_MORE;
    // The size counts its own header: with 100 bytes left, 100 fits and 101 is refused.
    if (size > end_ - position_) return stopped_ = QM_ERR_INVALID_DATA;
    box->type = GetUINT32(header + 4);
    box->size = size;
    box->start = position_;
    box->offset = position_ + MP4_BOX_HEADER_SIZE;
    position_ += size;
    return QM_ERR_OK;
}

MP4_BOX_READER::MP4_BOX_READER(QVR_INPUT* input, const MP4_BOX& box)
    : MP4_BOX_READER(input, box.offset, box.End())
{
}

// An end before the begin becomes an empty range, which keeps end_ - position_ from wrapping.
MP4_BOX_READER::MP4_BOX_READER(QVR_INPUT* input, uint64_t begin, uint64_t end)
    : input_(input), position_(begin), end_(std::max(begin, end))
{
}

bool MP4_BOX_READER::Take(void* out, uint32_t length)
{
    // A length of 0 leaves out untouched, so the null data() of an empty vector may be passed.
    if (length == 0) return result_ == 0;
    if (result_ == 0 && length > end_ - position_) result_ = QM_ERR_INVALID_DATA;
    if (result_ == 0) {
        const int rc = input_->ReadAt(position_, out, length);
        if (rc != 0) result_ = static_cast<uint32_t>(rc);
    }
    if (result_ != 0) {
        // The callers' buffers start uninitialised; this gives them a defined value on failure.
        std::memset(out, 0, length);
        return false;
    }
    position_ += length;
    return true;
}

uint8_t MP4_BOX_READER::U8()
{
    uint8_t value = 0;
    Take(&value, 1);
    return value;
}

uint16_t MP4_BOX_READER::U16()
{
    uint8_t bytes[2];
    Take(bytes, 2);
    return GetUINT16(bytes);
}

uint32_t MP4_BOX_READER::U24()
{
    uint8_t bytes[3];
    Take(bytes, 3);
    return uint32_t(bytes[0]) << 16 | uint32_t(bytes[1]) << 8 | bytes[2];
}

uint32_t MP4_BOX_READER::U32()
{
    uint8_t bytes[4];
    Take(bytes, 4);
    return GetUINT32(bytes);
}

uint64_t MP4_BOX_READER::U64()
{
    uint8_t bytes[8];
    Take(bytes, 8);
    return GetUINT64(bytes);
}

void MP4_BOX_READER::Bytes(void* out, uint32_t length)
{
    Take(out, length);
}

void MP4_BOX_READER::Skip(uint64_t length)
{
    if (result_ == 0 && length > end_ - position_) result_ = QM_ERR_INVALID_DATA;
    if (result_ == 0) position_ += length;
}
