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
#include "QVR_Play.h"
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

// Index entries for a recording of that length: 40 video and 50 audio
// chunks per second (the index grows when it needs more).
uint32_t IndexEntries(uint64_t durationMs, const AVI_LAYOUT& layout)
{
    if (durationMs < 25) return 100;
    const uint64_t entries = (layout.hasVideo ? durationMs / 25 : 0) + (layout.hasAudio ? durationMs / 20 : 0);
    return uint32_t(std::min<uint64_t>(entries, 1u << 24));
}

// The exported records' times are the play's, from the first record of
// DATA: the play's key frames give where a range starts.
struct ExportPlay {
    QVR_PLAYED played;
    QVR_PLAY_INDEX keyFrames;
    SL_PLAY_SPAN span;
};

// Every non-empty record of the exported tracks is played.
void LearnPlay(QVR_INPUT* input, const QVR_PARSE_RESULT& parse, TrackIds ids, ExportPlay* play)
{
    play->played.streamOf[UT_TIMELINE_VIDEO] = ids.video;
    play->played.streamOf[UT_TIMELINE_AUDIO] = ids.audio;
    play->played.largest[UT_TIMELINE_VIDEO] = play->played.largest[UT_TIMELINE_AUDIO] = UINT32_MAX;
    QVR_LearnPlay(input, parse, play->played, &play->keyFrames, &play->span);
}

// Copies the records from the key frame at or before the range's start (in
// the play's time from its origin) up to its end into the writer, each at
// its play time, so that no step, wrap or damaged time of the file ends the
// range early or loses a picture.
uint32_t Walk(QVR_INPUT* input, const QVR_PARSE_RESULT& parse, const ExportPlay& play, ExportRange range,
              AVI_WRITER* writer, const std::atomic<bool>* stop)
{
    const uint64_t origin = writer->layout.timeBase;
    const auto* key = play.keyFrames.Find(origin + range.startMs);
    QVR_PLAY_CURSOR at = key ? key->cursor : QVR_PLAY_CURSOR{parse.data.offset, {}};
    UT_TIMELINE timeline = key ? key->timeline : UT_TIMELINE{};
    const uint64_t limit = QVR_DataLimit(parse);
    std::vector<uint8_t> payload;
    while (at.offset < limit) {
        if (stop && stop->load()) return QM_ERR_INVALID_STATE;
        QVR_RECORD_HEADER h;
        uint32_t rc = uint32_t(QVR_ReadRecordHeader(input, at.offset, &h));
        if (rc != QM_ERR_OK) return rc;
        if (h.headerSize < QVR_RECORD_HEADER_SIZE || h.headerSize > h.recordSize || at.offset + h.recordSize > limit)
            return QM_ERR_INVALID_DATA;
        const uint32_t size = h.recordSize - h.headerSize;
        const int kind = play.played.KindOf(h.streamId);
        if (play.played.Delivers(kind, size)) {
            const int64_t own = at.clock.Own(kind, h.timeStamp, parse.startTime);
            const uint64_t played = UT_TIMELINE_Map(&timeline, kind, own);
            const uint64_t time = played > origin ? played - origin : 0;
            if (time > range.endMs) break;
            at.clock.Delivered(kind, own, h.timeStamp);
            try {
                payload.resize(size);
            } catch (const std::bad_alloc&) {
                return QM_ERR_NO_MEMORY;
            }
            rc = uint32_t(input->ReadAt(at.offset + h.headerSize, payload.data(), size));
            if (rc == QM_ERR_OK && kind == UT_TIMELINE_VIDEO) {
                const bool keyFrame = UT_GetH264RecordType(payload.data(), size) == UT_H264_FRAME_IDR;
                rc = AVI_WriterPushVideo(writer, payload.data(), size, time, keyFrame);
            } else if (rc == QM_ERR_OK) {
                rc = AVI_WriterPushAudio(writer, payload.data(), size, time);
            }
            if (rc != QM_ERR_OK) return rc;
        }
        at.offset += h.recordSize;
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
    AVI_LAYOUT layout = LayoutOf(parse, &ids);
    ExportPlay play;
    LearnPlay(input, parse, ids, &play);
    // Times count from the play's origin; STTM is where its first chunk plays.
    layout.timeBase = play.span.Origin(parse.startTime);
    const uint64_t duration = play.span.Duration(parse.startTime, parse.duration);
    AVI_WRITER writer;
    writer.log = log;
    uint32_t rc = AVI_WriterBegin(&writer, destination, layout, IndexEntries(duration, layout));
    if (rc == QM_ERR_OK) rc = Walk(input, parse, play, range, &writer, stop);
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
