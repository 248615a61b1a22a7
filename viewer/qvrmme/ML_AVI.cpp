#include "ML_AVI.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>

#include "CL.h"
#include "IL.h"
#include "ML.h"
#include "ML_MP4_Tables.h"
#include "PL_Thread.h"
#include "QVRMME_Types.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"
#include "UT_LOG.h"
#include "bytes_be.h"

namespace {

constexpr uint32_t kAvihValues = 32;        // file offset of the avih values
constexpr uint32_t kVideoStrhValues = 108;  // file offset of the video strh values
constexpr uint32_t kVideoStrl = 124;
constexpr uint32_t kAudioStrlG726 = 102;
constexpr uint32_t kAudioStrlAAC = 104;
constexpr uint32_t kIndexEntry = 16;
constexpr size_t kMinIndexEntries = 1024;  // the index's first growth
constexpr uint32_t kKeyFrameFlag = 16;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint32_t kCutCacheBlock = 65536;  // finishing a cut file writes little

const char kRecordSoftware[20] = "Dorquanex Co., Ltd.";
const char kExportSoftware[20] = "DorQuanex Converter";

// Little-endian builder of header bytes.
struct Bytes {
    std::vector<uint8_t> b;
    void Tag(const char* t) { b.insert(b.end(), t, t + 4); }
    void U16(uint16_t v) { uint8_t t[2]; SetUINT16LE(t, v); b.insert(b.end(), t, t + 2); }
    void U32(uint32_t v) { uint8_t t[4]; SetUINT32LE(t, v); b.insert(b.end(), t, t + 4); }
    void Zeros(size_t n) { b.insert(b.end(), n, 0); }
    size_t Size() const { return b.size(); }
};

bool IsAAC(const AVI_LAYOUT& l)
{
    return l.audioCodec == QM_CODEC_AAC;
}

// G.726 code size in bits from the engine's codec id (16 to 40 kbit/s).
uint16_t G726Bits(uint32_t codec)
{
    return codec >= QM_CODEC_G726_16 && codec <= QM_CODEC_G726_40 ? uint16_t(codec - QM_CODEC_G726_16 + 2) : 4;
}

void PutVideoStrl(Bytes& h, const AVI_LAYOUT& l)
{
    h.Tag("LIST"); h.U32(kVideoStrl - 8); h.Tag("strl");
    h.Tag("strh"); h.U32(56);
    h.Tag("vids"); h.Tag("H264"); h.U32(0); h.U16(0); h.U16(0); h.U32(0);
    h.U32(1);                                           // scale
    h.U32(l.form == AVI_FORM_RECORD ? 30 : 0);          // rate
    h.U32(0); h.U32(0); h.U32(0);                       // start, length, suggested buffer
    h.U32(0xFFFFFFFFu); h.U32(0);                       // quality, sample size
    h.U16(0); h.U16(0); h.U16(l.width); h.U16(l.height);
    h.Tag("strf"); h.U32(40);
    h.U32(40); h.U32(l.width); h.U32(l.height); h.U16(1); h.U16(24); h.Tag("H264");
    h.U32(uint32_t(l.width) * l.height * 3); h.Zeros(16);
}

void PutAudioStrl(Bytes& h, const AVI_LAYOUT& l)
{
    const bool aac = IsAAC(l);
    h.Tag("LIST"); h.U32((aac ? kAudioStrlAAC : kAudioStrlG726) - 8); h.Tag("strl");
    h.Tag("strh"); h.U32(56);
    h.Tag("auds"); h.U32(1); h.U32(0); h.U16(0); h.U16(0); h.U32(0);
    h.U32(aac ? 1024 : 1);                                          // scale
    h.U32(aac ? l.sampleRate : 1000u * G726Bits(l.audioCodec));     // rate
    h.U32(0); h.U32(0); h.U32(0);
    h.U32(0xFFFFFFFFu); h.U32(aac ? 0 : 256);
    h.Zeros(8);
    h.Tag("strf");
    if (aac) {
        h.U32(20);
        h.U16(0xFF); h.U16(l.channels); h.U32(l.sampleRate);
        h.U32((l.audioBitrate ? l.audioBitrate : 24000) / 8);
        h.U16(uint16_t(l.channels * 1024)); h.U16(l.bitsPerSample); h.U16(2);
        const uint16_t asc = uint16_t((2u << 11) | (uint32_t(ML_AacFrequencyIndex(l.sampleRate)) << 7) |
                                      ((l.channels & 0xFu) << 3));
        h.b.push_back(uint8_t(asc >> 8));
        h.b.push_back(uint8_t(asc & 0xFF));
    } else {
        const uint16_t bits = G726Bits(l.audioCodec);
        h.U32(18);
        h.U16(0x45); h.U16(1); h.U32(8000); h.U32(1000u * bits); h.U16(256); h.U16(bits); h.U16(0);
    }
}

std::vector<uint8_t> HeaderBytes(const AVI_LAYOUT& l, uint32_t* audioStrhValues, uint32_t* sttmValue)
{
    const uint32_t audioStrl = !l.hasAudio ? 0 : IsAAC(l) ? kAudioStrlAAC : kAudioStrlG726;
    Bytes h;
    h.Tag("RIFF"); h.U32(0); h.Tag("AVI ");
    h.Tag("LIST"); h.U32(68 + (l.hasVideo ? kVideoStrl : 0) + audioStrl); h.Tag("hdrl");
    h.Tag("avih"); h.U32(56);
    h.U32(0); h.U32(0); h.U32(0); h.U32(0x110); h.U32(0); h.U32(0);
    h.U32(uint32_t(l.hasVideo) + uint32_t(l.hasAudio)); h.U32(0);
    h.U32(l.hasVideo ? l.width : 0); h.U32(l.hasVideo ? l.height : 0); h.Zeros(16);
    if (l.hasVideo) PutVideoStrl(h, l);
    *audioStrhValues = uint32_t(h.Size()) + 20;
    if (l.hasAudio) PutAudioStrl(h, l);
    h.Tag("LIST"); h.U32(48); h.Tag("INFO");
    h.Tag("STTM"); h.U32(8);
    *sttmValue = uint32_t(h.Size());
    h.Zeros(8);  // patched at the end
    h.Tag("ISFT"); h.U32(20);
    const char* software = l.form == AVI_FORM_EXPORT ? kExportSoftware : kRecordSoftware;
    h.b.insert(h.b.end(), software, software + 20);
    h.Tag("LIST"); h.U32(4); h.Tag("movi");
    return std::move(h.b);
}

uint32_t WriteAt(AVI_WRITER* w, uint64_t offset, const void* bytes, uint32_t size)
{
    if (w->failed) return w->failed;
    // A seek writes the cache's current block back: appends do not seek.
    uint32_t rc = UT_FileCache_GetOffset(w->file) == offset ? uint32_t{QM_ERR_OK}
                                                             : UT_FileCache_Seek(w->file, int64_t(offset), 0);
    if (rc == QM_ERR_OK) rc = UT_FileCache_Write(w->file, bytes, size);
    if (rc != QM_ERR_OK) w->failed = rc;
    return rc;
}

uint32_t PatchU32(AVI_WRITER* w, uint64_t offset, uint32_t value)
{
    uint8_t b[4];
    SetUINT32LE(b, value);
    return WriteAt(w, offset, b, 4);
}

void Count(AVI_STREAM_TOTALS* totals, uint32_t size, uint64_t time)
{
    if (totals->chunks++ == 0) totals->firstTime = time;
    // The latest: pictures with B-frames come in decode order.
    totals->lastTime = std::max(totals->lastTime, time);
    totals->largest = std::max(totals->largest, size);
    totals->bytes += size;
}

// Room for the given number of index entries and their times.
bool ReserveEntries(AVI_WRITER* w, size_t entries)
{
    try {
        w->index.reserve(entries * kIndexEntry);
        w->times.reserve(entries);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Room for one more index entry, made before its chunk is written so that
// no allocation can fail once the chunk is in the file. The room doubles
// when it runs out: the appends of a long file cost linear time.
bool ReserveEntry(AVI_WRITER* w)
{
    const size_t entries = w->times.size() + 1;
    if (entries <= w->times.capacity() && entries * kIndexEntry <= w->index.capacity()) return true;
    return ReserveEntries(w, std::max<size_t>(2 * entries, kMinIndexEntries));
}

// Appends the chunk held in w->chunk (header included) with its pad byte.
uint32_t AppendChunk(AVI_WRITER* w, const char* tag, uint32_t flags, AVI_STREAM_TOTALS* totals, uint64_t time)
{
    const uint32_t size = uint32_t(w->chunk.size() - 8);
    std::memcpy(w->chunk.data(), tag, 4);
    SetUINT32LE(w->chunk.data() + 4, size);
    if (size & 1) w->chunk.push_back(0);
    // The file ends with idx1: the chunk must leave room for it.
    if (w->position + w->chunk.size() + 8 + w->index.size() + kIndexEntry > w->fileLimit) return QM_ERR_NO_MEMORY;
    if (!ReserveEntry(w)) return w->failed = QM_ERR_NO_MEMORY;
    const uint32_t rc = WriteAt(w, w->position, w->chunk.data(), uint32_t(w->chunk.size()));
    if (rc != QM_ERR_OK) return rc;
    uint8_t entry[kIndexEntry];
    std::memcpy(entry, tag, 4);
    SetUINT32LE(entry + 4, flags);
    SetUINT32LE(entry + 8, uint32_t(w->position - w->moviFourcc));
    SetUINT32LE(entry + 12, size);
    w->index.insert(w->index.end(), entry, entry + kIndexEntry);
    w->times.push_back(time);
    w->position += w->chunk.size();
    Count(totals, size, time);
    return QM_ERR_OK;
}

bool StartChunk(AVI_WRITER* w, size_t payload)
{
    try {
        w->chunk.assign(8, 0);
        w->chunk.reserve(8 + payload + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Time span of a stream as its strh scale; at least 1, since a scale of 0
// makes the stream unreadable to other players.
uint32_t Span(const AVI_STREAM_TOTALS& s)
{
    const uint64_t span = s.lastTime - s.firstTime;
    return span == 0 ? 1 : span > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(span);
}

uint32_t PatchStream(AVI_WRITER* w, uint32_t strhValues, const AVI_STREAM_TOTALS& s, uint32_t bufferFactor)
{
    // A stream that never got a chunk (a recording ended before its first
    // sound sample) keeps the scale and rate of its header: a rate of 0
    // would make the file unreadable to other players.
    if (s.chunks == 0) return QM_ERR_OK;
    PatchU32(w, strhValues + 20, Span(s));
    PatchU32(w, strhValues + 24, s.chunks * 1000u);
    PatchU32(w, strhValues + 32, s.chunks);
    return PatchU32(w, strhValues + 36, s.largest * bufferFactor);
}

// A sound stream that got no chunk (a recording that ended, or was cut,
// before its first sound sample) is left out: readers need a length for
// every stream the file declares. Its strl list becomes a JUNK chunk,
// which readers pass over, and the file declares the video stream alone.
void LeaveOutSound(AVI_WRITER* w)
{
    WriteAt(w, w->audioStrhValues - 20, "JUNK", 4);
    PatchU32(w, kAvihValues + 24, uint32_t(w->layout.hasVideo));
}

uint32_t PatchHeader(AVI_WRITER* w, uint64_t moviEnd)
{
    const AVI_LAYOUT& l = w->layout;
    const bool record = l.form == AVI_FORM_RECORD;
    PatchU32(w, 4, uint32_t(w->position - 8));
    const uint64_t usPerFrame = w->video.chunks ? uint64_t(Span(w->video)) * 1000 / w->video.chunks : 0;
    PatchU32(w, kAvihValues, uint32_t(std::min<uint64_t>(usPerFrame, 0xFFFFFFFFu)));
    PatchU32(w, kAvihValues + 4, 1000000);
    PatchU32(w, kAvihValues + 16, w->video.chunks);
    if (record) PatchU32(w, kAvihValues + 28, w->video.largest * 4);
    if (l.hasVideo) PatchStream(w, kVideoStrhValues, w->video, record ? 4 : 2);
    if (l.hasAudio && w->audio.chunks == 0) {
        LeaveOutSound(w);
    } else if (l.hasAudio) {
        PatchStream(w, w->audioStrhValues, w->audio, record ? 20 : 4);
        const uint64_t span = w->audio.lastTime - w->audio.firstTime;
        // The audio strf values follow the strh values (56) and the strf header (8).
        if (IsAAC(l) && span) PatchU32(w, w->audioStrhValues + 56 + 8 + 8, uint32_t(w->audio.bytes * 1000 / span));
    }
    const AVI_STREAM_TOTALS& first = w->video.chunks ? w->video : w->audio;
    uint8_t sttm[8];
    SetUINT64(sttm, l.timeBase + first.firstTime);
    WriteAt(w, w->sttmValue, sttm, 8);
    return PatchU32(w, w->moviFourcc - 4, uint32_t(moviEnd - w->moviFourcc));
}

}  // namespace

uint32_t AVI_WriterBegin(AVI_WRITER* w, UT_FileCache* file, const AVI_LAYOUT& layout, uint32_t indexEntries)
{
    if (!w || !file) return QM_ERR_INVALID_ARG;
    w->file = file;
    w->layout = layout;
    if (!ReserveEntries(w, indexEntries)) return QM_ERR_NO_MEMORY;
    const std::vector<uint8_t> header = HeaderBytes(layout, &w->audioStrhValues, &w->sttmValue);
    const uint32_t rc = WriteAt(w, 0, header.data(), uint32_t(header.size()));
    if (rc != QM_ERR_OK) return rc;
    w->headerWritten = true;
    w->position = header.size();
    w->moviFourcc = uint32_t(header.size() - 4);
    return QM_ERR_OK;
}

uint32_t AVI_WriterPushVideo(AVI_WRITER* w, const uint8_t* frame, uint32_t size, uint64_t time, bool keyFrame)
{
    if (!w || !w->headerWritten || (!frame && size)) return QM_ERR_INVALID_ARG;
    if (w->failed) return w->failed;
    size_t payload = 4 + size;
    for (const auto& set : w->layout.parameterSets) payload += 4 + set.size();
    if (payload > 0x7FFFFFF0u) return QM_ERR_INVALID_ARG;
    if (!StartChunk(w, payload)) return w->failed = QM_ERR_NO_MEMORY;
    for (const auto& set : w->layout.parameterSets) {
        w->chunk.insert(w->chunk.end(), kStartCode, kStartCode + 4);
        w->chunk.insert(w->chunk.end(), set.begin(), set.end());
    }
    w->chunk.insert(w->chunk.end(), kStartCode, kStartCode + 4);
    w->chunk.insert(w->chunk.end(), frame, frame + size);
    return AppendChunk(w, "00dc", keyFrame ? kKeyFrameFlag : 0, &w->video, time);
}

uint32_t AVI_WriterPushAudio(AVI_WRITER* w, const uint8_t* data, uint32_t size, uint64_t time)
{
    if (!w || !w->headerWritten || (!data && size) || size > 0x7FFFFFF0u) return QM_ERR_INVALID_ARG;
    if (w->failed) return w->failed;
    if (!StartChunk(w, size)) return w->failed = QM_ERR_NO_MEMORY;
    w->chunk.insert(w->chunk.end(), data, data + size);
    return AppendChunk(w, "01wb", kKeyFrameFlag, &w->audio, time);
}

uint32_t AVI_WriterFinish(AVI_WRITER* w)
{
    if (!w || !w->headerWritten) return QM_ERR_INVALID_DATA;
    if (w->failed) return w->failed;
    const uint64_t idx1At = w->position;
    const uint64_t moviSize = w->position - w->moviFourcc;
    UT_LOG_Printf(w->log, "[movi] offset:%u(%X), size:%u(%X)", w->moviFourcc, w->moviFourcc, uint32_t(moviSize),
                  uint32_t(moviSize));
    UT_LOG_Printf(w->log, "[idx1] offset:%u(%X), size:%u(%X)", uint32_t(idx1At), uint32_t(idx1At),
                  uint32_t(w->index.size()), uint32_t(w->index.size()));
    uint8_t head[8];
    std::memcpy(head, "idx1", 4);
    SetUINT32LE(head + 4, uint32_t(w->index.size()));
    if (idx1At + 8 + w->index.size() > w->fileLimit) return w->failed = QM_ERR_INVALID_ARG;
    WriteAt(w, idx1At, head, 8);
    if (!w->index.empty()) WriteAt(w, idx1At + 8, w->index.data(), uint32_t(w->index.size()));
    if (w->failed) return w->failed;
    // The index stays: should the patches or the close fail, a cut file is
    // finished over the chunks it holds (AVI_WriterFinishCut).
    w->position = idx1At + 8 + w->index.size();
    return PatchHeader(w, idx1At);
}

namespace {

// Number of the first chunks that lie whole in a file of fileBytes with
// their idx1 behind them; the end of the last of them in end.
size_t WholeChunks(const AVI_WRITER* w, uint64_t fileBytes, uint64_t* end)
{
    const size_t count = w->index.size() / kIndexEntry;
    *end = w->moviFourcc + 4;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = &w->index[i * kIndexEntry];
        const uint32_t size = GetUINT32LE(entry + 12);
        const uint64_t chunkEnd = w->moviFourcc + uint64_t(GetUINT32LE(entry + 8)) + 8 + size + (size & 1);
        if (chunkEnd + 8 + (i + 1) * kIndexEntry > fileBytes) return i;
        *end = chunkEnd;
    }
    return count;
}

// Keeps the first chunks of the index and counts them again.
void KeepChunks(AVI_WRITER* w, size_t count, uint64_t end)
{
    w->index.resize(count * kIndexEntry);
    w->times.resize(count);
    w->video = {};
    w->audio = {};
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = &w->index[i * kIndexEntry];
        Count(entry[3] == 'c' ? &w->video : &w->audio, GetUINT32LE(entry + 12), w->times[i]);
    }
    w->position = end;
}

}  // namespace

uint32_t AVI_WriterFinishCut(AVI_WRITER* w, UT_FileCache* file, const char* path)
{
    if (!w || !file || !path || !w->headerWritten) return QM_ERR_INVALID_ARG;
    std::error_code error;
    const uint64_t fileBytes = std::filesystem::file_size(path, error);
    if (error || fileBytes < uint64_t(w->moviFourcc) + 4 + 8) return QM_ERR_INVALID_DATA;  // not even the header
    uint64_t end = 0;
    const size_t whole = WholeChunks(w, fileBytes, &end);
    KeepChunks(w, whole, end);
    // Shorter first: the idx1 then takes no room the file did not have.
    std::filesystem::resize_file(path, end + 8 + w->index.size(), error);
    if (error) return QM_ERR_INVALID_ARG;
    uint32_t rc = UT_FileCache_Open(file, path, 2);
    if (rc == QM_ERR_OK) rc = UT_FileCache_AddPartition(file, 0, UT_FILECACHE_WHOLE_FILE, kCutCacheBlock, 2);
    if (rc == QM_ERR_OK) {
        w->file = file;
        w->failed = QM_ERR_OK;
        rc = AVI_WriterFinish(w);
    }
    if (UT_FileCache_Close(file) != 1 && rc == QM_ERR_OK) rc = QM_ERR_INVALID_ARG;
    return rc;
}

uint64_t CalculateAVIFileSize(const AVI_WRITER* w, uint32_t bytes)
{
    return (w ? w->position : 0) + bytes;
}

// ---- The record layer's AVI writer ------------------------------------------

struct ML_AVI {
    ML_WRITER_FILE file;
    QVRMME_URL_INFO* url = nullptr;  // the file's
    std::mutex lock;  // the header decision, the writes and the totals
    bool closing = false;
    AVI_LAYOUT layout;
    AVI_WRITER writer;
    uint32_t videoCodec = 0;
    uint16_t videoId = 0;
    uint16_t audioId = 0;
};

namespace {

constexpr uint32_t kHeaderRoom = 512;  // the header with both streams is smaller

// Judged on the whole sample: its slices may follow SEI or parameter sets.
bool IsKeyFrame(uint32_t codec, const uint8_t* bytes, uint32_t size)
{
    if (size == 0) return false;
    if (codec == QM_CODEC_H264) return UT_GetH264SampleType(bytes, size, 0) == UT_H264_FRAME_IDR;
    return UT_GetMPEG4FrameType(bytes, int32_t(size)) == UT_MPEG4_FRAME_I;
}

// Writes the header at the first video key frame; its time is the base.
uint32_t BeginAtKeyFrame(ML_AVI* w, uint64_t time)
{
    w->layout.timeBase = time;
    w->writer.log = w->file.engine ? w->file.engine->log : nullptr;
    const uint64_t seconds = w->url->recordMaxSec;
    const uint64_t entries = (w->layout.hasVideo ? 40 * seconds : 0) + (w->layout.hasAudio ? 50 * seconds : 0);
    const uint32_t rc = AVI_WriterBegin(&w->writer, w->file.cache, w->layout, uint32_t(std::min<uint64_t>(entries, 1u << 24)));
    if (rc == QM_ERR_OK) IL_Store(w->url->recordFirstTime, time);
    return rc;
}

uint32_t PushLocked(ML_AVI* w, bool video, const uint8_t* bytes, uint32_t size, uint64_t time, bool key)
{
    if (!w->writer.headerWritten) {
        if (!video || !key) return QM_ERR_OK;  // not before the first key frame
        const uint32_t rc = BeginAtKeyFrame(w, time);
        if (rc != QM_ERR_OK) return rc;
    }
    const uint64_t relative = time - w->layout.timeBase;
    const uint32_t rc = video ? AVI_WriterPushVideo(&w->writer, bytes, size, relative, key)
                              : AVI_WriterPushAudio(&w->writer, bytes, size, relative);
    if (rc != QM_ERR_OK) return ML_WriteFailure(w->file.cache, rc);
    ML_NoteWritten(w->url, time);
    return rc;
}

// Finishing: idx1 and the patched header values.
uint32_t WriteTail(void* writer)
{
    auto* w = static_cast<ML_AVI*>(writer);
    w->layout.parameterSets.clear();
    return w->writer.headerWritten ? AVI_WriterFinish(&w->writer) : uint32_t{QM_ERR_INVALID_DATA};
}

// After a failed write, in the finishing or before: the file is finished
// over the chunks that reached it whole; the recording spans them.
uint32_t FinishCut(void* writer, const char* path, uint32_t* lastKeptMs)
{
    auto* w = static_cast<ML_AVI*>(writer);
    const uint32_t rc = AVI_WriterFinishCut(&w->writer, w->file.cache, path);
    if (rc == QM_ERR_OK) *lastKeptMs = uint32_t(std::max(w->writer.video.lastTime, w->writer.audio.lastTime));
    return rc;
}

}  // namespace

uint32_t ML_AVI_Create(ML_AVI** out, QVRMME_CTX* engine, UT_MSGQ* queue)
{
    return ML_NewWriter(out, engine, queue);
}

uint32_t ML_AVI_Open(ML_AVI* w, QVRMME_URL_INFO* url)
{
    return ML_OpenWriter(w, url);
}

uint32_t ML_AVI_SetStream(ML_AVI* w, uint16_t streamId, uint32_t codec, uint16_t width, uint16_t height,
                          uint32_t sampleRate, uint16_t channels, uint16_t bitsPerSample, uint8_t, uint8_t, uint8_t,
                          uint32_t)
{
    if (!w || codec < 1 || codec > QM_CODEC_G726_40) return QM_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(w->lock);
    // The layout declares "H264" and frames every picture with start codes:
    // MPEG-4 Part 2 would be mislabelled.
    if (codec == QM_CODEC_MPEG4 || codec == QM_CODEC_H263) return QM_ERR_NOT_SUPPORTED;
    if (codec == QM_CODEC_H264) {
        std::vector<std::vector<uint8_t>> sets = ML_ConfigRecords(w->url, QM_STREAM_VIDEO);
        if (sets.size() < 2) return QM_ERR_INVALID_DATA;
        w->layout.hasVideo = true;
        w->layout.width = width;
        w->layout.height = height;
        w->layout.parameterSets = std::move(sets);
        w->videoCodec = codec;
        w->videoId = streamId;
        return QM_ERR_OK;
    }
    const bool g726 = codec >= QM_CODEC_G726_16 && codec <= QM_CODEC_G726_40;
    if (codec != QM_CODEC_AAC && !g726) return QM_ERR_INVALID_ARG;
    w->layout.hasAudio = true;
    w->layout.audioCodec = codec;
    w->layout.sampleRate = sampleRate;
    w->layout.channels = channels;
    w->layout.bitsPerSample = bitsPerSample;
    for (uint32_t i = 0; w->url && i < w->url->streamCount && i < QM_MAX_STREAMS; ++i)
        if (w->url->pStream[i] && w->url->pStream[i]->type == QM_STREAM_AUDIO) {
            w->layout.audioBitrate = w->url->pStream[i]->bitrate;
            break;
        }
    w->audioId = streamId;
    return QM_ERR_OK;
}

uint32_t ML_AVI_PushSample(ML_AVI* w, uint16_t streamId, const UT_BUFFER_NODE* node)
{
    if (!w || !node) return QM_ERR_INVALID_ARG;
    const bool video = streamId != 0 && streamId == w->videoId;
    if (!video && (streamId == 0 || streamId != w->audioId)) return QM_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(w->lock);
    if (w->closing) return QM_ERR_OK;
    if (!w->file.cache) return QM_ERR_INVALID_STATE;  // not open
    if (w->writer.headerWritten) {
        const ML_TIME_VERDICT verdict =
            ML_JudgeTime(node->timestamp, w->layout.timeBase, w->url->recordMaxSec, video, w->videoId != 0);
        if (verdict == ML_TIME_DROP) return QM_ERR_OK;
        if (verdict == ML_TIME_LIMIT) return QM_ERR_TIMEOUT;
    }
    // The coded bytes: behind the node's header and without its side-data words.
    const uint64_t tail = uint64_t(node->extCount) * 4 + node->headerOffset;
    if (tail > node->size) return QM_ERR_INVALID_ARG;
    const uint8_t* bytes = node->pData + node->headerOffset;
    uint32_t size = uint32_t(node->size - tail);
    const bool key = video && IsKeyFrame(w->videoCodec, bytes, size);
    if (video && size >= 4 && std::memcmp(bytes, kStartCode, 4) == 0) {
        bytes += 4;
        size -= 4;
    }
    // The file with this chunk (parameter sets, pad byte) and the index.
    uint64_t chunk = 8 + 4 + uint64_t(size) + 1 + 16;
    if (video)
        for (const auto& set : w->layout.parameterSets) chunk += 4 + set.size();
    const uint64_t header = w->writer.headerWritten ? 0 : kHeaderRoom;
    const uint64_t projected = CalculateAVIFileSize(&w->writer, 0) + header + chunk + 8 + w->writer.index.size();
    if (w->url->recordMaxBytes && projected >= w->url->recordMaxBytes) return QM_ERR_NO_MEMORY;
    return PushLocked(w, video, bytes, size, node->timestamp, key);
}

uint32_t ML_AVI_Close(ML_AVI* w)
{
    if (!w) return QM_ERR_INVALID_ARG;
    {
        std::lock_guard<std::mutex> lock(w->lock);
        if (w->closing) return w->file.result;
        w->closing = true;
    }
    return ML_FileClose(&w->file, WriteTail, w, FinishCut);
}

uint32_t ML_AVI_Delete(ML_AVI* w)
{
    return ML_DeleteWriter(w);
}
