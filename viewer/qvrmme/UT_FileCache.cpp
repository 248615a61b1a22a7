/*
 * Gives buffered reads and writes on one file, with separate sets of blocks for chosen ranges of
 * offsets. A request that lies wholly inside one partition goes through that partition's blocks,
 * and other requests go straight to the file after SyncBlocksWithDirect has settled the blocks
 * they touch. The logical offset and length are kept here, apart from the stream's own position
 * and size, because written bytes may wait in dirty blocks. When a block is needed, the least
 * recently used one is written back and refilled. A cache is created, then opened; Close writes
 * the blocks back and drops the partitions, so they have to be added again after reopening. There
 * is no lock here, so callers must not use one cache from two threads at once.
 */
#include "UT_FileCache.h"

#include <cerrno>
#include <cstdio>

#include "PL_File.h"
#include "QVRMME_Types.h"

namespace {

// The empty mark is the largest age, so a search for the oldest block picks unused blocks before
// it evicts a used one. Real ages stop one below it and can never turn into the mark.
constexpr uint32_t kEmptyAge = 0xFFFFFFFFu;
constexpr uint32_t kOldestAge = 0xFFFFFFFEu;

// A dirty block must never be given a new offset before WriteBack succeeds, or its bytes are lost.
// The buffer belongs to the block and has the partition's blockSize.
struct FileCacheBlock {
    uint32_t offset;  // file offset of the block's first byte
    uint32_t age;     // kEmptyAge: holds nothing
    uint8_t dirty;    // holds bytes not yet in the file
    uint8_t* buffer;
};

// The blocks are slots that can hold different parts of the range over time. Their offsets are
// first plus a multiple of blockSize, so two blocks of a partition never overlap partly.
struct FileCachePartition {
    uint32_t first;
    uint32_t last;
    uint32_t blockSize;
    uint32_t blockCount;
    FileCacheBlock* blocks;
    FileCachePartition* next;
};

}  // namespace

struct UT_FileCache {
    // Zero turns partitions off: adding one then succeeds without effect and transfers go direct.
    uint32_t caching;
    FileCachePartition* firstPartition;
    FileCachePartition* lastPartition;
    FILE* file;
    uint32_t mode;
    // Includes bytes that so far exist only in dirty blocks, so it can be larger than the file on
    // disk.
    uint32_t length;
    // Position of the next transfer. Seek keeps it within 0..length, so writes leave no gap in the
    // file, and a failed transfer doesn't move it.
    uint32_t offset;
    uint8_t outOfRoom;  // a write failed because the file could not grow
};

namespace {

uint32_t Min(uint64_t a, uint64_t b)
{
    // The result fits 32 bits as long as one of the two values does, which lets callers compare a
    // 64-bit value with a 32-bit limit.
    return uint32_t(a < b ? a : b);
}

// ---- partitions ----

FileCachePartition* FindPartition(const UT_FileCache* cache, uint32_t offset, uint32_t count)
{
    // The end is computed in 64 bits so that it can't wrap. A request that crosses an edge matches
    // no partition and is served directly.
    const uint64_t end = uint64_t(offset) + count;
    for (FileCachePartition* partition = cache->firstPartition; partition; partition = partition->next)
        if (partition->first <= offset && offset < partition->last && partition->first < end && end <= partition->last)
            return partition;
    return nullptr;
}

bool Overlaps(const UT_FileCache* cache, uint32_t first, uint32_t last)
{
    // Both ends count as part of the range, so a range that starts at another's last value is
    // refused.
    for (FileCachePartition* partition = cache->firstPartition; partition; partition = partition->next)
        if (first <= partition->last && partition->first <= last) return true;
    return false;
}

// Fewer or smaller blocks for a range shorter than the blocks would cover.
void TrimToRange(uint32_t first, uint32_t last, uint32_t* blockSize, uint32_t* blockCount)
{
    // With a range of 1000 bytes, blocks of 300 and a count of 8, the loop stops at n = 4, since
    // 1200 is the first product above 1000. A range shorter than one block gets a single block of
    // its own length.
    const uint64_t span = uint64_t(last) - first + 1;
    if (last == UT_FILECACHE_WHOLE_FILE || span >= uint64_t(*blockSize) * *blockCount) return;
    if (span < *blockSize) {
        *blockSize = uint32_t(span);
        *blockCount = 1;
        return;
    }
    for (uint32_t n = 2; n < *blockCount; ++n)
        if (span < uint64_t(n) * *blockSize) {
            *blockCount = n;
            return;
        }
}

void FreePartition(FileCachePartition* partition)
{
    // MakePartition also calls this for a half-built partition, where blocks or some of the
    // buffers are still null.
    if (partition->blocks)
        for (uint32_t i = 0; i < partition->blockCount; ++i) PL_MemFree(partition->blocks[i].buffer);
    PL_MemFree(partition->blocks);
    PL_MemFree(partition);
}

FileCachePartition* MakePartition(uint32_t first, uint32_t last, uint32_t blockSize, uint32_t blockCount)
{
    auto* partition = static_cast<FileCachePartition*>(PL_MemAlloc(sizeof(FileCachePartition)));
    if (!partition) return nullptr;
    PL_MemSet(partition, 0, sizeof(*partition));
    partition->first = first;
    partition->last = last;
    partition->blockSize = blockSize;
    partition->blockCount = blockCount;
    // The array size is computed in 64 bits and checked before it is narrowed; a wrapped size
    // would give an array too small for blockCount.
    const uint64_t arrayBytes = uint64_t(sizeof(FileCacheBlock)) * blockCount;
    if (arrayBytes <= 0xFFFFFFFFu)
        partition->blocks = static_cast<FileCacheBlock*>(PL_MemAlloc(uint32_t(arrayBytes)));
    if (!partition->blocks) {
        FreePartition(partition);
        return nullptr;
    }
    // Must come before the buffers are allocated: if one allocation fails, FreePartition walks the
    // whole array and would otherwise meet uninitialised pointers.
    PL_MemSet(partition->blocks, 0, uint32_t(arrayBytes));
    for (uint32_t i = 0; i < blockCount; ++i) {
        partition->blocks[i].age = kEmptyAge;
        partition->blocks[i].buffer = static_cast<uint8_t*>(PL_MemAlloc(blockSize));
        if (!partition->blocks[i].buffer) {
            FreePartition(partition);
            return nullptr;
        }
    }
    return partition;
}

void DropPartitions(UT_FileCache* cache)
{
    // Frees the blocks without writing them back; a caller that wants to keep dirty bytes has to
    // run WriteBackAll first.
    while (FileCachePartition* partition = cache->firstPartition) {
        cache->firstPartition = partition->next;
        FreePartition(partition);
    }
    cache->lastPartition = nullptr;
}

// ---- blocks ----

uint32_t BlockStart(const FileCachePartition* partition, uint32_t offset)
{
    // Blocks are counted from the partition's start, not from 0: with first 100 and blockSize 64,
    // offset 250 gives 100 + 2 * 64 = 228. The offset must not be below first.
    return partition->first + (offset - partition->first) / partition->blockSize * partition->blockSize;
}

bool Holds(const FileCacheBlock& block, uint32_t blockOffset)
{
    // The age is tested too because an empty block still carries an offset, 0 after creation or
    // its former one, which could match by chance.
    return block.age != kEmptyAge && block.offset == blockOffset;
}

// The block holding blockOffset, else the oldest (empty blocks first).
FileCacheBlock* FindCache(FileCachePartition* partition, uint32_t blockOffset)
{
    // Callers must check the result with Holds, since a miss also returns a block, the one to
    // replace. Equal ages go to the lowest index.
    FileCacheBlock* oldest = &partition->blocks[0];
    for (uint32_t i = 0; i < partition->blockCount; ++i) {
        FileCacheBlock* block = &partition->blocks[i];
        if (Holds(*block, blockOffset)) return block;
        if (block->age > oldest->age) oldest = block;
    }
    return oldest;
}

FileCacheBlock* FindHeldBlock(FileCachePartition* partition, uint32_t blockOffset)
{
    // For callers that only want a block already loaded; nothing is evicted.
    FileCacheBlock* block = FindCache(partition, blockOffset);
    return Holds(*block, blockOffset) ? block : nullptr;
}

void IncPriority(FileCachePartition* partition)
{
    // Runs once per cached transfer, before the touched blocks are set to 0, so age counts the
    // transfers since a block was last used. Saturating keeps a long-unused block among the oldest
    // instead of wrapping to the newest.
    for (uint32_t i = 0; i < partition->blockCount; ++i) {
        FileCacheBlock& block = partition->blocks[i];
        if (block.age != kEmptyAge && block.age < kOldestAge) ++block.age;
    }
}

// A file call that may write (a write, or a seek or close that writes out
// the stream's buffer) failed, errno cleared before it: notes whether the
// file could not grow. A write the kernel cuts short at the limit is
// retried by the stream for the rest, which fails with the reason.
void NoteFailure(UT_FileCache* cache)
{
    // The mark is only set here and stays until the next Open, so it can still be read after
    // Close.
    if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) cache->outOfRoom = 1;
}

// True only when all count bytes reached the file.
bool WriteAt(UT_FileCache* cache, uint32_t offset, const uint8_t* data, uint32_t count)
{
    // PL_FileSeek takes a signed 32-bit offset, so larger values are refused before the cast could
    // make them negative.
    if (count > 0x7FFFFFFFu || offset > 0x7FFFFFFFu) return false;
    errno = 0;
    // The seek is needed before each transfer: other calls move the stream's position, and C
    // streams require repositioning when switching between reading and writing.
    const bool written = PL_FileSeek(cache->file, int32_t(offset), PL_SEEK_SET) == 0 &&
                         PL_FileWrite(cache->file, data, count) == count;
    if (!written) NoteFailure(cache);
    return written;
}

bool ReadAt(UT_FileCache* cache, uint32_t offset, uint8_t* data, uint32_t count)
{
    if (count > 0x7FFFFFFFu || offset > 0x7FFFFFFFu) return false;
    // A short read counts as failure, so callers never take a partly filled buffer for file data.
    return PL_FileSeek(cache->file, int32_t(offset), PL_SEEK_SET) == 0 &&
           PL_FileRead(cache->file, data, count) == count;
}

// Writes a dirty block's bytes up to the logical length back to the file.
bool WriteBack(UT_FileCache* cache, const FileCachePartition* partition, FileCacheBlock* block)
{
    if (!block->dirty) return true;
    // Bytes past the logical length are not file data and must not be written: with length 250 and
    // blocks of 100, the block at 200 writes 50 bytes.
    const uint32_t count = block->offset < cache->length ? Min(partition->blockSize, cache->length - block->offset) : 0;
    if (!WriteAt(cache, block->offset, block->buffer, count)) return false;
    // Cleared only after the whole write succeeded; a failed block stays dirty and can be tried
    // again.
    block->dirty = 0;
    return true;
}

void EmptyBlock(FileCacheBlock* block)
{
    block->age = kEmptyAge;
    block->dirty = 0;
}

// Gives the block's buffer to blockOffset, filled from the file. forRead: a
// block that would hold no file bytes is a failure.
bool Reuse(UT_FileCache* cache, const FileCachePartition* partition, FileCacheBlock* block, uint32_t blockOffset,
           bool forRead)
{
    // If the old bytes can't be saved, the block keeps its offset and contents and the new request
    // fails.
    if (!WriteBack(cache, partition, block)) return false;
    block->offset = blockOffset;
    // A write may start a block at the end of the file, where there is nothing to load and fill is
    // 0; for a read that is an error.
    const uint32_t fill = blockOffset < cache->length ? Min(partition->blockSize, cache->length - blockOffset) : 0;
    if ((forRead && fill == 0) || (fill > 0 && !ReadAt(cache, blockOffset, block->buffer, fill))) {
        // The buffer may be partly overwritten by now, so the block must not go on claiming any
        // offset.
        EmptyBlock(block);
        return false;
    }
    block->age = 0;
    return true;
}

// Writes back the dirty block that holds the current offset, if any.
bool FlushCurrentBlock(UT_FileCache* cache)
{
    // Without partitions, or outside them, there is nothing to flush and the answer is success.
    FileCachePartition* partition = FindPartition(cache, cache->offset, 1);
    if (!partition) return true;
    FileCacheBlock* block = FindHeldBlock(partition, BlockStart(partition, cache->offset));
    return !block || WriteBack(cache, partition, block);
}

// ---- transfers ----

uint32_t CachedRead(UT_FileCache* cache, FileCachePartition* partition, uint8_t* out, uint32_t count)
{
    IncPriority(partition);
    // With blocks of 100 from 0, reading 120 bytes at offset 250 copies 50 bytes from position 50
    // of block 200, then 70 from the start of block 300, and leaves the offset at 370.
    const uint64_t end = uint64_t(cache->offset) + count;
    for (uint64_t blockOffset = BlockStart(partition, cache->offset); blockOffset < end;
         blockOffset += partition->blockSize) {
        FileCacheBlock* block = FindCache(partition, uint32_t(blockOffset));
        if (!Holds(*block, uint32_t(blockOffset)) && !Reuse(cache, partition, block, uint32_t(blockOffset), true))
            return QM_ERR_INVALID_ARG;
        // Resetting the age also keeps this block from being chosen as the oldest while later
        // blocks of the same request are loaded, as long as others are older.
        block->age = 0;
        const uint64_t from = blockOffset > cache->offset ? blockOffset : cache->offset;
        const uint64_t to = blockOffset + partition->blockSize < end ? blockOffset + partition->blockSize : end;
        // A read past the logical length fails as a whole and the offset stays, though out may
        // already hold bytes from earlier blocks.
        if (to > cache->length) return QM_ERR_INVALID_ARG;
        PL_MemCpy(out + (from - cache->offset), block->buffer + (from - blockOffset), uint32_t(to - from));
    }
    cache->offset = uint32_t(end);
    return QM_ERR_OK;
}

uint32_t CachedWrite(UT_FileCache* cache, FileCachePartition* partition, const uint8_t* in, uint32_t count)
{
    IncPriority(partition);
    const uint64_t end = uint64_t(cache->offset) + count;
    for (uint64_t blockOffset = BlockStart(partition, cache->offset); blockOffset < end;
         blockOffset += partition->blockSize) {
        FileCacheBlock* block = FindCache(partition, uint32_t(blockOffset));
        // The block is loaded even for a write because the bytes around the new ones must survive
        // when it is written back.
        if (!Holds(*block, uint32_t(blockOffset)) && !Reuse(cache, partition, block, uint32_t(blockOffset), false))
            return QM_ERR_INVALID_ARG;
        block->age = 0;
        const uint64_t blockEnd = blockOffset + partition->blockSize;
        const uint64_t from = blockOffset > cache->offset ? blockOffset : cache->offset;
        const uint64_t to = blockEnd < end ? blockEnd : end;
        PL_MemCpy(block->buffer + (from - blockOffset), in + (from - cache->offset), uint32_t(to - from));
        // Set before any file access, so that bytes whose write fails below are kept for a later
        // write-back.
        block->dirty = 1;
        // The length follows each block so that a write-back never cuts
        // bytes this write has already placed.
        if (to > cache->length) cache->length = uint32_t(to);
        // A block filled to its end is written at once, and a partly filled one waits. Writing 120
        // bytes at 250 with blocks of 100 sends block 200 to the file and leaves block 300 dirty.
        if (to == blockEnd) {
            if (!WriteAt(cache, block->offset, block->buffer, partition->blockSize)) return QM_ERR_INVALID_ARG;
            block->dirty = 0;
        }
    }
    cache->offset = uint32_t(end);
    return QM_ERR_OK;
}

// Keeps the blocks coherent with a transfer that bypasses them (a request
// that crosses a partition's edge): dirty bytes in the range reach the file
// first, and a write empties the blocks it overlaps.
bool SyncBlocksWithDirect(UT_FileCache* cache, uint32_t offset, uint32_t count, bool writing)
{
    const uint64_t end = uint64_t(offset) + count;
    for (FileCachePartition* partition = cache->firstPartition; partition; partition = partition->next)
        for (uint32_t i = 0; i < partition->blockCount; ++i) {
            FileCacheBlock* block = &partition->blocks[i];
            // Tests the block's full size, not just its valid bytes, so a write that extends the
            // file also empties a block reaching past the old end.
            const bool overlaps = block->age != kEmptyAge && block->offset < end &&
                                  offset < uint64_t(block->offset) + partition->blockSize;
            if (!overlaps) continue;
            // Must precede the emptying: the block may hold dirty bytes outside the range that the
            // direct write won't replace.
            if (!WriteBack(cache, partition, block)) return false;
            if (writing) EmptyBlock(block);
        }
    return true;
}

// Transfers at the logical offset straight to or from the file.
uint32_t DirectRead(UT_FileCache* cache, uint8_t* out, uint32_t count)
{
    // The offset moves only after the whole read succeeded, so a failed call can be repeated from
    // the same place.
    if (!SyncBlocksWithDirect(cache, cache->offset, count, false) || !ReadAt(cache, cache->offset, out, count))
        return QM_ERR_INVALID_ARG;
    cache->offset += count;
    return QM_ERR_OK;
}

uint32_t DirectWrite(UT_FileCache* cache, const uint8_t* in, uint32_t count)
{
    if (!SyncBlocksWithDirect(cache, cache->offset, count, true) || !WriteAt(cache, cache->offset, in, count))
        return QM_ERR_INVALID_ARG;
    cache->offset += count;
    // Overwriting inside the file leaves the length alone; it only grows here.
    if (cache->offset > cache->length) cache->length = cache->offset;
    return QM_ERR_OK;
}

// Writes every dirty block back (all are tried); true when all reached the file.
bool WriteBackAll(UT_FileCache* cache)
{
    // WriteBack stands before "&& written" so that one failure doesn't short-circuit the remaining
    // blocks.
    bool written = true;
    if (cache->caching)
        for (FileCachePartition* partition = cache->firstPartition; partition; partition = partition->next)
            for (uint32_t i = 0; i < partition->blockCount; ++i)
                written = WriteBack(cache, partition, &partition->blocks[i]) && written;
    return written;
}

bool FitsOffsets(uint32_t offset, uint32_t count)
{
    // The end of a transfer must also fit the signed 32-bit seek offset, which keeps the block
    // offsets in the transfer loops from wrapping.
    return uint64_t(offset) + count <= 0x7FFFFFFFu;
}

}  // namespace

uint32_t UT_FileCache_Create(UT_FileCache** outCache, uint32_t caching)
{
    if (!outCache) return QM_ERR_INVALID_ARG;
    auto* cache = static_cast<UT_FileCache*>(PL_MemAlloc(sizeof(UT_FileCache)));
    if (!cache) return QM_ERR_NO_MEMORY;
    PL_MemSet(cache, 0, sizeof(*cache));
    cache->caching = caching;
    *outCache = cache;
    return QM_ERR_OK;
}

uint32_t UT_FileCache_Open(UT_FileCache* cache, const char* path, uint32_t mode)
{
    if (!cache || !path) return QM_ERR_INVALID_ARG;
    // An open cache must be closed first; replacing the handle would leave dirty blocks belonging
    // to another file.
    if (cache->file) return QM_ERR_INVALID_STATE;
    FILE* file = PL_FileOpen(path, mode);
    if (!file) return QM_ERR_FILE_NOT_FOUND;
    int32_t length = 0;
    // A newly created file starts at length 0, so it isn't asked for one.
    if (mode != PL_FILE_CREATE) length = PL_FileGetLength(file);
    if (length < 0) {
        PL_FileClose(file);
        return QM_ERR_INVALID_ARG;
    }
    cache->file = file;
    cache->mode = mode;
    cache->length = uint32_t(length);
    cache->offset = 0;
    cache->outOfRoom = 0;
    return QM_ERR_OK;
}

uint32_t UT_FileCache_AddPartition(UT_FileCache* cache, uint32_t first, uint32_t last, uint32_t blockSize,
                                   uint32_t blockCount)
{
    if (!cache) return QM_ERR_INVALID_ARG;
    // Reports success so that callers can set up partitions the same way with caching on or off.
    if (!cache->caching) return QM_ERR_OK;
    if (first >= last || blockSize == 0 || blockCount == 0 || Overlaps(cache, first, last)) return QM_ERR_INVALID_ARG;
    // Done before allocation, so a small range doesn't take memory for blocks it could never fill.
    TrimToRange(first, last, &blockSize, &blockCount);
    FileCachePartition* partition = MakePartition(first, last, blockSize, blockCount);
    if (!partition) return QM_ERR_NO_MEMORY;
    if (cache->lastPartition)
        cache->lastPartition->next = partition;
    else
        cache->firstPartition = partition;
    cache->lastPartition = partition;
    return QM_ERR_OK;
}

uint32_t UT_FileCache_RemovePartition(UT_FileCache* cache, uint32_t first)
{
    // first must equal the partition's start exactly. If a write-back fails, the partition stays
    // linked with its unsaved blocks and the call can be repeated.
    if (!cache) return QM_ERR_INVALID_ARG;
    if (!cache->caching) return QM_ERR_OK;
    FileCachePartition* previous = nullptr;
    for (FileCachePartition* partition = cache->firstPartition; partition; partition = partition->next) {
        if (partition->first != first) {
            previous = partition;
            continue;
        }
        // Bytes written into the blocks must reach the file before they go.
        for (uint32_t i = 0; i < partition->blockCount; ++i)
            if (cache->file && !WriteBack(cache, partition, &partition->blocks[i])) return QM_ERR_INVALID_ARG;
        (previous ? previous->next : cache->firstPartition) = partition->next;
        if (cache->lastPartition == partition) cache->lastPartition = previous;
        FreePartition(partition);
        return QM_ERR_OK;
    }
    return QM_ERR_INVALID_ARG;
}

uint32_t UT_FileCache_Read(UT_FileCache* cache, void* buffer, uint32_t count)
{
    if (!cache || !buffer || count == 0 || !cache->file) return QM_ERR_INVALID_ARG;
    // These modes are refused here for reading, as a read-only file is for writing.
    if (cache->mode == PL_FILE_CREATE || cache->mode == PL_FILE_APPEND) return QM_ERR_INVALID_STATE;
    if (!FitsOffsets(cache->offset, count)) return QM_ERR_INVALID_ARG;
    auto* out = static_cast<uint8_t*>(buffer);
    // One partition must cover the whole request; it is not split between blocks and file.
    FileCachePartition* partition = cache->caching ? FindPartition(cache, cache->offset, count) : nullptr;
    return partition ? CachedRead(cache, partition, out, count) : DirectRead(cache, out, count);
}

uint32_t UT_FileCache_Write(UT_FileCache* cache, const void* buffer, uint32_t count)
{
    if (!cache || !buffer || count == 0 || !cache->file) return QM_ERR_INVALID_ARG;
    if (cache->mode == PL_FILE_READ) return QM_ERR_INVALID_STATE;
    if (!FitsOffsets(cache->offset, count)) return QM_ERR_INVALID_ARG;
    const auto* in = static_cast<const uint8_t*>(buffer);
    FileCachePartition* partition = cache->caching ? FindPartition(cache, cache->offset, count) : nullptr;
    return partition ? CachedWrite(cache, partition, in, count) : DirectWrite(cache, in, count);
}

uint32_t UT_FileCache_Seek(UT_FileCache* cache, int64_t offset, uint32_t origin)
{
    if (!cache || !cache->file) return QM_ERR_INVALID_ARG;
    // Runs before the offset changes, since it finds the block by the current offset. A failed
    // write-back therefore leaves the position where it was.
    if (!FlushCurrentBlock(cache)) return QM_ERR_INVALID_ARG;
    int64_t target;
    switch (origin) {
    case PL_SEEK_SET: target = offset; break;
    // The offset counts back from the end: length 1000 and offset 10 give 990. The other two
    // origins count forward.
    case PL_SEEK_END: target = int64_t(cache->length) - offset; break;
    case PL_SEEK_CUR: target = int64_t(cache->offset) + offset; break;
    default: return QM_ERR_INVALID_ARG;
    }
    // The end itself is allowed, for appending; anything beyond is refused, so a seek can't create
    // a gap.
    if (target < 0 || target > int64_t(cache->length)) return QM_ERR_INVALID_ARG;
    // Inside a partition the stream isn't moved, because ReadAt and WriteAt seek for themselves
    // when they need the file.
    const bool cached = cache->caching && FindPartition(cache, uint32_t(target), 1);
    if (!cached) {
        errno = 0;
        if (PL_FileSeek(cache->file, int32_t(target), PL_SEEK_SET) != 0) {
            NoteFailure(cache);
            return QM_ERR_INVALID_ARG;
        }
    }
    cache->offset = uint32_t(target);
    return QM_ERR_OK;
}

uint32_t UT_FileCache_Flush(UT_FileCache* cache)
{
    if (!cache || !cache->file) return QM_ERR_INVALID_ARG;
    if (cache->mode == PL_FILE_READ) return QM_ERR_INVALID_STATE;
    // Covers only the block under the current offset; other dirty blocks wait for Sync, Close or
    // their replacement.
    return FlushCurrentBlock(cache) ? QM_ERR_OK : QM_ERR_INVALID_ARG;
}

uint32_t UT_FileCache_Sync(UT_FileCache* cache)
{
    if (!cache || !cache->file) return QM_ERR_INVALID_ARG;
    if (cache->mode == PL_FILE_READ) return QM_ERR_INVALID_STATE;
    // The blocks go first, so that PL_FileSync acts on a stream that has already received them. It
    // is skipped if any write-back failed.
    return WriteBackAll(cache) && PL_FileSync(cache->file) ? QM_ERR_OK : QM_ERR_INVALID_ARG;
}

uint32_t UT_FileCache_Close(UT_FileCache* cache)
{
    // Returns 1 for success, unlike the functions that return error codes, and 0 also when no file
    // is open.
    if (!cache || !cache->file) return 0;
    const bool written = cache->mode == PL_FILE_READ || WriteBackAll(cache);
    errno = 0;
    const bool closed = PL_FileClose(cache->file) != 0;
    if (!closed) NoteFailure(cache);
    // The handle and partitions go even after a failure, so bytes that couldn't be written are
    // lost and Close can't be retried; outOfRoom is kept for the caller to ask why.
    cache->file = nullptr;
    cache->length = 0;
    cache->offset = 0;
    DropPartitions(cache);
    return written && closed ? 1 : 0;
}

void UT_FileCache_Delete(UT_FileCache* cache)
{
    if (!cache) return;
    // Dirty blocks are not written here, so Close has to come first when their bytes must reach
    // the file.
    if (cache->file) PL_FileClose(cache->file);
    DropPartitions(cache);
    PL_MemFree(cache);
}

uint32_t UT_FileCache_OutOfRoom(const UT_FileCache* cache)
{
    return cache ? cache->outOfRoom : 0;
}

uint32_t UT_FileCache_GetOffset(const UT_FileCache* cache)
{
    return cache ? cache->offset : 0;
}

uint32_t UT_FileCache_GetLength(const UT_FileCache* cache)
{
    return cache ? cache->length : 0;
}
