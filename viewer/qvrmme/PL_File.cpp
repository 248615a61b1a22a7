/*
 * Thin wrappers over the C library for files, memory and strings, plus a string splitter and a
 * Base64 decoder. The file calls check for a null stream and, besides returning their failure
 * value, record an error code through PL_SetSystemError; the memory and string helpers record
 * nothing. Comparison results are reduced to -1, 0 or 1.
 */
#include "PL_File.h"
#include "decimal_text.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "PL_Thread.h"

namespace {

// Read-write needs an existing file, create empties one that exists, and append writes at the end
// whatever the position. An unknown mode gives null, which makes PL_FileOpen fail.
const char* StreamMode(uint32_t mode)
{
    switch (mode) {
    case PL_FILE_READ: return "rb";
    case PL_FILE_READ_WRITE: return "rb+";
    case PL_FILE_CREATE: return "w+b";
    case PL_FILE_APPEND: return "a+b";
    default: return nullptr;
    }
}

int Whence(uint32_t origin)
{
    switch (origin) {
    case PL_SEEK_END: return SEEK_END;
    case PL_SEEK_CUR: return SEEK_CUR;
    default: return SEEK_SET;
    }
}

// The C library promises only the sign of a comparison, so the magnitude is dropped.
int32_t Sign(int value)
{
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

uint8_t SextetValue(char character)
{
    if (character >= 'A' && character <= 'Z') return uint8_t(character - 'A');
    if (character >= 'a' && character <= 'z') return uint8_t(character - 'a' + 26);
    if (character >= '0' && character <= '9') return uint8_t(character - '0' + 52);
    if (character == '+') return 62;
    if (character == '/') return 63;
    return 0;  // '=' and every other byte
}

}  // namespace

FILE* PL_FileOpen(const char* path, uint32_t mode)
{
    const char* streamMode = StreamMode(mode);
    FILE* file = (path && streamMode) ? std::fopen(path, streamMode) : nullptr;
    if (!file) PL_SetSystemError(PL_ERR_FILE_OPEN);
    return file;
}

uint8_t PL_FileClose(FILE* file)
{
    // The stream is gone even when fclose reports an error, so it must not be closed again.
    if (!file || std::fclose(file) != 0) {
        PL_SetSystemError(PL_ERR_FILE_CLOSE);
        return 0;
    }
    return 1;
}

uint32_t PL_FileRead(FILE* file, void* buffer, uint32_t count)
{
    if (!file || !buffer) {
        PL_SetSystemError(PL_ERR_FILE_READ);
        return 0;
    }
    const size_t got = std::fread(buffer, 1, count, file);
    // A short count at the end of the file is no error.
    if (got < count && !std::feof(file)) PL_SetSystemError(PL_ERR_FILE_READ);
    return uint32_t(got);
}

uint32_t PL_FileWrite(FILE* file, const void* buffer, uint32_t count)
{
    const size_t put = (file && buffer) ? std::fwrite(buffer, 1, count, file) : 0;
    if (put < count) PL_SetSystemError(PL_ERR_FILE_WRITE);
    return uint32_t(put);
}

int32_t PL_FileSeek(FILE* file, int32_t offset, uint32_t origin)
{
    if (!file || std::fseek(file, offset, Whence(origin)) != 0) {
        PL_SetSystemError(PL_ERR_FILE_SEEK);
        return -1;
    }
    return 0;
}

uint8_t PL_FileFlush(FILE* file)
{
    if (!file || std::fflush(file) != 0) return PL_SetSystemError(PL_ERR_FILE_WRITE), 0;
    return 1;
}

uint8_t PL_FileSync(FILE* file)
{
    if (!PL_FileFlush(file)) return 0;
    // fsync covers only what has reached the kernel, so the stream's buffer is flushed first; that
    // call also rejects a null file.
    if (fsync(fileno(file)) != 0) return PL_SetSystemError(PL_ERR_FILE_WRITE), 0;
    return 1;
}

int32_t PL_FileGetLength(FILE* file)
{
    if (!file) return PL_SetSystemError(PL_ERR_FILE_LENGTH), -1;
    // The length is found by seeking to the end, so the position is saved here and put back
    // afterwards.
    const long position = std::ftell(file);
    if (position < 0 || std::fseek(file, 0, SEEK_END) != 0) return PL_SetSystemError(PL_ERR_FILE_LENGTH), -1;
    const long length = std::ftell(file);
    const bool restored = std::fseek(file, position, SEEK_SET) == 0;
    // A file that does not fit the 32-bit signed offsets is refused rather
    // than reported with a truncated length.
    if (length < 0 || length > INT32_MAX || !restored) return PL_SetSystemError(PL_ERR_FILE_LENGTH), -1;
    return int32_t(length);
}

void* PL_MemAlloc(uint32_t size)
{
    // The block comes zeroed, and a size of 0 still asks for one byte, so null means only that
    // memory ran out.
    return std::calloc(1, size ? size : 1);
}

void PL_MemFree(void* block)
{
    std::free(block);
}

void* PL_MemCpy(void* destination, const void* source, uint32_t count)
{
    // A count of 0 skips memcpy, which must not be given null pointers even then.
    return count ? std::memcpy(destination, source, count) : destination;
}

void* PL_MemSet(void* destination, int value, uint32_t count)
{
    return count ? std::memset(destination, value, count) : destination;
}

int32_t PL_MemCmp(const void* a, const void* b, uint32_t count)
{
    return count ? Sign(std::memcmp(a, b, count)) : 0;
}

uint32_t PL_Strlen(const char* text)
{
    return uint32_t(std::strlen(text));
}

char* PL_Strcpy(char* destination, const char* source)
{
    return std::strcpy(destination, source);
}

int32_t PL_Strcmp(const char* a, const char* b)
{
    return Sign(std::strcmp(a, b));
}

int32_t PL_Strncmp(const char* a, const char* b, uint32_t count)
{
    return Sign(std::strncmp(a, b, count));
}

int32_t PL_Strcasecmp(const char* a, const char* b)
{
    return Sign(strcasecmp(a, b));
}

int32_t PL_Strncasecmp(const char* a, const char* b, uint32_t count)
{
    return Sign(strncasecmp(a, b, count));
}

const char* PL_Strchr(const char* text, int character)
{
    return std::strchr(text, character);
}

const char* PL_Strstr(const char* text, const char* part)
{
    return std::strstr(text, part);
}

// Cuts tokens out of text in place and keeps its state in save alone, so several scans can run
// side by side. Pass text first, then null. With "," the text "a,,b" gives "a", then "b", then
// null: runs of delimiters count as one.
char* PL_Strtok(char* text, const char* delimiters, char** save)
{
    char* start = text ? text : *save;
    if (!start) return nullptr;
    start += std::strspn(start, delimiters);
    if (*start == '\0') return nullptr;
    char* end = start + std::strcspn(start, delimiters);
    if (*end != '\0') {
        *end = '\0';
        *save = end + 1;
    } else {
        *save = end;
    }
    return start;
}

int32_t PL_atoi(const char* text)
{
    return std::atoi(text);
}

double PL_atof(const char* text)
{
    return LeadingDecimal(text);
}

long PL_Strtol(const char* text, char** end, int base)
{
    return std::strtol(text, end, base);
}

// Four characters of 6 bits become three bytes: "TWFu" has the values 19, 22, 5, 46 and gives 77,
// 97, 110. One to three characters left over at the end are ignored.
int32_t PL_Base64Decode(const char* source, uint32_t sourceLength, uint8_t* destination,
                        uint32_t destinationCapacity, uint8_t trimZeros)
{
    uint32_t written = 0;
    // Whole groups only: written as start + 4 <= length so that lengths
    // below 4 cannot wrap the bound.
    for (uint32_t start = 0; source && start + 4 <= sourceLength; start += 4) {
        // Each group needs room for all three bytes, even when padding makes some of them zeros
        // that would be trimmed later.
        if (written + 3 > destinationCapacity) return -1;
        const uint8_t a = SextetValue(source[start]);
        const uint8_t b = SextetValue(source[start + 1]);
        const uint8_t c = SextetValue(source[start + 2]);
        const uint8_t d = SextetValue(source[start + 3]);
        destination[written++] = uint8_t((a << 2) | (b >> 4));
        destination[written++] = uint8_t((b << 4) | (c >> 2));
        destination[written++] = uint8_t((c << 6) | d);
    }
    // Padding decodes to zero bytes, which are removed here; zeros that belong to the data's own
    // end go with them.
    if (trimZeros)
        while (written > 0 && destination[written - 1] == 0) --written;
    return int32_t(written);
}
