/*
 * Checks a file against the CRC stored in a companion file: check_CRC32 builds the table, runs the
 * file through calcCRC block by block and compares the result with the stored value. The table is
 * shared by every caller and calcCRC does not test that it was built, so makeCRCtable has to come
 * first.
 */
#include "crc32.h"

#include <vector>

#include "bytes_be.h"

namespace {

uint32_t crc_table[256];

struct FileCloser {
    FILE* file;
    ~FileCloser() {
        if (file) fclose(file);
    }
};

}  // namespace

void makeCRCtable(uint32_t id) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        // Eight steps, one per bit: entry 128 shifts down to 1 in seven of them and the eighth
        // gives exactly `id`, while entry 0 stays 0.
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ id : value >> 1;
        crc_table[i] = value;
    }
}

uint32_t calcCRC(const uint8_t* mem, size_t size, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = crc_table[(crc ^ mem[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

uint32_t getFileCRC(FILE* s) {
    std::vector<uint8_t> block(CRC_FILE_BLOCK);
    uint32_t crc = 0;
    size_t got;
    while ((got = fread(block.data(), 1, block.size(), s)) > 0) crc = calcCRC(block.data(), got, crc);
    return crc;
}

int check_CRC32(const char* srcfile, const char* crcfile) {
    FileCloser source{fopen(srcfile, "rb")};
    if (!source.file) {
        puts("Source File read error");
        return 1;
    }
    FileCloser companion{fopen(crcfile, "rb")};
    uint8_t stored[4];
    if (!companion.file || fread(stored, 1, sizeof stored, companion.file) != sizeof stored) {
        puts("CRC File read error");
        return 1;
    }
    makeCRCtable(UPGRADE_CRC_POLYNOMIAL);
    const uint32_t computed = getFileCRC(source.file);
    const uint32_t expected = GetUINT32(stored);
    if (computed == expected) {
        printf("OK %s:%s\n", srcfile, crcfile);
        return 0;
    }
    printf("Failed %s:%s %X,%X\n", srcfile, crcfile, computed, expected);
    return 1;
}
