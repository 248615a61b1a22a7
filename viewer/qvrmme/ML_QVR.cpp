#include "ML_QVR.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "CL.h"
#include "IL.h"
#include "ML.h"
#include "PL_Thread.h"
#include "QVRMME_Types.h"
#include "SL_RecoverQVR.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"
#include "bytes_be.h"
#include "qvr_header.h"

namespace {

// A record of a masked picture carries the mask in a header extension.
constexpr uint16_t kMaskExtension = 24;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

bool IsG726(uint32_t codec)
{
    return codec >= QM_CODEC_G726_16 && codec <= QM_CODEC_G726_40;
}

}  // namespace

struct ML_QVR {
    ML_WRITER_FILE file;
    QVRMME_URL_INFO* url = nullptr;  // the file's
    std::mutex lock;  // everything below
    bool closing = false;
    uint32_t failed = 0;     // first write failure; nothing is written after it
    uint64_t written = 0;    // file length so far: where the next record goes
    uint32_t duraOffset = 0;
    uint32_t dataOffset = 0;
    bool started = false;    // the header and the first record are written
    uint32_t lastTime = 0;   // of the latest record, from the start time
    uint64_t startTime = 0;  // of the first record
    // Pictures are stored at their decode times, which the file's first
    // picture (a key frame, shown at the start time) has at 0; the latest.
    int64_t startDecodeTime = 0;
    uint32_t lastPictureTime = 0;
    uint16_t videoId = 0;
    uint16_t audioId = 0;
    uint16_t videoTrack = 0;  // TRAK numbers, which the records carry as their stream
    uint16_t audioTrack = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t audioCodec = 0;
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    QvrIndex index;
};

namespace {

uint32_t Write(ML_QVR* w, const void* bytes, uint32_t size)
{
    if (w->failed) return w->failed;
    if (size == 0) return QM_ERR_OK;
    const uint32_t rc = UT_FileCache_Write(w->file.cache, bytes, size);
    if (rc != QM_ERR_OK) return w->failed = ML_WriteFailure(w->file.cache, rc);
    return rc;
}

uint32_t PatchU32(ML_QVR* w, const QvrPatch& patch)
{
    uint8_t b[4];
    SetUINT32(b, patch.value);
    uint32_t rc = UT_FileCache_Seek(w->file.cache, patch.offset, 0);
    if (rc == QM_ERR_OK) rc = UT_FileCache_Write(w->file.cache, b, 4);
    return rc;
}

std::optional<std::string> Text(const char* text)
{
    if (!text || !*text) return std::nullopt;
    return std::string(text);
}

// One TRAK per stream the writer took, in the URL's order, numbered from 1:
// readers know a record's stream by the place of its TRAK.
QvrInfoFields HeaderFields(ML_QVR* w)
{
    QvrInfoFields f;
    f.serial = Text(w->url->pSerial);
    f.name = Text(w->url->pName);
    for (uint32_t i = 0; i < w->url->streamCount && i < QM_MAX_STREAMS; ++i) {
        const QVRMME_STREAM_INFO* s = w->url->pStream[i];
        if (!s || (s->streamId != w->videoId && s->streamId != w->audioId)) continue;
        QvrTrackFields t;
        t.trackId = uint16_t(f.tracks.size() + 1);
        t.video = s->streamId == w->videoId;
        (t.video ? w->videoTrack : w->audioTrack) = t.trackId;
        if (t.video) {
            t.width = w->width;
            t.height = w->height;
            t.bitrate = s->bitrate;
            t.config = ML_ConfigRecords(w->url, QM_STREAM_VIDEO);
        } else {
            std::memcpy(t.codec, "G726", 5);
            t.channels = w->channels;
            t.sampleRate = w->sampleRate;
            // The readers tell the G.726 rates apart by this value.
            t.bitrate = 8192u * (w->audioCodec - QM_CODEC_G726_16 + 2);
        }
        f.tracks.push_back(std::move(t));
    }
    return f;
}

uint32_t WriteQVRHeader(ML_QVR* w, const QvrHeader& header)
{
    const uint32_t rc = Write(w, header.bytes.data(), uint32_t(header.bytes.size()));
    if (rc != QM_ERR_OK) return rc;
    w->duraOffset = header.durationOffset;
    w->dataOffset = header.dataOffset;
    w->written = header.bytes.size();
    return QM_ERR_OK;
}

// The file with this record and the index that closes it.
uint64_t CalculateQVRFileSize(const ML_QVR* w, uint32_t recordSize, bool key)
{
    return w->written + recordSize + w->index.ChunkSize() + (key ? kQvrIndexEntrySize : 0);
}

uint16_t ExtensionSize(const UT_BUFFER_NODE* node)
{
    return node->maskType != 0 && node->maskCount != 0 ? kMaskExtension : 0;
}

int64_t DecodeTime(const UT_BUFFER_NODE* node)
{
    return int64_t(node->timestamp) - node->compositionOffset;
}

// A QVR has no composition times: its records follow in decode order at
// increasing times, and the players show the n-th picture that comes out
// of the decoder at the n-th of those times. So a picture's record time is
// its decode time, counted from the first picture's; where composition
// offsets came with the samples these are the presentation times in
// decode order. Sound keeps its own times.
uint32_t RecordTime(ML_QVR* w, bool video, const UT_BUFFER_NODE* node)
{
    if (!video) return uint32_t(node->timestamp - w->startTime);
    const int64_t sinceFirst = DecodeTime(node) - w->startDecodeTime;
    const uint32_t time = sinceFirst < 0 ? 0 : uint32_t(std::min<int64_t>(sinceFirst, UINT32_MAX));
    w->lastPictureTime = std::max(w->lastPictureTime, time);
    return w->lastPictureTime;
}

uint32_t WriteRecord(ML_QVR* w, bool video, const UT_BUFFER_NODE* node, const uint8_t* payload, uint32_t size,
                     bool key)
{
    const uint16_t extension = ExtensionSize(node);
    const uint32_t headerSize = kQvrRecordHeaderSize + extension;
    uint8_t header[kQvrRecordHeaderSize + kMaskExtension];
    const uint16_t track = video ? w->videoTrack : w->audioTrack;
    const uint32_t time = RecordTime(w, video, node);
    PutQvrRecordHeader(header, size, track, time, extension);
    if (extension) {
        SetUINT16(header + 12, kMaskExtension);
        SetUINT16(header + 14, 1);
        SetUINT16(header + 16, node->maskType);
        SetUINT16(header + 18, node->maskCount);
        for (int k = 0; k < 4; ++k) SetUINT32(header + 20 + 4 * k, node->maskBlock[k]);
    }
    const uint64_t offset = w->written;
    uint32_t rc = Write(w, header, headerSize);
    if (rc == QM_ERR_OK) rc = Write(w, payload, size);
    if (rc != QM_ERR_OK) return rc;
    w->written += headerSize + size;
    w->lastTime = std::max(w->lastTime, time);
    if (key) w->index.Add(time, uint32_t(offset));
    ML_NoteWritten(w->url, node->timestamp);
    return QM_ERR_OK;
}

uint32_t FinishFile(ML_QVR* w)
{
    const std::vector<uint8_t> chunk = w->index.Chunk();
    uint32_t rc = Write(w, chunk.data(), uint32_t(chunk.size()));
    for (const QvrPatch& patch : QvrFinishPatches(w->duraOffset, w->dataOffset, w->lastTime, w->written))
        if (rc == QM_ERR_OK) rc = PatchU32(w, patch);
    return rc;
}

// Finishing: INDX, DURA (1 for a recording of one instant) and the DATA
// size; nothing after a write failure, which the file's salvage handles.
uint32_t WriteTail(void* writer)
{
    auto* w = static_cast<ML_QVR*>(writer);
    uint32_t rc = w->started ? w->failed : uint32_t{QM_ERR_INVALID_DATA};
    if (rc == QM_ERR_OK) rc = FinishFile(w);
    w->index = QvrIndex{};
    return rc;
}

}  // namespace

uint32_t ML_QVR_Create(ML_QVR** out, QVRMME_CTX* engine, UT_MSGQ* queue)
{
    return ML_NewWriter(out, engine, queue);
}

uint32_t ML_QVR_Open(ML_QVR* w, QVRMME_URL_INFO* url)
{
    return ML_OpenWriter(w, url);
}

uint32_t ML_QVR_SetStream(ML_QVR* w, uint16_t streamId, uint32_t codec, uint16_t width, uint16_t height,
                          uint32_t sampleRate, uint16_t channels, uint16_t, uint8_t, uint8_t, uint8_t, uint32_t)
{
    if (!w || codec < 1 || codec > QM_CODEC_G726_40) return QM_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(w->lock);
    if (codec == QM_CODEC_MPEG4 || codec == QM_CODEC_H263) return QM_ERR_NOT_SUPPORTED;
    if (codec == QM_CODEC_H264) {
        w->videoId = streamId;
        w->width = width;
        w->height = height;
        return QM_ERR_OK;
    }
    if (!IsG726(codec)) return QM_ERR_INVALID_ARG;
    w->audioId = streamId;
    w->audioCodec = codec;
    w->sampleRate = sampleRate;
    w->channels = channels;
    return QM_ERR_OK;
}

uint32_t ML_QVR_PushSample(ML_QVR* w, uint16_t streamId, const UT_BUFFER_NODE* node)
{
    if (!w || !node) return QM_ERR_INVALID_ARG;
    const bool video = streamId != 0 && streamId == w->videoId;
    if (!video && (streamId == 0 || streamId != w->audioId)) return QM_ERR_INVALID_ARG;
    // The record holds the coded bytes; a video record starts with its first
    // NAL unit, later units keep their start codes.
    const uint64_t tail = uint64_t(node->extCount) * 4;
    if (tail + node->headerOffset > node->size) return QM_ERR_INVALID_ARG;
    const uint8_t* payload = node->pData + node->headerOffset;
    uint32_t size = uint32_t(node->size - tail - node->headerOffset);
    if (video && node->headerOffset == 0 && size >= 4 && std::memcmp(payload, kStartCode, 4) == 0) {
        payload += 4;
        size -= 4;
    }
    const bool key = video && UT_GetH264RecordType(payload, size) == UT_H264_FRAME_IDR;
    std::lock_guard<std::mutex> lock(w->lock);
    if (w->closing) return QM_ERR_OK;
    if (!w->file.cache) return QM_ERR_INVALID_STATE;  // not open
    if (w->failed) return w->failed;
    if (w->started) {
        const ML_TIME_VERDICT verdict =
            ML_JudgeTime(node->timestamp, w->startTime, w->url->recordMaxSec, video, w->videoId != 0);
        if (verdict == ML_TIME_DROP) return QM_ERR_OK;
        if (verdict == ML_TIME_LIMIT) return QM_ERR_TIMEOUT;
    } else if (w->videoId != 0 && !key) {
        return QM_ERR_OK;  // nothing before the first key frame
    }
    const uint32_t recordSize = kQvrRecordHeaderSize + ExtensionSize(node) + size;
    QvrHeader header;
    if (!w->started) header = BuildQvrHeader(HeaderFields(w));
    const uint64_t projected = CalculateQVRFileSize(w, recordSize, key) + header.bytes.size();
    if ((w->url->recordMaxBytes && projected >= w->url->recordMaxBytes) || projected > 0xFFFFFFFFu)
        return QM_ERR_NO_MEMORY;
    if (!w->started) {
        const uint32_t rc = WriteQVRHeader(w, header);
        if (rc != QM_ERR_OK) return rc;
        w->started = true;
        w->startTime = node->timestamp;
        w->startDecodeTime = DecodeTime(node);
        IL_Store(w->url->recordFirstTime, node->timestamp);
    }
    return WriteRecord(w, video, node, payload, size, key);
}

uint32_t ML_QVR_Close(ML_QVR* w)
{
    if (!w) return QM_ERR_INVALID_ARG;
    {
        std::lock_guard<std::mutex> lock(w->lock);
        if (w->closing) return w->file.result;
        w->closing = true;
    }
    return ML_FileClose(&w->file, WriteTail, w, [](void*, const char* path, uint32_t* lastKeptMs) {
        return QVR_RepairFileWithinSize(path, lastKeptMs);
    });
}

uint32_t ML_QVR_Delete(ML_QVR* w)
{
    return ML_DeleteWriter(w);
}
