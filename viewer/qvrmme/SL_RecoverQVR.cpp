#include "SL_RecoverQVR.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "CL.h"
#include "QVR_Reader.h"
#include "SL_RepairFile.h"
#include "bytes_be.h"
#include "qvr_header.h"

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

// What of a video record's payload the walk reads: a head that holds the
// first slice of nearly every record, and at most the record buffer when
// the head holds none (parameter sets and SEI in front of the picture).
constexpr uint32_t kHeadBytes = 64;
constexpr uint32_t kRecordBuffer = 204800;

// Whether a video record is a key frame, judged as the writers judge it;
// nothing when its payload cannot be read.
std::optional<bool> ReadKeyFrame(QVR_INPUT* input, uint64_t payloadStart, uint64_t payloadLength, uint8_t* buffer)
{
    uint32_t type = UT_FRAME_UNKNOWN;
    for (uint32_t want : {kHeadBytes, kRecordBuffer}) {
        const uint32_t length = uint32_t(std::min<uint64_t>(payloadLength, want));
        if (input->ReadAt(payloadStart, buffer, length) != QM_ERR_OK) return std::nullopt;
        type = UT_GetH264RecordType(buffer, length);
        if (type == UT_H264_FRAME_P || type == UT_H264_FRAME_IDR || length == payloadLength) break;
    }
    return type == UT_H264_FRAME_IDR;
}

// Whether an index chunk ending at indexEnd, with the filler chunk behind
// it that covers the rest of the file, ends within room bytes.
bool IndexFits(uint64_t indexEnd, uint64_t room)
{
    return indexEnd == room || (indexEnd < room && room - indexEnd >= 8);
}

// A stream's last accepted time, the one before it, and whether its last
// record got an index entry.
struct StreamTimes {
    uint32_t last = 0;
    uint32_t before = 0;
    bool lastIndexed = false;
};

// A record time below its stream's last one ends the walk, unless only the
// record before went ahead of it: that record's time was a damaged header
// (players pass over such a time), so the stream and its index entry take
// the time before it and the walk goes on. False when the walk ends.
bool AcceptTime(StreamTimes* times, uint32_t time, QvrIndex* index)
{
    if (time >= times->last) return true;
    if (time < times->before) return false;
    times->last = times->before;
    if (times->lastIndexed) index->RetimeLast(times->before);
    return true;
}

struct WalkResult {
    uint64_t goodEnd = 0;
    uint64_t goodSum = 0;
    uint32_t lastTime = 0;
    QvrIndex index;
    bool stopped = false;
};

// Walks the records from the DATA payload and keeps everything up to the
// first record that cannot be trusted, or after which the index would not
// fit in room. Of a video payload only as much is read as its frame type
// needs; the rest of a payload must merely lie inside the file.
WalkResult WalkRecords(QVR_INPUT* input, uint64_t dataStart, TrackIds ids, uint8_t* buffer, uint64_t room,
                       const std::atomic<bool>* stop)
{
    WalkResult walk;
    walk.goodEnd = dataStart;
    StreamTimes video, audio;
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
        StreamTimes* times = isVideo ? &video : isAudio ? &audio : nullptr;
        if (times && !AcceptTime(times, header.timeStamp, &walk.index)) break;
        const uint64_t payloadStart = offset + header.headerSize;
        const uint64_t recordEnd = offset + header.recordSize;
        if (recordEnd > input->Size()) break;  // payload cut short
        const std::optional<bool> key =
            isVideo ? ReadKeyFrame(input, payloadStart, recordEnd - payloadStart, buffer) : false;
        if (!key) break;
        const uint64_t indexBytes = walk.index.ChunkSize() + (*key ? kQvrIndexEntrySize : 0);
        if (!IndexFits(recordEnd + indexBytes, room)) break;

        walk.goodEnd = recordEnd;
        walk.goodSum += header.recordSize;
        walk.lastTime = header.timeStamp;
        if (times) {
            times->before = times->last;
            times->last = header.timeStamp;
            times->lastIndexed = *key;
        }
        if (*key) walk.index.Add(header.timeStamp, static_cast<uint32_t>(offset));
        offset = recordEnd;
        if (stop && stop->load()) {
            walk.stopped = true;
            break;
        }
    }
    return walk;
}

// Writes the index and the filler first and makes them durable, then the
// DURA value and the DATA size, so that a repair cut short by another power
// loss leaves a file a second repair still handles.
uint32_t FinishFile(SL_REPAIR_FILE* file, const QVR_PARSE_RESULT& parse, const WalkResult& walk)
{
    uint32_t rc = file->WriteCoveringRest(walk.goodEnd, walk.index.Chunk(), "SKIP");
    if (rc == QM_ERR_OK) rc = file->Sync();
    const uint32_t dataOffset = uint32_t(parse.data.offset - 8);
    for (const QvrPatch& patch : QvrFinishPatches(uint32_t(parse.dura.offset), dataOffset, walk.lastTime,
                                                  dataOffset + 8 + walk.goodSum))
        if (rc == QM_ERR_OK) rc = file->WriteU32At(patch.offset, patch.value);
    if (rc == QM_ERR_OK) rc = file->Sync();
    return rc;
}

uint32_t Repair(SL_REPAIR_FILE* file, const std::atomic<bool>* stop, uint64_t room, uint32_t* lastKeptMs = nullptr)
{
    if (file->Size() <= 8) return QM_ERR_INVALID_DATA;
    QVR_PARSE_RESULT parse;
    // Complete means the index can be read too: a recording cut inside its
    // index is repaired, not reported as complete.
    if (QVR_Open(file, &parse, 1) == QM_ERR_OK) return QM_ERR_REGULAR_FILE;
    if (CheckRecoverability(parse) != QM_ERR_OK) return QM_ERR_RECOVERY_IMPOSSIBLE;
    if (parse.data.offset >= file->Size() || (stop && stop->load())) return QM_ERR_INVALID_DATA;
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(kRecordBuffer);
    } catch (const std::bad_alloc&) {
        return QM_ERR_NO_MEMORY;
    }
    const WalkResult walk = WalkRecords(file, parse.data.offset, ReadTrackIds(parse), buffer.data(), room, stop);
    if (walk.stopped || walk.index.Empty()) return QM_ERR_INVALID_DATA;
    const uint32_t rc = FinishFile(file, parse, walk);
    if (rc == QM_ERR_OK && lastKeptMs) *lastKeptMs = walk.lastTime;
    return rc;
}

uint32_t RepairOpenFile(SL_REPAIR_FILE* file, const std::atomic<bool>* stop)
{
    return Repair(file, stop, UINT64_MAX);
}

}  // namespace

uint32_t QVR_RepairFile(const char* path, const std::atomic<bool>* stop)
{
    return SL_RepairPath(path, stop, RepairOpenFile);
}

uint32_t QVR_RepairFileWithinSize(const char* path, uint32_t* lastKeptMs)
{
    return SL_RepairPath(path, nullptr, [lastKeptMs](SL_REPAIR_FILE* file, const std::atomic<bool>* stop) {
        return Repair(file, stop, file->Size(), lastKeptMs);
    });
}

uint32_t SL_RecoverQVR_Open(QVRMME_CTX* engine, const char* path)
{
    return SL_RepairWorkerOpen(engine, IL_WORKER_RECOVER_QVR, QM_CMD_ACK_RECOVERQVR_END, path, RepairOpenFile);
}

uint32_t SL_RecoverQVR_Close(QVRMME_CTX* engine)
{
    return IL_WorkerClose(engine, IL_WORKER_RECOVER_QVR);
}
