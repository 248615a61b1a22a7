#pragma once

#include <cstdint>

// File object of every container reader and writer: a file with a logical
// offset plus block caches over registered offset ranges (partitions).
// Reads inside a partition are served from a few large blocks filled on
// demand; writes go into the blocks and reach the file when a block is
// full, when the user seeks away or flushes, and at close. Outside every
// partition I/O goes straight to the file. One thread at a time.
//
// Results are QM_ERR_ codes: 1 file not opened, 2 bad argument or any I/O
// failure (the offset then stays), 3 not allowed in the open mode, 5 no
// memory. A write that puts fewer bytes into the file than asked is a
// failed write.

struct UT_FileCache;

enum : uint32_t { UT_FILECACHE_WHOLE_FILE = 0xFFFFFFFFu };

uint32_t UT_FileCache_Create(UT_FileCache** outCache, uint32_t caching);
// mode: 1 read, 2 read and write, 4 create or truncate, 8 append. Files of
// 2^31 bytes or more are refused with 2.
uint32_t UT_FileCache_Open(UT_FileCache* cache, const char* path, uint32_t mode);
// Registers [first, last) (last 0xFFFFFFFF: the whole file) served by count
// blocks of blockSize bytes; fewer or smaller blocks when the range is short.
// Ranges may not overlap.
uint32_t UT_FileCache_AddPartition(UT_FileCache* cache, uint32_t first, uint32_t last, uint32_t blockSize,
                                   uint32_t blockCount);
uint32_t UT_FileCache_RemovePartition(UT_FileCache* cache, uint32_t first);
uint32_t UT_FileCache_Read(UT_FileCache* cache, void* buffer, uint32_t count);
uint32_t UT_FileCache_Write(UT_FileCache* cache, const void* buffer, uint32_t count);
// origin 0: offset; 1: length - offset; 2: current + offset. A result
// outside [0, length] is refused with 2.
uint32_t UT_FileCache_Seek(UT_FileCache* cache, int64_t offset, uint32_t origin);
uint32_t UT_FileCache_Flush(UT_FileCache* cache);
// Writes back every block and waits until the file's content is on the
// storage device; 0, or 2 when a write or the sync failed.
uint32_t UT_FileCache_Sync(UT_FileCache* cache);
// Writes back what the blocks hold and closes the file: 1 when everything
// reached the file and it closed, 0 otherwise. The record can be opened again.
uint32_t UT_FileCache_Close(UT_FileCache* cache);
// Frees the record; a file still open is closed without writing the blocks.
void UT_FileCache_Delete(UT_FileCache* cache);

// 1 when a write to the file since it was opened failed because the file
// could not grow: the file system is full, or the process's file-size
// limit or the user's disk quota was met (also when the write was cut
// short by it); else 0.
uint32_t UT_FileCache_OutOfRoom(const UT_FileCache* cache);

uint32_t UT_FileCache_GetOffset(const UT_FileCache* cache);
uint32_t UT_FileCache_GetLength(const UT_FileCache* cache);
