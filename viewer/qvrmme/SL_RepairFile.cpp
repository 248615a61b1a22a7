/*
 * Gives the in-place repairs bounds-checked access to one file through the engine's file cache,
 * and wraps a repair in the opening and closing of that file. SL_RepairPath opens the path, hands
 * the open file to the repair function and closes it again; SL_RepairWorkerOpen does the same on a
 * worker, passing on that worker's stop flag. Reads and writes are a seek followed by a transfer
 * on the same cache.
 */
#include "SL_RepairFile.h"

#include <cstring>
#include <string>

#include "PL_File.h"
#include "UT_FileCache.h"
#include "bytes_be.h"

namespace {

// A walk touches every record header, so it reads the file front to back:
// large blocks keep it close to a plain sequential read.
constexpr uint32_t kBlockBytes = 1u << 20;
constexpr uint32_t kBlockCount = 2;

}  // namespace

SL_REPAIR_FILE::~SL_REPAIR_FILE()
{
    UT_FileCache_Delete(cache_);
}

uint32_t SL_REPAIR_FILE::Open(const char* path)
{
    if (cache_) return QM_ERR_INVALID_STATE;
    uint32_t rc = UT_FileCache_Create(&cache_, 1);
    if (rc == QM_ERR_OK) rc = UT_FileCache_Open(cache_, path, PL_FILE_READ_WRITE);
    if (rc == QM_ERR_OK) rc = UT_FileCache_AddPartition(cache_, 0, UT_FILECACHE_WHOLE_FILE, kBlockBytes, kBlockCount);
    if (rc != QM_ERR_OK) {
        UT_FileCache_Delete(cache_);
        cache_ = nullptr;
    }
    return rc;
}

int SL_REPAIR_FILE::ReadAt(uint64_t offset, void* buffer, uint32_t length)
{
    const uint64_t size = Size();
    // Testing length against size - offset, once offset is known to be within size, avoids the sum
    // offset + length, which could wrap around.
    if (!cache_ || offset > size || length > size - offset) return QM_ERR_INVALID_DATA;
    if (length == 0) return QM_ERR_OK;
    uint32_t rc = UT_FileCache_Seek(cache_, int64_t(offset), PL_SEEK_SET);
    if (rc == QM_ERR_OK) rc = UT_FileCache_Read(cache_, buffer, length);
    return int(rc);
}

uint64_t SL_REPAIR_FILE::Size() const
{
    return UT_FileCache_GetLength(cache_);
}

uint32_t SL_REPAIR_FILE::WriteAt(uint64_t offset, const void* bytes, uint32_t length)
{
    if (!cache_ || offset > Size()) return QM_ERR_INVALID_ARG;
    uint32_t rc = UT_FileCache_Seek(cache_, int64_t(offset), PL_SEEK_SET);
    if (rc == QM_ERR_OK) rc = UT_FileCache_Write(cache_, bytes, length);
    return rc;
}

uint32_t SL_REPAIR_FILE::WriteU32At(uint64_t offset, uint32_t value)
{
    uint8_t bytes[4];
    SetUINT32(bytes, value);
    return WriteAt(offset, bytes, sizeof bytes);
}

uint32_t SL_REPAIR_FILE::WriteCoveringRest(uint64_t offset, std::vector<uint8_t> bytes, const char (&fillerTag)[5])
{
    const uint64_t end = offset + bytes.size();
    if (end < Size()) {
        const uint64_t rest = Size() - end;
        uint8_t filler[8];
        // With 3 bytes left the header says 8 and the file grows by 5; with 100 left it says 100,
        // and the 92 old bytes behind the header stay as the filler's content.
        SetUINT32(filler, rest < sizeof filler ? uint32_t(sizeof filler) : uint32_t(rest));
        std::memcpy(filler + 4, fillerTag, 4);
        bytes.insert(bytes.end(), filler, filler + sizeof filler);
    }
    return WriteAt(offset, bytes.data(), uint32_t(bytes.size()));
}

uint32_t SL_REPAIR_FILE::Sync()
{
    return UT_FileCache_Sync(cache_);
}

uint32_t SL_REPAIR_FILE::Close()
{
    const uint32_t closed = UT_FileCache_Close(cache_);
    UT_FileCache_Delete(cache_);
    // Without this the destructor would delete the same cache a second time.
    cache_ = nullptr;
    return closed ? QM_ERR_OK : QM_ERR_INVALID_ARG;
}

uint32_t SL_RepairPath(const char* path, const std::atomic<bool>* stop, SL_REPAIR_FN repair)
{
    if (!path) return QM_ERR_INVALID_ARG;
    SL_REPAIR_FILE file;
    uint32_t rc = file.Open(path);
    if (rc != QM_ERR_OK) return rc;
    rc = repair(&file, stop);
    const uint32_t closed = file.Close();
    // The repair's own failure code wins; the result of closing counts only after a successful
    // repair.
    return rc == QM_ERR_OK ? closed : rc;
}

uint32_t SL_RepairWorkerOpen(QVRMME_CTX* engine, IL_WORKER_SLOT slot, uint32_t ack, const char* path,
                             SL_REPAIR_FN repair)
{
    if (!engine || !path) return QM_ERR_INVALID_ARG;
    // The lambda owns a copy of the path, so the caller's string need not outlive this call.
    return IL_WorkerOpen(engine, slot, ack, [file = std::string(path), repair](const std::atomic<bool>& stop) {
        return SL_RepairPath(file.c_str(), &stop, repair);
    });
}
