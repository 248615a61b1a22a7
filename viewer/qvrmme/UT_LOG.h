#pragma once

#include <cstdint>

// Optional diagnostic log of the engine. Callers format lines into a
// 400-byte memory buffer and return; a low-priority writer thread writes the
// buffer to the file when woken. Each line is "%08llu:" (milliseconds since
// the log was created, at least eight digits), the text, then CRLF; prefix
// and text together are cut to 197 characters.

struct UT_LOG;

enum { UT_LOG_BUFFER_BYTES = 400, UT_LOG_LINE_CHARS = 197 };

uint32_t UT_LOG_Create(UT_LOG** outLog, const char* path);
void UT_LOG_Printf(UT_LOG* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Wakes the writer.
void UT_LOG_Signal(UT_LOG* log);
// Writes what is left, ends the writer and closes the file.
uint32_t UT_LOG_Delete(UT_LOG* log);
