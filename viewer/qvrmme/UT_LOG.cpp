/*
 * Buffers log lines in memory so that callers wait for the file only when the writer holds the
 * lock or the buffer is full. UT_LOG_Printf formats on its own stack, appends under the mutex and
 * signals the wake semaphore; WriterThread then empties the buffer into the file under the same
 * mutex and signals room. UT_LOG_Delete stops the writer before the record is freed, so no other
 * thread may still be using the log by then.
 */
#include "UT_LOG.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "PL_File.h"
#include "PL_Thread.h"
#include "QVRMME_Types.h"

struct UT_LOG {
    FILE* file;
    uint64_t startTick;
    std::atomic<uint32_t> stop;
    PL_HSEM wake;
    PL_COND* room;  // signalled after each write of the buffer
    PL_HMUTEX mutex;
    PL_HTHREAD writer;
    char buffer[UT_LOG_BUFFER_BYTES];
    uint32_t used;
};

namespace {

// The caller holds the mutex. The buffer counts as empty whatever the write returns, so waiting
// callers can go on.
void WriteBuffer(UT_LOG* log)
{
    if (log->used == 0) return;
    PL_FileWrite(log->file, log->buffer, log->used);
    PL_FileFlush(log->file);
    log->used = 0;
}

uint32_t WriterThread(void* context)
{
    auto* log = static_cast<UT_LOG*>(context);
    while (!log->stop.load()) {
        PL_SemWait(log->wake);
        PL_MutexLock(log->mutex);
        WriteBuffer(log);
        // Wakes one waiting caller; its own append wakes the writer again, which then signals the
        // next.
        PL_CondSignal(log->room);
        PL_MutexUnLock(log->mutex);
    }
    // Picks up lines appended after the loop's last write.
    PL_MutexLock(log->mutex);
    WriteBuffer(log);
    PL_MutexUnLock(log->mutex);
    return 0;
}

// Also takes a partly built log: the record starts zeroed, so members not yet created are skipped.
void FreeLog(UT_LOG* log)
{
    if (log->wake) PL_SemDelete(log->wake);
    if (log->room) PL_CondDelete(log->room);
    if (log->mutex) PL_MutexDelete(log->mutex);
    if (log->file) PL_FileClose(log->file);
    log->~UT_LOG();
    PL_MemFree(log);
}

// Prefix and text cut to the line limit, then CRLF; returns the length.
uint32_t FormatLine(const UT_LOG* log, char* line, const char* format, va_list arguments)
{
    const uint64_t elapsed = PL_GetClock() - log->startTick;
    int length = std::snprintf(line, UT_LOG_LINE_CHARS + 1, "%08" PRIu64 ":", elapsed);
    if (length < UT_LOG_LINE_CHARS)
        std::vsnprintf(line + length, UT_LOG_LINE_CHARS + 1 - length, format, arguments);
    // Measured anew because vsnprintf returns the uncut length. After 1234 ms the prefix
    // "00001234:" takes 9 characters and leaves 188 for text.
    length = int(PL_Strlen(line));
    line[length++] = '\r';
    line[length++] = '\n';
    return uint32_t(length);
}

}  // namespace

uint32_t UT_LOG_Create(UT_LOG** outLog, const char* path)
{
    if (!outLog || !path) return QM_ERR_INVALID_ARG;
    void* memory = PL_MemAlloc(sizeof(UT_LOG));
    if (!memory) return QM_ERR_NO_MEMORY;
    PL_MemSet(memory, 0, sizeof(UT_LOG));
    auto* log = new (memory) UT_LOG{};
    log->file = PL_FileOpen(path, PL_FILE_CREATE);
    if (!log->file) {
        FreeLog(log);
        return QM_ERR_FILE_NOT_FOUND;
    }
    log->startTick = PL_GetClock();
    // The thread comes last because it uses the other three at once.
    if (!PL_SemCreate(&log->wake, 0) || !PL_CondCreate(&log->room) || !PL_MutexCreate(&log->mutex) ||
        !PL_ThreadCreate(&log->writer, WriterThread, log, PL_THREAD_CLASS_LOG)) {
        FreeLog(log);
        return QM_ERR_NO_MEMORY;
    }
    *outLog = log;
    return QM_ERR_OK;
}

void UT_LOG_Printf(UT_LOG* log, const char* format, ...)
{
    if (!log || !log->file || !log->wake || !format) return;
    // Room for 197 characters, CRLF and the terminator snprintf writes.
    char line[UT_LOG_LINE_CHARS + 3];
    va_list arguments;
    va_start(arguments, format);
    const uint32_t length = FormatLine(log, line, format, arguments);
    va_end(arguments);

    PL_MutexLock(log->mutex);
    // A line has at most 199 bytes, so it fits once the buffer is empty; two such lines take 398,
    // and a third waits.
    while (log->used + length > UT_LOG_BUFFER_BYTES) {
        // Signalled with the mutex held: the writer can't signal room before this caller is
        // waiting.
        PL_SemSignal(log->wake);
        PL_CondWait(log->room, log->mutex);
    }
    PL_MemCpy(log->buffer + log->used, line, length);
    log->used += length;
    PL_MutexUnLock(log->mutex);
    PL_SemSignal(log->wake);
}

void UT_LOG_Signal(UT_LOG* log)
{
    if (log && log->file && log->wake) PL_SemSignal(log->wake);
}

uint32_t UT_LOG_Delete(UT_LOG* log)
{
    if (!log || !log->file) return QM_ERR_INVALID_ARG;
    // Set before the signal, or the writer could wake, still see 0 and wait again.
    log->stop.store(1);
    PL_SemSignal(log->wake);
    PL_ThreadClose(log->writer);
    FreeLog(log);
    return QM_ERR_OK;
}
