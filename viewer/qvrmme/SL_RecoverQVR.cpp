#include "SL_RecoverQVR.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <algorithm>
#include <new>
#include <vector>

#include "CL.h"
#include "IL_Worker.h"
#include "PL_Thread.h"
#include "QVR_Reader.h"
#include "bytes_be.h"

namespace {

struct TrackIds {
    uint16_t video = 0;
    uint16_t audio = 0;
};

bool IsRepairableTrack(const QVR_TRACK& track)
{
    if (track.kind == QVR_KIND_VIDEO) {
        const bool twoSets = track.declaredConfigCount == 2 && track.config.size() == 2;
        return track.codec == QM_CODEC_H264 && twoSets &&
               (!track.config[0].empty() || !track.config[1].empty());
    }
    if (track.kind == QVR_KIND_AUDIO)
        return track.codec == QM_CODEC_G726_32 && track.declaredConfigCount == 0;
    return false;
}

uint32_t CheckRecoverability(const QVR_PARSE_RESULT& parse)
{
    if (!parse.info.Present() || parse.trackCount < 1 || !parse.trackPresent[0] ||
        !parse.track[0].location.Present() || parse.data.offset == 0 || !parse.dura.Present())
        return QM_ERR_INVALID_DATA;
    for (uint32_t i = 0; i < parse.trackCount; ++i)
        if (!IsRepairableTrack(parse.track[i])) return QM_ERR_INVALID_DATA;
    return QM_ERR_OK;
}

TrackIds ReadTrackIds(const QVR_PARSE_RESULT& parse)
{
    TrackIds ids;
    for (uint32_t i = 0; i < parse.trackCount; ++i) {
        if (parse.track[i].kind == QVR_KIND_VIDEO) ids.video = parse.track[i].trackNumber;
        if (parse.track[i].kind == QVR_KIND_AUDIO) ids.audio = parse.track[i].trackNumber;
    }
    return ids;
}

struct WalkResult {
    uint64_t goodEnd = 0;
    uint64_t goodSum = 0;
    uint32_t lastTime = 0;
    std::vector<uint8_t> index;  // big-endian {time, record offset} entries
    bool stopped = false;
};

// Walks the records from the DATA payload and keeps everything up to the
// first record that cannot be trusted. Only the first payload byte is read
// (the frame type); the rest of a payload must merely lie inside the file.
WalkResult WalkRecords(QVR_INPUT* input, uint64_t dataStart, TrackIds ids, const std::atomic<bool>* stop)
{
    WalkResult walk;
    walk.goodEnd = dataStart;
    uint32_t lastVideo = 0, lastAudio = 0;
    uint64_t offset = dataStart;
    for (;;) {
        QVR_RECORD_HEADER header;
        if (QVR_ReadRecordHeader(input, offset, &header) != QM_ERR_OK) break;
        if (header.recordSize == 0 || header.headerSize < QVR_RECORD_HEADER_SIZE ||
            header.headerSize > header.recordSize)
            break;
        if (header.streamId != 1 && header.streamId != 2) break;
        const bool isVideo = header.streamId == ids.video;
        const bool isAudio = header.streamId == ids.audio;
        if ((isVideo && header.timeStamp < lastVideo) || (isAudio && header.timeStamp < lastAudio)) break;
        const uint64_t payloadStart = offset + header.headerSize;
        const uint64_t recordEnd = offset + header.recordSize;
        if (recordEnd > input->Size()) break;  // payload cut short
        uint8_t firstByte = 0;
        const bool hasPayload = recordEnd > payloadStart;
        if (hasPayload && input->ReadAt(payloadStart, &firstByte, 1) != QM_ERR_OK) break;

        walk.goodEnd = recordEnd;
        walk.goodSum += header.recordSize;
        walk.lastTime = header.timeStamp;
        if (isVideo) {
            lastVideo = header.timeStamp;
            if (hasPayload && UT_GetH264FrameType(&firstByte, 0) == UT_H264_FRAME_IDR) {
                uint8_t entry[QVR_INDEX_ENTRY_SIZE];
                SetUINT32(entry, header.timeStamp);
                SetUINT32(entry + 4, static_cast<uint32_t>(offset));
                walk.index.insert(walk.index.end(), entry, entry + QVR_INDEX_ENTRY_SIZE);
            }
        } else if (isAudio) {
            lastAudio = header.timeStamp;
        }
        offset = recordEnd;
        if (stop && stop->load()) {
            walk.stopped = true;
            break;
        }
    }
    return walk;
}

uint32_t WriteAll(int fd, uint64_t offset, const uint8_t* bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) return QM_ERR_SYSTEM;
        done += static_cast<size_t>(n);
    }
    return QM_ERR_OK;
}

uint32_t WriteU32(int fd, uint64_t offset, uint32_t value)
{
    uint8_t bytes[4];
    SetUINT32(bytes, value);
    return WriteAll(fd, offset, bytes, sizeof bytes);
}

// Writes the index and the filler first and makes them durable, then the
// DURA value and the DATA size, so that a repair cut short by another power
// loss leaves a file a second repair still handles.
uint32_t FinishFile(int fd, uint64_t fileSize, const QVR_PARSE_RESULT& parse, const WalkResult& walk)
{
    std::vector<uint8_t> chunk(8);
    SetUINT32(chunk.data(), static_cast<uint32_t>(8 + walk.index.size()));
    std::copy_n("INDX", 4, chunk.begin() + 4);
    chunk.insert(chunk.end(), walk.index.begin(), walk.index.end());
    const uint64_t indxEnd = walk.goodEnd + chunk.size();
    if (indxEnd < fileSize) {
        const uint64_t rest = fileSize - indxEnd;
        uint8_t skip[8];
        SetUINT32(skip, rest < 8 ? 8 : static_cast<uint32_t>(rest));
        std::copy_n("SKIP", 4, skip + 4);
        chunk.insert(chunk.end(), skip, skip + 8);
    }
    uint32_t rc = WriteAll(fd, walk.goodEnd, chunk.data(), chunk.size());
    if (rc == QM_ERR_OK && fsync(fd) != 0) rc = QM_ERR_SYSTEM;
    if (rc == QM_ERR_OK) rc = WriteU32(fd, parse.dura.offset, walk.lastTime ? walk.lastTime : 1);
    if (rc == QM_ERR_OK) rc = WriteU32(fd, parse.data.offset - 8, static_cast<uint32_t>(walk.goodSum + 8));
    if (rc == QM_ERR_OK && fsync(fd) != 0) rc = QM_ERR_SYSTEM;
    return rc;
}

uint32_t RepairOpenFile(int fd, const std::atomic<bool>* stop)
{
    QVR_FD_INPUT input(fd);
    if (input.Size() <= 8) return QM_ERR_INVALID_DATA;
    QVR_PARSE_RESULT parse;
    // Complete means the index can be read too: a recording cut inside its
    // index is repaired, not reported as complete.
    if (QVR_Open(&input, &parse, 1) == QM_ERR_OK) return QM_ERR_REGULAR_FILE;
    if (CheckRecoverability(parse) != QM_ERR_OK) return QM_ERR_RECOVERY_IMPOSSIBLE;
    // Record offsets are stored as u32; a larger file cannot be indexed.
    if (input.Size() > UINT32_MAX) return QM_ERR_RECOVERY_IMPOSSIBLE;
    if (parse.data.offset >= input.Size() || (stop && stop->load())) return QM_ERR_INVALID_DATA;
    const WalkResult walk = WalkRecords(&input, parse.data.offset, ReadTrackIds(parse), stop);
    if (walk.stopped || walk.index.empty()) return QM_ERR_INVALID_DATA;
    return FinishFile(fd, input.Size(), parse, walk);
}

}  // namespace

uint32_t QVR_RepairFile(const char* path, const std::atomic<bool>* stop)
{
    if (!path) return QM_ERR_INVALID_ARG;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return QM_ERR_FILE_NOT_FOUND;
    const uint32_t rc = RepairOpenFile(fd, stop);
    close(fd);
    return rc;
}

uint32_t SL_RecoverQVR_Open(QVRMME_CTX* engine, const char* path)
{
    if (!engine || !path) return QM_ERR_INVALID_ARG;
    return IL_WorkerOpen(engine, IL_WORKER_RECOVER_QVR, QM_CMD_ACK_RECOVERQVR_END,
                         [file = std::string(path)](const std::atomic<bool>& stop) {
                             return QVR_RepairFile(file.c_str(), &stop);
                         });
}

uint32_t SL_RecoverQVR_Close(QVRMME_CTX* engine)
{
    return IL_WorkerClose(engine, IL_WORKER_RECOVER_QVR);
}
