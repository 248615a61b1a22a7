#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Big-endian field helpers shared by every container and side-file reader
// and writer of the recorder and the viewer. Stores write the most
// significant byte first; loads of a null buffer give 0.

void SetUINT16(uint8_t* buffer, uint16_t value);
void SetUINT32(uint8_t* buffer, uint32_t value);
void SetUINT64(uint8_t* buffer, uint64_t value);

uint16_t GetUINT16(const uint8_t* buffer);
uint32_t GetUINT32(const uint8_t* buffer);
uint64_t GetUINT64(const uint8_t* buffer);

// Signed loads for readers whose fields carry a sign (G-sensor axes).
int16_t GetINT16(const uint8_t* buffer);
int32_t GetINT32(const uint8_t* buffer);
int64_t GetINT64(const uint8_t* buffer);

// Little-endian helpers for the few layouts that are little-endian (AVI).
void SetUINT16LE(uint8_t* buffer, uint16_t value);
void SetUINT32LE(uint8_t* buffer, uint32_t value);
uint16_t GetUINT16LE(const uint8_t* buffer);
uint32_t GetUINT32LE(const uint8_t* buffer);

// Big-endian fields appended to a byte vector, and boxes or chunks whose
// 32-bit size (counting its own 8-byte header) is filled in when they end.
struct BeBytes {
    std::vector<uint8_t> b;
    void u8(uint8_t v) { b.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void tag(const char* fourcc);
    void bytes(const void* data, size_t size);
    void zeros(size_t count) { b.resize(b.size() + count, 0); }
    // A u16 count, then each record as a u16 length and its bytes.
    void records(const std::vector<std::vector<uint8_t>>& list);
    size_t open(const char* type);  // the box's start, for close
    void close(size_t start);
};
