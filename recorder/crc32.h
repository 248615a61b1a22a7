#pragma once

// CRC of the firmware-upgrade files: the reflected, table-driven CRC-32 form
// with the system's own generator polynomial, shared with the desktop tool
// that writes the ".sue" companions.

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr uint32_t UPGRADE_CRC_POLYNOMIAL = 0xEB31D82Eu;
inline constexpr size_t CRC_FILE_BLOCK = 32768;

// Builds the 256-entry table of the (reflected) polynomial `id`.
void makeCRCtable(uint32_t id);
// Continues a CRC over `size` bytes: complemented on entry and on exit, so
// calls chain; start with 0.
uint32_t calcCRC(const uint8_t* mem, size_t size, uint32_t crc);
// CRC of the rest of the stream, from 0.
uint32_t getFileCRC(FILE* s);
// 0 when the file's CRC equals the big-endian value in the first 4 bytes of
// the companion, 1 otherwise (unreadable file or companion included).
int check_CRC32(const char* srcfile, const char* crcfile);
