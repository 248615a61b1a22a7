/*
 * Records compressed samples into an MP4 file whose moov box comes last. The SetStream calls
 * describe the tracks and make their tables. PushSample drops everything until the first video key
 * frame, then writes the file header and appends each sample behind a small entry header while the
 * tables in memory note its place and time. Close appends the moov built from those tables and
 * fills in the mdat size. The first write failure is kept in the writer and stops later appends.
 */
#include "ML_MP4.h"

#include <ctime>
#include <mutex>
#include <vector>

#include "CL.h"
#include "IL.h"
#include "ML.h"
#include "ML_MP4_Tables.h"
#include "PL_Thread.h"
#include "QVRMME_Types.h"
#include "SL_RecoverMP4.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"
#include "bytes_be.h"

namespace {

constexpr uint32_t kTableSeconds = 600;  // tables are made for this long without a time limit; they grow
constexpr uint32_t kVideoPerSecond = 40;
constexpr uint32_t kAudioPerSecond = 50;
constexpr uint32_t kNominalVideoDelta = 33;  // ms, one picture at 30 per second
// The moov box without the tables, and the table bytes per sample.
constexpr uint64_t kMoovVideoBytes = 2132;
constexpr uint64_t kMoovAudioBytes = 2116;
constexpr uint64_t kTableBytesPerSample = 32;
// The ctts box of a track whose pictures came out of order: its header
// and at most one entry per sample.
constexpr uint64_t kCttsBytes = 16;
constexpr uint64_t kCttsBytesPerSample = 8;

// The shared MP4 writer answers in the engine's codes.
static_assert(ML_MP4_INVALID_ARG == QM_ERR_INVALID_ARG && ML_MP4_NO_TABLE == QM_ERR_INVALID_STATE &&
              ML_MP4_INVALID_DATA == QM_ERR_INVALID_DATA && ML_MP4_NO_MEMORY == QM_ERR_NO_MEMORY);

}  // namespace

struct ML_MP4 {
    ML_WRITER_FILE file;
    QVRMME_URL_INFO* url = nullptr;  // the file's
    std::mutex lock;  // everything below
    bool bStop = false;
    uint32_t failed = 0;  // first write failure; nothing is written after it
    // Bytes appended so far, which is also the offset of the next append.
    uint64_t unOffset = 0;
    uint64_t unMDATStartOffset = 0;
    bool bFirstIFrame = false;  // the header is written
    uint32_t VideoCodecType = 0;
    uint8_t uiNalLengthSize = 0;  // of the H.264 samples pushed; 0: behind start codes
    uint16_t uwVideoStreamID = 0;
    uint16_t uwAudioStreamID = 0;
    ML_MP4_MOOV moov;  // both tracks' tables and descriptions; its time base is the file's
    uint64_t ulRecordStartTime = 0;
    std::vector<uint8_t> sample;  // H.264 units rewritten behind 4-byte lengths
};

namespace {

// Appends only: unOffset moves on by size after a successful write, so callers read it as the
// place of the next bytes. A failure sticks, and later calls return it without touching the file.
uint32_t Write(ML_MP4* w, const void* bytes, uint32_t size)
{
    if (w->failed) return w->failed;
    const uint32_t rc = UT_FileCache_Write(w->file.cache, bytes, size);
    if (rc != QM_ERR_OK) return w->failed = ML_WriteFailure(w->file.cache, rc);
    w->unOffset += size;
    return rc;
}

uint32_t TableSeconds(const ML_MP4* w)
{
    // A time limit of 60 s asks for 60 s of table room, no limit for 600 s, and a limit above ten
    // hours for 36000 s.
    return w->url->recordMaxSec ? std::min(w->url->recordMaxSec, 36000u) : kTableSeconds;
}

// ftyp; free {cprt, sttm, qvrh {qvvi, qvso}}; the mdat header.
ML_MP4_HEADER HeaderOf(const ML_MP4* w, uint64_t firstTime)
{
    // Runs twice for the first key frame, once to measure the header for the size limit and once
    // to write it.
    ML_MP4_HEADER_FIELDS fields;
    fields.maker = ML_MP4_QVRH;
    if (w->url->pName) fields.name = w->url->pName;
    fields.startTime = firstTime;
    return BuildMp4Header(&w->moov, fields);
}

uint32_t WriteMP4Header(ML_MP4* w, uint64_t firstTime)
{
    const ML_MP4_HEADER header = HeaderOf(w, firstTime);
    const uint32_t rc = Write(w, header.bytes.data(), uint32_t(header.bytes.size()));
    if (rc == QM_ERR_OK) w->unMDATStartOffset = header.mdatOffset;
    return rc;
}

// The file with this sample (a picture when video, at time) and the moov
// that closes it.
uint64_t CalculateFileSize(const ML_MP4* w, uint32_t size, bool video, uint64_t time)
{
    // An upper estimate: both tracks are counted with one sample more, whichever gets this one.
    // With 100 pictures stored, the video part is 2132 + 32 * 101 = 5364 bytes, and a ctts box
    // adds 16 + 8 * 101 = 824.
    const ML_MP4_TRAK& pictures = w->moov.video;
    const uint64_t videoSamples = pictures.unSampleNumber + 1;
    const uint64_t audioSamples = w->moov.audio.unSampleNumber + 1;
    uint64_t bytes = w->unOffset + ML_MP4_SAMPLE_ENTRY_SIZE + size;
    if (w->uwVideoStreamID) bytes += kMoovVideoBytes + kTableBytesPerSample * videoSamples;
    // The sample count is tested first because ulRecordStartTime is not set before the first
    // picture.
    const bool goesBack = video && pictures.unSampleNumber > 0 && time - w->ulRecordStartTime < pictures.unDuration;
    if (pictures.reordered || goesBack) bytes += kCttsBytes + kCttsBytesPerSample * videoSamples;
    if (w->uwAudioStreamID) bytes += kMoovAudioBytes + kTableBytesPerSample * audioSamples;
    return bytes;
}

uint32_t WriteSample(ML_MP4* w, bool video, const uint8_t* bytes, uint32_t size, uint64_t time, bool key)
{
    const uint32_t relative = uint32_t(time - w->ulRecordStartTime);
    uint8_t header[ML_MP4_SAMPLE_ENTRY_SIZE];
    SetSampleEntry(header, {uint16_t(video ? 1 : 2), uint16_t(key ? 1 : 0), relative, size, 0});
    uint32_t rc = Write(w, header, ML_MP4_SAMPLE_ENTRY_SIZE);
    // Taken between the two writes: the tables must point at the sample's bytes, not at the entry
    // header in front of them. It fits 32 bits because PushSample refuses a file projected beyond
    // 0xFFFFFFFF.
    const uint64_t at = w->unOffset;
    if (rc == QM_ERR_OK) rc = Write(w, bytes, size);
    // The tables learn of a sample only once its bytes are written, so a failed write leaves no
    // entry that points at missing data.
    if (rc == QM_ERR_OK) rc = PushMoovData(&w->moov, video ? 1 : 2, uint32_t(at), size, relative, key);
    if (rc == QM_ERR_OK) ML_NoteWritten(w->url, time);
    return rc;
}

uint32_t FinishFile(ML_MP4* w)
{
    std::vector<uint8_t> moov;
    uint32_t rc = WriteMoovBox(&w->moov, uint64_t(std::time(nullptr)), &moov);
    // Must be read before the moov is appended, since Write moves unOffset. With the mdat at 600
    // and its end at 10600, the size patched below is 10000.
    const uint64_t mdatEnd = w->unOffset;
    if (rc == QM_ERR_OK) rc = Write(w, moov.data(), uint32_t(moov.size()));
    uint8_t size[4];
    SetUINT32(size, uint32_t(mdatEnd - w->unMDATStartOffset));
    // This overwrites four bytes in place, so it goes past Write, which would count them as
    // appended.
    if (rc == QM_ERR_OK) rc = UT_FileCache_Seek(w->file.cache, int64_t(w->unMDATStartOffset), 0);
    if (rc == QM_ERR_OK) rc = UT_FileCache_Write(w->file.cache, size, 4);
    return rc;
}

// Finishing: the moov and the mdat size; nothing after a write failure,
// which the file's salvage handles.
uint32_t WriteTail(void* writer)
{
    auto* w = static_cast<ML_MP4*>(writer);
    // Without a key frame there is no header to complete, and the file is left as it is.
    uint32_t rc = w->bFirstIFrame ? w->failed : uint32_t{QM_ERR_INVALID_DATA};
    if (rc == QM_ERR_OK) rc = FinishFile(w);
    DeleteMoovTables(&w->moov);
    return rc;
}

}  // namespace

uint32_t ML_MP4_Create(ML_MP4** out, QVRMME_CTX* engine, UT_MSGQ* queue)
{
    return ML_NewWriter(out, engine, queue);
}

uint32_t ML_MP4_Open(ML_MP4* w, QVRMME_URL_INFO* url)
{
    return ML_OpenWriter(w, url);
}

uint32_t ML_MP4_SetStream(ML_MP4* w, uint16_t streamId, uint32_t codec, uint16_t width, uint16_t height,
                          uint32_t sampleRate, uint16_t channels, uint16_t bitsPerSample, uint8_t, uint8_t level,
                          uint8_t nalLengthSize, uint32_t timescale)
{
    if (!w || !w->url || codec < 1 || codec > QM_CODEC_AAC) return QM_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(w->lock);
    if (codec == QM_CODEC_H263) return QM_ERR_NOT_SUPPORTED;
    if (codec == QM_CODEC_MPEG4 || codec == QM_CODEC_H264) {
        ML_MP4_VIDEO_DESC& v = w->moov.videoDesc;
        v.config = ML_ConfigRecords(w->url, QM_STREAM_VIDEO);
        // H.264 needs at least an SPS and a PPS to describe the track; this is checked before
        // table memory is taken.
        if (codec == QM_CODEC_H264 && v.config.size() < 2) return QM_ERR_INVALID_DATA;
        if (CreateFixedSizeTrakMemory(&w->moov.video, TableSeconds(w), kVideoPerSecond, true) != QM_ERR_OK)
            return QM_ERR_NO_MEMORY;
        w->moov.video.unNominalDelta = kNominalVideoDelta;
        v.codec = codec;
        v.width = width;
        v.height = height;
        v.level = level;
        v.timescale = timescale ? timescale : 1000;
        w->VideoCodecType = codec;
        w->uiNalLengthSize = nalLengthSize;
        // Set last: if a first setup fails above, the id stays 0 and PushSample refuses the
        // stream.
        w->uwVideoStreamID = streamId;
        return QM_ERR_OK;
    }
    // The frame duration below is derived from the sample rate, so 0 cannot be accepted.
    if (codec != QM_CODEC_AAC || sampleRate == 0) return QM_ERR_INVALID_ARG;
    if (CreateFixedSizeTrakMemory(&w->moov.audio, TableSeconds(w), kAudioPerSecond, false) != QM_ERR_OK)
        return QM_ERR_NO_MEMORY;
    w->moov.audio.unNominalDelta = ML_AacFrameDuration(sampleRate);
    ML_MP4_AUDIO_DESC& a = w->moov.audioDesc;
    a.channels = channels;
    a.bitsPerSample = bitsPerSample;
    a.sampleRate = sampleRate;
    a.timescale = timescale ? timescale : 1000;
    a.config = ML_ConfigRecords(w->url, QM_STREAM_AUDIO);
    w->uwAudioStreamID = streamId;
    return QM_ERR_OK;
}

uint32_t ML_MP4_PushSample(ML_MP4* w, uint16_t streamId, const UT_BUFFER_NODE* node)
{
    if (!w || !node) return QM_ERR_INVALID_ARG;
    // An id of 0 marks a track that was not set up, so it must not match a sample's stream id.
    const bool video = streamId != 0 && streamId == w->uwVideoStreamID;
    if (!video && (streamId == 0 || streamId != w->uwAudioStreamID)) return QM_ERR_INVALID_ARG;
    // The headerOffset of a length-prefixed picture steps over its first
    // length, which MP4 stores with it.
    const uint32_t lead = video && w->uiNalLengthSize ? 0 : node->headerOffset;
    // For a node of 1000 bytes with a headerOffset of 4 and an extCount of 2, the tail is 12 and
    // 988 bytes remain. A length-prefixed picture keeps its first 4 bytes, which leaves 992.
    const uint64_t tail = uint64_t(node->extCount) * 4 + lead;
    if (tail > node->size) return QM_ERR_INVALID_ARG;
    const uint8_t* bytes = node->pData + lead;
    const uint32_t size = uint32_t(node->size - tail);
    std::lock_guard<std::mutex> lock(w->lock);
    // Close sets bStop under the same lock, so a sample is either handled completely before the
    // finishing starts or dropped here.
    if (w->bStop) return QM_ERR_OK;
    if (!w->file.cache) return QM_ERR_INVALID_STATE;  // not open
    if (w->failed) return w->failed;
    if (w->bFirstIFrame) {
        const ML_TIME_VERDICT verdict =
            ML_JudgeTime(node->timestamp, w->ulRecordStartTime, w->url->recordMaxSec, video, w->uwVideoStreamID != 0);
        if (verdict == ML_TIME_DROP) return QM_ERR_OK;
        if (verdict == ML_TIME_LIMIT) return QM_ERR_TIMEOUT;
    }
    const uint8_t* stored = bytes;
    uint32_t storedSize = size;
    bool key = false;
    if (video && w->VideoCodecType == QM_CODEC_H264) {
        // Judged on the bytes as pushed, with their own framing, before they are rewritten for
        // storage.
        key = UT_GetH264SampleType(bytes, size, w->uiNalLengthSize) == UT_H264_FRAME_IDR;
        const ML_MP4_STORED sample = ML_MP4_StoredSample(bytes, size, w->uiNalLengthSize, &w->sample);
        stored = sample.bytes;
        storedSize = sample.size;
    } else if (video) {
        key = UT_GetMPEG4FrameType(bytes, int32_t(size)) == UT_MPEG4_FRAME_I;
    }
    // Tested before the header is written, so that an empty picture cannot start the file.
    if (storedSize == 0) return QM_ERR_OK;
    if (!w->bFirstIFrame && (!video || !key)) return QM_ERR_OK;  // nothing before the first key frame
    const uint64_t header = w->bFirstIFrame ? 0 : HeaderOf(w, node->timestamp).bytes.size();
    const uint64_t projected = CalculateFileSize(w, storedSize, video, node->timestamp) + header;
    // Refused before anything is written and without setting failed, so Close can still finish the
    // file; the projection has already counted room for the moov.
    if ((w->url->recordMaxBytes && projected >= w->url->recordMaxBytes) || projected > 0xFFFFFFFFu)
        return QM_ERR_NO_MEMORY;
    if (!w->bFirstIFrame) {
        const uint32_t rc = WriteMP4Header(w, node->timestamp);
        if (rc != QM_ERR_OK) return rc;
        w->bFirstIFrame = true;
        // Must be set before WriteSample, which subtracts it: the first picture gets time 0, and
        // one 33 ms later gets 33.
        w->ulRecordStartTime = node->timestamp;
        IL_Store(w->url->recordFirstTime, node->timestamp);
    }
    return WriteSample(w, video, stored, storedSize, node->timestamp, key);
}

uint32_t ML_MP4_Close(ML_MP4* w)
{
    if (!w) return QM_ERR_INVALID_ARG;
    {
        std::lock_guard<std::mutex> lock(w->lock);
        // A repeated Close does not finish the file again but returns the stored result.
        if (w->bStop) return w->file.result;
        w->bStop = true;
    }
    // Called with the lock released; samples pushed meanwhile return at the bStop test. WriteTail
    // frees the tables whatever its result, so the salvage callback works from the path alone.
    return ML_FileClose(&w->file, WriteTail, w, [](void*, const char* path, uint32_t* lastKeptMs) {
        return MP4_RepairFileWithinSize(path, lastKeptMs);
    });
}

uint32_t ML_MP4_Delete(ML_MP4* w)
{
    // Also covers a writer that was never closed, whose tables WriteTail did not free.
    if (w) DeleteMoovTables(&w->moov);
    return ML_DeleteWriter(w);
}
