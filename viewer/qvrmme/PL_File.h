#pragma once

#include <cstdint>
#include <cstdio>

// Platform layer: buffered files, heap memory, byte and string helpers and a
// base64 decoder. Failures store a code in the last-error cell (PL_Thread.h).

// File open modes.
enum : uint32_t {
    PL_FILE_READ = 1,        // "rb"
    PL_FILE_READ_WRITE = 2,  // "rb+"
    PL_FILE_CREATE = 4,      // "w+b"
    PL_FILE_APPEND = 8,      // "a+b"
};

// Seek origins; any other value counts as PL_SEEK_SET.
enum : uint32_t {
    PL_SEEK_SET = 0,
    PL_SEEK_END = 1,
    PL_SEEK_CUR = 2,
};

// Last-error codes of the file calls.
enum : int32_t {
    PL_ERR_FILE_OPEN = 1,
    PL_ERR_FILE_CLOSE = 2,
    PL_ERR_FILE_READ = 3,
    PL_ERR_FILE_WRITE = 4,
    PL_ERR_FILE_SEEK = 5,
    PL_ERR_FILE_LENGTH = 6,
};

// Offsets are 32-bit signed: files must stay below 2^31 bytes.
FILE* PL_FileOpen(const char* path, uint32_t mode);
uint8_t PL_FileClose(FILE* file);
uint32_t PL_FileRead(FILE* file, void* buffer, uint32_t count);
uint32_t PL_FileWrite(FILE* file, const void* buffer, uint32_t count);
int32_t PL_FileSeek(FILE* file, int32_t offset, uint32_t origin);  // 0 on success
// Hands buffered bytes to the operating system; 1 on success.
uint8_t PL_FileFlush(FILE* file);
// Hands buffered bytes to the operating system and waits until the file's
// content is on the storage device; 1 on success.
uint8_t PL_FileSync(FILE* file);
// Length in bytes with the position kept; -1 (code 6) on failure or for a
// file of 2^31 bytes or more.
int32_t PL_FileGetLength(FILE* file);

// Blocks come zeroed.
void* PL_MemAlloc(uint32_t size);
void PL_MemFree(void* block);
void* PL_MemCpy(void* destination, const void* source, uint32_t count);
void* PL_MemSet(void* destination, int value, uint32_t count);
int32_t PL_MemCmp(const void* a, const void* b, uint32_t count);  // -1, 0 or 1

uint32_t PL_Strlen(const char* text);
char* PL_Strcpy(char* destination, const char* source);
int32_t PL_Strcmp(const char* a, const char* b);  // -1, 0 or 1
int32_t PL_Strncmp(const char* a, const char* b, uint32_t count);
int32_t PL_Strcasecmp(const char* a, const char* b);
int32_t PL_Strncasecmp(const char* a, const char* b, uint32_t count);
const char* PL_Strchr(const char* text, int character);
const char* PL_Strstr(const char* text, const char* part);
// Re-entrant tokenizer: text, or *save when text is null.
char* PL_Strtok(char* text, const char* delimiters, char** save);
int32_t PL_atoi(const char* text);
double PL_atof(const char* text);
long PL_Strtol(const char* text, char** end, int base);

// Decodes whole groups of four base64 characters; trailing partial groups
// are ignored and unknown characters count as 0. Returns the byte count
// (trailing zero bytes dropped when trimZeros is set) or -1 when the next
// group does not fit the destination.
int32_t PL_Base64Decode(const char* source, uint32_t sourceLength, uint8_t* destination,
                        uint32_t destinationCapacity, uint8_t trimZeros);
