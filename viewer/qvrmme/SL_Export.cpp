#include "SL_Export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "CL.h"
#include "ML_AVI.h"
#include "IL.h"
#include "IL_Worker.h"
#include "QVR_Reader.h"
#include "UT_FileCache.h"

namespace {

constexpr uint32_t kCacheBlock = 2048000;
constexpr uint32_t kCacheBlocks = 2;

struct TrackIds {
    uint16_t video = 0;
    uint16_t audio = 0;
};

struct ExportRange {
    uint32_t startMs;
    uint32_t endMs;
};

bool IsG726(uint32_t codec)
{
    return codec >= QM_CODEC_G726_16 && codec <= QM_CODEC_G726_40;
}

uint32_t OpenCache(UT_FileCache** cache, const char* path, uint32_t mode, bool* opened = nullptr)
{
    uint32_t rc = UT_FileCache_Create(cache, 1);
    if (rc == QM_ERR_OK) rc = UT_FileCache_Open(*cache, path, mode);
    if (opened) *opened = rc == QM_ERR_OK;
    if (rc == QM_ERR_OK) rc = UT_FileCache_AddPartition(*cache, 0, UT_FILECACHE_WHOLE_FILE, kCacheBlock, kCacheBlocks);
    return rc;
}

// The header's streams: the video TRAK as H.264 with its parameter sets,
// the audio TRAK when it holds G.726 (its code size is kept).
AVI_LAYOUT LayoutOf(const QVR_PARSE_RESULT& parse, TrackIds* ids)
{
    AVI_LAYOUT layout;
    layout.form = AVI_FORM_EXPORT;
    layout.timeBase = parse.startTime;
    for (uint32_t i = 0; i < parse.trackCount; ++i) {
        const QVR_TRACK& t = parse.track[i];
        if (t.kind == QVR_KIND_VIDEO && !layout.hasVideo) {
            layout.hasVideo = true;
            layout.width = t.width;
            layout.height = t.height;
            for (const auto& set : t.config)
                if (!set.empty()) layout.parameterSets.push_back(set);
            ids->video = t.trackNumber;
        } else if (t.kind == QVR_KIND_AUDIO && IsG726(t.codec) && !layout.hasAudio) {
            layout.hasAudio = true;
            layout.audioCodec = t.codec;
            ids->audio = t.trackNumber;
        }
    }
    return layout;
}

// Index entries for the recording: 40 video and 50 audio chunks per second.
uint32_t IndexEntries(const QVR_PARSE_RESULT& parse, const AVI_LAYOUT& layout)
{
    if (parse.duration < 25) return 100;
    return (layout.hasVideo ? parse.duration / 25 : 0) + (layout.hasAudio ? parse.duration / 20 : 0);
}

// The record to start at: the key frame at or before the start time, else
// the first record of DATA.
uint64_t StartOffset(const QVR_PARSE_RESULT& parse, uint32_t startMs)
{
    QVR_SEEK_REQUEST request{startMs, 0, 0};
    if (QVR_Seek(&parse, &request, 0) == QM_ERR_OK && request.foundOffset >= parse.data.offset)
        return request.foundOffset;
    return parse.data.offset;
}

uint64_t DataLimit(const QVR_PARSE_RESULT& parse)
{
    const QVR_LOCATION& indx = parse.indx;
    const QVR_LOCATION& data = parse.data;
    return indx.offset > data.offset ? indx.offset - 8 : data.offset + (data.size - 8);
}

// Copies the records from offset up to the end time into the writer. A
// record whose time lies outside the recording is copied like the others
// (its picture is needed by the ones that follow), neither ends the range
// nor counts as a time: it takes the time of the record before it.
uint32_t Walk(QVR_INPUT* input, const QVR_PARSE_RESULT& parse, uint64_t offset, ExportRange range, TrackIds ids,
              AVI_WRITER* writer, const std::atomic<bool>* stop)
{
    const uint64_t limit = DataLimit(parse);
    std::vector<uint8_t> payload;
    uint32_t lastTime = std::min(range.startMs, parse.duration);
    while (offset < limit) {
        if (stop && stop->load()) return QM_ERR_INVALID_STATE;
        QVR_RECORD_HEADER h;
        uint32_t rc = uint32_t(QVR_ReadRecordHeader(input, offset, &h));
        if (rc != QM_ERR_OK) return rc;
        if (h.headerSize < QVR_RECORD_HEADER_SIZE || h.headerSize > h.recordSize || offset + h.recordSize > limit)
            return QM_ERR_INVALID_DATA;
        if (QVR_TimeInSpan(&parse, h.timeStamp)) {
            if (h.timeStamp > range.endMs) break;
            lastTime = h.timeStamp;
        }
        const uint32_t size = h.recordSize - h.headerSize;
        const bool video = ids.video && h.streamId == ids.video;
        const bool audio = ids.audio && h.streamId == ids.audio;
        if ((video || audio) && size) {
            try {
                payload.resize(size);
            } catch (const std::bad_alloc&) {
                return QM_ERR_NO_MEMORY;
            }
            rc = uint32_t(input->ReadAt(offset + h.headerSize, payload.data(), size));
            if (rc == QM_ERR_OK && video) {
                const bool key = UT_GetH264RecordType(payload.data(), size) == UT_H264_FRAME_IDR;
                rc = AVI_WriterPushVideo(writer, payload.data(), size, lastTime, key);
            } else if (rc == QM_ERR_OK) {
                rc = AVI_WriterPushAudio(writer, payload.data(), size, lastTime);
            }
            if (rc != QM_ERR_OK) return rc;
        }
        offset += h.recordSize;
    }
    return QM_ERR_OK;
}

// Removes what a failed export wrote; only a regular file (never a device
// the user named as destination).
void RemovePartial(const char* path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}

bool SameFile(const char* a, const char* b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes the AVI into the opened destination. A walk that a stop or the
// source ended early still leaves a finished file over the chunks written;
// *destinationFailed tells a failure of the destination itself.
uint32_t WriteAVI(QVR_INPUT* input, const QVR_PARSE_RESULT& parse, ExportRange range, UT_FileCache* destination,
                  const std::atomic<bool>* stop, UT_LOG* log, bool* destinationFailed)
{
    TrackIds ids;
    const AVI_LAYOUT layout = LayoutOf(parse, &ids);
    AVI_WRITER writer;
    writer.log = log;
    uint32_t rc = AVI_WriterBegin(&writer, destination, layout, IndexEntries(parse, layout));
    if (rc == QM_ERR_OK) rc = Walk(input, parse, StartOffset(parse, range.startMs), range, ids, &writer, stop);
    const uint32_t finished = writer.headerWritten ? AVI_WriterFinish(&writer) : rc;
    *destinationFailed = writer.failed != QM_ERR_OK || !writer.headerWritten;
    return rc != QM_ERR_OK ? rc : finished;
}

uint32_t ExportOpenedSource(UT_FileCache* source, ExportRange range, const char* destinationPath,
                            const std::atomic<bool>* stop, UT_LOG* log)
{
    QVR_CACHE_INPUT input(source);
    QVR_PARSE_RESULT parse;
    // A source too short to be a recording is no recording: no file is made.
    uint32_t rc = input.Size() <= 8 ? uint32_t{QM_ERR_INVALID_DATA} : uint32_t(QVR_Open(&input, &parse, 1));
    if (rc != QM_ERR_OK) return rc;
    UT_FileCache* destination = nullptr;
    bool created = false;
    bool destinationFailed = true;
    rc = OpenCache(&destination, destinationPath, 4, &created);
    if (rc == QM_ERR_OK) rc = WriteAVI(&input, parse, range, destination, stop, log, &destinationFailed);
    // Closing writes back the cache's blocks: a full disk may show only here.
    if (UT_FileCache_Close(destination) != 1) {
        destinationFailed = true;
        if (rc == QM_ERR_OK) rc = QM_ERR_INVALID_ARG;
    }
    UT_FileCache_Delete(destination);
    if (destinationFailed && created) RemovePartial(destinationPath);
    QVR_Close(&parse);
    return rc;
}

}  // namespace

uint32_t SL_Export_File(const char* sourcePath, uint32_t startMs, uint32_t endMs, const char* destinationPath,
                        const std::atomic<bool>* stop, UT_LOG* log)
{
    if (!sourcePath || !destinationPath || startMs > endMs) return QM_ERR_INVALID_ARG;
    // Creating the destination empties it: it must not be the recording.
    if (SameFile(sourcePath, destinationPath)) return QM_ERR_INVALID_ARG;
    UT_FileCache* source = nullptr;
    uint32_t rc = OpenCache(&source, sourcePath, 1);
    if (rc == QM_ERR_OK) rc = ExportOpenedSource(source, {startMs, endMs}, destinationPath, stop, log);
    UT_FileCache_Delete(source);
    return rc;
}

uint32_t SL_Export_Open(QVRMME_CTX* engine, const char* sourcePath, uint32_t startMs, uint32_t endMs,
                        const char* destinationPath)
{
    if (!engine || !sourcePath || !destinationPath) return QM_ERR_INVALID_ARG;
    try {
        return IL_WorkerOpen(engine, IL_WORKER_EXPORT, QM_CMD_ACK_EXPORT_END,
                             [source = std::string(sourcePath), destination = std::string(destinationPath), startMs,
                              endMs, log = engine->log](const std::atomic<bool>& stop) {
                                 return SL_Export_File(source.c_str(), startMs, endMs, destination.c_str(), &stop,
                                                       log);
                             });
    } catch (const std::bad_alloc&) {
        return QM_ERR_NO_MEMORY;
    }
}

uint32_t SL_Export_Stop(QVRMME_CTX* engine)
{
    return IL_WorkerStop(engine, IL_WORKER_EXPORT);
}

uint32_t SL_Export_Close(QVRMME_CTX* engine)
{
    return IL_WorkerClose(engine, IL_WORKER_EXPORT);
}
