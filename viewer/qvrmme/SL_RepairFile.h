#pragma once

// The file the in-place repairs (QVR and MP4) read and write: the engine's
// file cache over the whole file, opened for reading and writing. Reads
// serve the container readers and the record walks; every write is
// checked, and Sync makes what was written durable before the next step.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "IL_Worker.h"
#include "QVR_Reader.h"

struct UT_FileCache;

class SL_REPAIR_FILE : public QVR_INPUT {
public:
    SL_REPAIR_FILE() = default;
    SL_REPAIR_FILE(const SL_REPAIR_FILE&) = delete;
    SL_REPAIR_FILE& operator=(const SL_REPAIR_FILE&) = delete;
    ~SL_REPAIR_FILE() override;

    // Opens an existing file: 0, 1 when it cannot be opened, or the
    // cache's code.
    uint32_t Open(const char* path);
    int ReadAt(uint64_t offset, void* buffer, uint32_t length) override;
    uint64_t Size() const override;
    // Writes at offset (at most the current size: the file grows only at
    // its end); 0 or the cache's code.
    uint32_t WriteAt(uint64_t offset, const void* bytes, uint32_t length);
    uint32_t WriteU32At(uint64_t offset, uint32_t value);
    // Writes bytes at offset and, when the file goes on behind them, an
    // 8-byte header {size, fillerTag} that covers the rest: of at least 8
    // bytes, so the file grows when fewer remain. Nothing is cut off.
    uint32_t WriteCoveringRest(uint64_t offset, std::vector<uint8_t> bytes, const char (&fillerTag)[5]);
    uint32_t Sync();
    // Writes back what is cached and closes the file; 0, or 2 when a
    // cached write did not reach the file.
    uint32_t Close();

private:
    UT_FileCache* cache_ = nullptr;
};

// How a repair mends an open file: the acknowledgement's result.
using SL_REPAIR_FN = std::function<uint32_t(SL_REPAIR_FILE* file, const std::atomic<bool>* stop)>;

// Opens path, repairs it and closes it: the repair's result, else the
// file's code when it could not be opened or its last writes failed.
uint32_t SL_RepairPath(const char* path, const std::atomic<bool>* stop, SL_REPAIR_FN repair);
// Runs SL_RepairPath as the engine's worker in slot, acknowledged with ack.
uint32_t SL_RepairWorkerOpen(QVRMME_CTX* engine, IL_WORKER_SLOT slot, uint32_t ack, const char* path,
                             SL_REPAIR_FN repair);
