/*
 * Writes and reads fixed-width integers byte by byte, so the result depends on neither the
 * machine's byte order nor the buffer's alignment. Two pairs of templates do the shifting, one
 * pair for each byte order, and the public functions pick a width and an order. BeBytes builds on
 * the big-endian stores to grow a byte vector, and patches a box's size once its contents are in.
 */
#include "bytes_be.h"

namespace {

template <typename T>
void store_be(uint8_t* buffer, T value) {
    // The index is signed because the loop ends by going below 0, which an unsigned index never
    // does.
    for (int i = sizeof(T) - 1; i >= 0; --i) {
        buffer[i] = static_cast<uint8_t>(value & 0xFF);
        value = static_cast<T>(value >> 8);
    }
}

template <typename T>
T load_be(const uint8_t* buffer) {
    if (buffer == nullptr) {
        return 0;
    }
    T value = 0;
    for (unsigned i = 0; i < sizeof(T); ++i) {
        // Each byte moves the earlier ones up: 0x12, then 0x34, gives 0x1234.
        value = static_cast<T>((value << 8) | buffer[i]);
    }
    return value;
}

template <typename T>
void store_le(uint8_t* buffer, T value) {
    for (unsigned i = 0; i < sizeof(T); ++i) {
        buffer[i] = static_cast<uint8_t>(value & 0xFF);
        value = static_cast<T>(value >> 8);
    }
}

template <typename T>
T load_le(const uint8_t* buffer) {
    if (buffer == nullptr) {
        return 0;
    }
    T value = 0;
    for (int i = sizeof(T) - 1; i >= 0; --i) {
        value = static_cast<T>((value << 8) | buffer[i]);
    }
    return value;
}

}  // namespace

void SetUINT16(uint8_t* buffer, uint16_t value) { store_be(buffer, value); }
void SetUINT32(uint8_t* buffer, uint32_t value) { store_be(buffer, value); }
void SetUINT64(uint8_t* buffer, uint64_t value) { store_be(buffer, value); }

uint16_t GetUINT16(const uint8_t* buffer) { return load_be<uint16_t>(buffer); }
uint32_t GetUINT32(const uint8_t* buffer) { return load_be<uint32_t>(buffer); }
uint64_t GetUINT64(const uint8_t* buffer) { return load_be<uint64_t>(buffer); }

// Bytes FF FE load as 0xFFFE and come out as -2.
int16_t GetINT16(const uint8_t* buffer) { return static_cast<int16_t>(GetUINT16(buffer)); }
int32_t GetINT32(const uint8_t* buffer) { return static_cast<int32_t>(GetUINT32(buffer)); }
int64_t GetINT64(const uint8_t* buffer) { return static_cast<int64_t>(GetUINT64(buffer)); }

void SetUINT16LE(uint8_t* buffer, uint16_t value) { store_le(buffer, value); }
void SetUINT32LE(uint8_t* buffer, uint32_t value) { store_le(buffer, value); }
uint16_t GetUINT16LE(const uint8_t* buffer) { return load_le<uint16_t>(buffer); }
uint32_t GetUINT32LE(const uint8_t* buffer) { return load_le<uint32_t>(buffer); }

void BeBytes::u16(uint16_t v)
{
    // Growing may move the storage, so data() is taken only after the resize.
    b.resize(b.size() + 2);
    SetUINT16(b.data() + b.size() - 2, v);
}

void BeBytes::u32(uint32_t v)
{
    b.resize(b.size() + 4);
    SetUINT32(b.data() + b.size() - 4, v);
}

void BeBytes::u64(uint64_t v)
{
    b.resize(b.size() + 8);
    SetUINT64(b.data() + b.size() - 8, v);
}

void BeBytes::tag(const char* fourcc)
{
    b.insert(b.end(), fourcc, fourcc + 4);
}

void BeBytes::bytes(const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    b.insert(b.end(), p, p + size);
}

void BeBytes::records(const std::vector<std::vector<uint8_t>>& list)
{
    u16(uint16_t(list.size()));
    for (const auto& record : list) {
        u16(uint16_t(record.size()));
        bytes(record.data(), record.size());
    }
}

// Returns an offset, as a pointer would not survive the vector's growth.
size_t BeBytes::open(const char* type)
{
    const size_t start = b.size();
    u32(0);
    tag(type);
    return start;
}

// Counts up to the vector's present end, so it has to run before anything after the box is
// appended. A box holding one u32 gets 12.
void BeBytes::close(size_t start)
{
    SetUINT32(b.data() + start, uint32_t(b.size() - start));
}
