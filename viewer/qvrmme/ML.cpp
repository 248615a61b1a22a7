#include "ML.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "CL.h"
#include "IL.h"
#include "ML_AVI.h"
#include "ML_MP4.h"
#include "ML_QVR.h"
#include "QVRMME_Types.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"

namespace {

enum : uint32_t { kIdle = 0, kRecording = 1, kFailed = 2 };

constexpr uint32_t kVideoRingNodes = 630;
constexpr uint32_t kAudioRingNodes = 1050;
constexpr uint32_t kRingSeconds = 20;
constexpr uint32_t kSmallestRequest = 96;
// Rates the rings are made for when a stream declares none (many MP4 files
// do not): without them nothing could be recorded before the request.
constexpr uint32_t kUnknownVideoRate = 4000000;
constexpr uint32_t kUnknownAudioRate = 128000;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// The three writers behind one set of calls. The MP4 writer takes H.264
// samples as they come, behind start codes or lengths; the others take
// them behind start codes.
struct WriterOps {
    bool takesLengths;
    uint32_t (*create)(void** out, QVRMME_CTX* engine);
    uint32_t (*open)(void* writer, QVRMME_URL_INFO* url);
    uint32_t (*setStream)(void* writer, uint16_t id, uint32_t codec, uint16_t width, uint16_t height, uint32_t rate,
                          uint16_t channels, uint16_t bits, uint8_t profile, uint8_t level, uint8_t nalLengthSize,
                          uint32_t timescale);
    uint32_t (*push)(void* writer, uint16_t id, const UT_BUFFER_NODE* node);
    uint32_t (*close)(void* writer);
    uint32_t (*remove)(void* writer);
};

// The writers get no queue: their results come back as return values.
template <class W, uint32_t (*Create)(W**, QVRMME_CTX*, UT_MSGQ*), uint32_t (*Open)(W*, QVRMME_URL_INFO*),
          uint32_t (*SetStream)(W*, uint16_t, uint32_t, uint16_t, uint16_t, uint32_t, uint16_t, uint16_t, uint8_t,
                                uint8_t, uint8_t, uint32_t),
          uint32_t (*Push)(W*, uint16_t, const UT_BUFFER_NODE*), uint32_t (*Close)(W*), uint32_t (*Delete)(W*)>
constexpr WriterOps MakeOps(bool takesLengths)
{
    return {
        takesLengths,
        [](void** out, QVRMME_CTX* engine) {
            W* w = nullptr;
            const uint32_t rc = Create(&w, engine, nullptr);
            *out = w;
            return rc;
        },
        [](void* w, QVRMME_URL_INFO* url) { return Open(static_cast<W*>(w), url); },
        [](void* w, uint16_t id, uint32_t codec, uint16_t width, uint16_t height, uint32_t rate, uint16_t channels,
           uint16_t bits, uint8_t profile, uint8_t level, uint8_t nal, uint32_t timescale) {
            return SetStream(static_cast<W*>(w), id, codec, width, height, rate, channels, bits, profile, level, nal,
                             timescale);
        },
        [](void* w, uint16_t id, const UT_BUFFER_NODE* node) { return Push(static_cast<W*>(w), id, node); },
        [](void* w) { return Close(static_cast<W*>(w)); },
        [](void* w) { return Delete(static_cast<W*>(w)); },
    };
}

constexpr WriterOps kMP4 = MakeOps<ML_MP4, ML_MP4_Create, ML_MP4_Open, ML_MP4_SetStream, ML_MP4_PushSample,
                                   ML_MP4_Close, ML_MP4_Delete>(true);
constexpr WriterOps kQVR = MakeOps<ML_QVR, ML_QVR_Create, ML_QVR_Open, ML_QVR_SetStream, ML_QVR_PushSample,
                                   ML_QVR_Close, ML_QVR_Delete>(false);
constexpr WriterOps kAVI = MakeOps<ML_AVI, ML_AVI_Create, ML_AVI_Open, ML_AVI_SetStream, ML_AVI_PushSample,
                                   ML_AVI_Close, ML_AVI_Delete>(false);

const WriterOps* OpsOf(uint32_t kind)
{
    switch (kind) {
    case ML_KIND_MP4: return &kMP4;
    case ML_KIND_QVR: return &kQVR;
    case ML_KIND_AVI: return &kAVI;
    default: return nullptr;
    }
}

struct Ring {
    UT_BUFFER* buffer = nullptr;
    uint32_t bitrate = 0;  // bit/s the ring was made for
};

}  // namespace

struct ML_CTX {
    IL_URL_CTX* url = nullptr;
    QVRMME_CTX* engine = nullptr;
    UT_MSGQ* parent = nullptr;
    std::mutex lock;  // everything below
    uint32_t state = kIdle;
    uint32_t kind = ML_KIND_NONE;
    uint32_t failure = 0;    // first write error or limit of the running recording
    uint32_t recording = 0;  // number of the running (or last) recording
    uint16_t width = 0;      // of the video stream the video ring was made for
    uint16_t height = 0;
    Ring video, audio;
    const WriterOps* ops = nullptr;
    void* writer = nullptr;
    bool accepted[QM_MAX_STREAMS] = {};  // streams the writer took
    bool writerHasVideo = false;         // the writer took a video stream
    bool awaitingPicture = false;        // ... and waits for its first key frame
    std::vector<uint8_t> scratch;        // a length-prefixed sample turned into start-code form
    UT_BUFFER_NODE converted{};
};

namespace {

QVRMME_URL_INFO& Info(ML_CTX* ml)
{
    return ml->url->info;
}

uint32_t RingBytes(uint32_t type, uint32_t bitrate)
{
    if (bitrate == 0) bitrate = type == QM_STREAM_VIDEO ? kUnknownVideoRate : kUnknownAudioRate;
    return bitrate / 8 * kRingSeconds;
}

// 0, or 5 when the bit rate is too low for a ring (the stream gets none).
uint32_t MakeRing(Ring* ring, uint32_t type, uint32_t bitrate, uint32_t nodes)
{
    UT_BUFFER_Delete(ring->buffer);
    ring->buffer = nullptr;
    ring->bitrate = bitrate;
    const uint32_t bytes = RingBytes(type, bitrate);
    if (bytes < kSmallestRequest + UT_POOL_HEADER_BYTES) return QM_ERR_NO_MEMORY;
    return UT_BUFFER_Create(&ring->buffer, nodes, bytes, kSmallestRequest, UT_BUFFER_OrderBefore);
}

// Makes the rings of the URL's streams whose values changed; the first ring
// that cannot be made ends the pass.
void BuildRings(ML_CTX* ml, bool all)
{
    bool haveVideo = false, haveAudio = false;
    for (uint32_t i = 0; i < Info(ml).streamCount && i < QM_MAX_STREAMS; ++i) {
        const QVRMME_STREAM_INFO* s = Info(ml).pStream[i];
        if (!s) continue;
        uint32_t rc = QM_ERR_OK;
        if (s->type == QM_STREAM_VIDEO && !haveVideo) {
            haveVideo = true;
            const bool changed = s->bitrate != ml->video.bitrate || s->width != ml->width || s->height != ml->height;
            if (!all && !changed) continue;
            ml->width = s->width;
            ml->height = s->height;
            rc = MakeRing(&ml->video, QM_STREAM_VIDEO, s->bitrate, kVideoRingNodes);
        } else if (s->type == QM_STREAM_AUDIO && !haveAudio) {
            haveAudio = true;
            if (!all && s->bitrate == ml->audio.bitrate) continue;
            rc = MakeRing(&ml->audio, QM_STREAM_AUDIO, s->bitrate, kAudioRingNodes);
        }
        if (rc != QM_ERR_OK) return;
    }
}

const QVRMME_STREAM_INFO* StreamOf(ML_CTX* ml, uint16_t id, int* slot)
{
    *slot = IL_SlotOf(ml->url, id);
    return *slot >= 0 ? Info(ml).pStream[*slot] : nullptr;
}

UT_BUFFER* RingOf(ML_CTX* ml, const QVRMME_STREAM_INFO* s)
{
    if (s->type == QM_STREAM_VIDEO) return ml->video.buffer;
    if (s->type == QM_STREAM_AUDIO) return ml->audio.buffer;
    return nullptr;
}

// Bytes of the NAL lengths of a stream's samples; 0 for samples behind
// start codes (and for every stream but H.264).
uint8_t NalLengthSizeOf(const QVRMME_STREAM_INFO* s)
{
    const uint8_t size = s->nalLengthSize;
    return s->codec == QM_CODEC_H264 && (size == 1 || size == 2 || size == 4) ? size : 0;
}

// Samples stay in the rings as the source delivers them. A writer that
// takes H.264 access units only behind 4-byte start codes (as the QVR and
// AVI sources deliver them) gets length-prefixed units (MP4 and AVI files)
// turned into that form.
const UT_BUFFER_NODE* InStartCodeForm(ML_CTX* ml, const QVRMME_STREAM_INFO* s, const UT_BUFFER_NODE* node)
{
    const uint8_t lengthSize = NalLengthSizeOf(s);
    if (lengthSize == 0) return node;
    const uint32_t side = 4 * node->extCount;
    if (side > node->size) return node;
    const uint32_t coded = node->size - side;
    std::vector<uint8_t>& out = ml->scratch;
    out.clear();
    for (uint32_t at = 0; at + lengthSize <= coded;) {
        uint32_t length = 0;
        for (uint8_t k = 0; k < lengthSize; ++k) length = (length << 8) | node->pData[at + k];
        at += lengthSize;
        if (length > coded - at) break;  // a unit that runs past the sample ends it
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), node->pData + at, node->pData + at + length);
        at += length;
    }
    out.insert(out.end(), node->pData + coded, node->pData + node->size);
    ml->converted = *node;
    ml->converted.pData = out.data();
    ml->converted.size = uint32_t(out.size());
    ml->converted.headerOffset = 0;
    return &ml->converted;
}

// Hands one sample to the writer in the form it takes.
uint32_t Hand(ML_CTX* ml, const QVRMME_STREAM_INFO* s, const UT_BUFFER_NODE* node)
{
    return ml->ops->push(ml->writer, s->streamId, ml->ops->takesLengths ? node : InStartCodeForm(ml, s, node));
}

bool IsKeyFrame(const QVRMME_STREAM_INFO* s, const UT_BUFFER_NODE* node)
{
    const uint32_t coded = node->size - std::min(node->size, 4 * node->extCount);
    if (s->codec == QM_CODEC_H264)
        return UT_GetH264SampleType(node->pData, coded, NalLengthSizeOf(s)) == UT_H264_FRAME_IDR;
    if (s->codec == QM_CODEC_MPEG4) return UT_GetMPEG4FrameType(node->pData, int32_t(coded)) == UT_MPEG4_FRAME_I;
    return false;  // H.263 and sound: no key frames
}

// Drops the oldest group of pictures: at least one node, then up to the
// next key frame, which becomes the oldest node. Sound has no groups: one
// sample goes. False when the ring was empty.
bool DropOldestGroup(UT_BUFFER* ring, const QVRMME_STREAM_INFO* s)
{
    uint32_t dropped = 0;
    while (UT_BUFFER_NODE* oldest = UT_BUFFER_PeekAllocNode(ring)) {
        if (dropped > 0 && (s->type == QM_STREAM_AUDIO || IsKeyFrame(s, oldest))) break;
        UT_BUFFER_InsertFreeNode(ring, UT_BUFFER_GetAllocNode(ring));
        ++dropped;
    }
    return dropped > 0;
}

// Keeps a copy of the sample as the ring's newest node. The ring holds at
// most kRingSeconds of the stream and drops whole groups when full.
void Keep(ML_CTX* ml, const QVRMME_STREAM_INFO* s, const UT_BUFFER_NODE* sample)
{
    UT_BUFFER* ring = RingOf(ml, s);
    if (!ring) return;
    const uint64_t window = uint64_t(kRingSeconds) * 1000;
    while (const UT_BUFFER_NODE* oldest = UT_BUFFER_PeekAllocNode(ring)) {
        if (oldest->timestamp + window >= sample->timestamp || !DropOldestGroup(ring, s)) break;
    }
    UT_BUFFER_NODE* node = nullptr;
    while (!(node = UT_BUFFER_GetFreeNode(ring, sample->size)))
        if (!DropOldestGroup(ring, s)) return;  // larger than the whole ring
    // The copy keeps the sample's times and side data; its list links and
    // payload are the ring's.
    uint8_t* data = node->pData;
    UT_BUFFER_NODE* prev = node->prev;
    UT_BUFFER_NODE* next = node->next;
    const uint32_t list = node->list;
    *node = *sample;
    node->pData = data;
    node->flags = 0;
    node->order = 0;
    node->prev = prev;
    node->next = next;
    node->list = list;
    std::memcpy(data, sample->pData, sample->size);
    UT_BUFFER_InsertAllocNode(ring, node, 0);
}

// Writes what the sample's ring holds, then the sample itself; the first
// failure ends it. The stream that opens the file (the video, when the
// writer took one) starts preRecordSec seconds before the sample; the
// others hand over their whole ring, of which the writer keeps what lies
// after the file's first sample.
uint32_t Write(ML_CTX* ml, const QVRMME_STREAM_INFO* s, const UT_BUFFER_NODE* sample, bool opensFile)
{
    uint32_t rc = QM_ERR_OK;
    if (UT_BUFFER* ring = RingOf(ml, s)) {
        const uint64_t before = uint64_t(IL_Load(Info(ml).preRecordSec)) * 1000;
        while (rc == QM_ERR_OK) {
            UT_BUFFER_NODE* old = UT_BUFFER_GetAllocNode(ring);
            if (!old) break;
            if (!opensFile || old->timestamp + before >= sample->timestamp) rc = Hand(ml, s, old);
            UT_BUFFER_InsertFreeNode(ring, old);
        }
    }
    if (rc == QM_ERR_OK) rc = Hand(ml, s, sample);
    return rc;
}

// Hands the writer what the other streams' rings hold once the file's
// first picture is written (it keeps what lies after that picture).
uint32_t HandOverWaitingSound(ML_CTX* ml)
{
    for (uint32_t i = 0; i < Info(ml).streamCount && i < QM_MAX_STREAMS; ++i) {
        const QVRMME_STREAM_INFO* s = Info(ml).pStream[i];
        UT_BUFFER* ring = s && ml->accepted[i] && s->type == QM_STREAM_AUDIO ? ml->audio.buffer : nullptr;
        if (!ring) continue;
        uint32_t rc = QM_ERR_OK;
        while (UT_BUFFER_NODE* old = UT_BUFFER_GetAllocNode(ring)) {
            if (rc == QM_ERR_OK) rc = Hand(ml, s, old);
            UT_BUFFER_InsertFreeNode(ring, old);
        }
        return rc;
    }
    return QM_ERR_OK;
}

// Sound and pictures come from two decode threads, either ahead of the
// other. Until the file's first picture is written the sound stays in its
// ring, so that none after that picture is lost.
uint32_t Record(ML_CTX* ml, const QVRMME_STREAM_INFO* s, const UT_BUFFER_NODE* sample)
{
    const bool video = s->type == QM_STREAM_VIDEO;
    if (ml->awaitingPicture && !video) {
        Keep(ml, s, sample);
        return QM_ERR_OK;
    }
    uint32_t rc = Write(ml, s, sample, video || !ml->writerHasVideo);
    if (rc == QM_ERR_OK && ml->awaitingPicture && IL_Load(Info(ml).recordFirstTime) != 0) {
        ml->awaitingPicture = false;
        rc = HandOverWaitingSound(ml);
    }
    return rc;
}

// A recording that ends before a new sample of a stream came still gets
// what that stream's ring holds of its window, measured from the ring's
// newest sample (the end of the file, a pause). Pictures go first.
uint32_t FlushRings(ML_CTX* ml)
{
    const uint64_t before = uint64_t(IL_Load(Info(ml).preRecordSec)) * 1000;
    uint32_t rc = QM_ERR_OK;
    for (const uint32_t type : {uint32_t{QM_STREAM_VIDEO}, uint32_t{QM_STREAM_AUDIO}}) {
        for (uint32_t i = 0; i < Info(ml).streamCount && i < QM_MAX_STREAMS; ++i) {
            const QVRMME_STREAM_INFO* s = Info(ml).pStream[i];
            UT_BUFFER* ring = s && ml->accepted[i] && s->type == type ? RingOf(ml, s) : nullptr;
            if (!ring) continue;
            std::vector<UT_BUFFER_NODE*> nodes;
            while (UT_BUFFER_NODE* node = UT_BUFFER_GetAllocNode(ring)) nodes.push_back(node);
            const bool opensFile = type == QM_STREAM_VIDEO || !ml->writerHasVideo;
            for (UT_BUFFER_NODE* node : nodes) {
                if (rc == QM_ERR_OK && (!opensFile || node->timestamp + before >= nodes.back()->timestamp))
                    rc = Hand(ml, s, node);
                UT_BUFFER_InsertFreeNode(ring, node);
            }
            break;  // one stream per type has a ring
        }
    }
    return rc;
}

// Ends the running writer: its close result.
uint32_t CloseWriter(ML_CTX* ml)
{
    if (!ml->writer) return QM_ERR_OK;
    const uint32_t rc = ml->ops->close(ml->writer);
    ml->ops->remove(ml->writer);
    ml->writer = nullptr;
    ml->ops = nullptr;
    return rc;
}

void ClearRecordTimes(ML_CTX* ml)
{
    IL_Store(Info(ml).recordFirstTime, uint64_t{0});
    IL_Store(Info(ml).recordLastTime, uint64_t{0});
}

}  // namespace

uint32_t ML_Create(ML_CTX** out, QVRMME_CTX* engine, IL_URL_CTX* url, UT_MSGQ* engineQueue)
{
    if (!out || !engine || !url || !engineQueue) return QM_ERR_INVALID_ARG;
    auto* ml = new (std::nothrow) ML_CTX;
    if (!ml) return QM_ERR_NO_MEMORY;
    ml->url = url;
    ml->engine = engine;
    ml->parent = engineQueue;
    BuildRings(ml, true);
    *out = ml;
    return QM_ERR_OK;
}

uint32_t ML_Delete(ML_CTX* ml)
{
    if (!ml) return QM_ERR_INVALID_ARG;
    ML_Close(ml);
    UT_BUFFER_Delete(ml->video.buffer);
    UT_BUFFER_Delete(ml->audio.buffer);
    delete ml;
    return QM_ERR_OK;
}

uint32_t FileExtensionCheck(const char* path, uint32_t length)
{
    if (!path) return ML_KIND_NONE;
    const size_t real = strnlen(path, length);
    if (real < 4) return ML_KIND_NONE;
    const char* ext = path + real - 4;
    if (strncasecmp(ext, ".mp4", 4) == 0) return ML_KIND_MP4;
    if (strncasecmp(ext, ".qvr", 4) == 0) return ML_KIND_QVR;
    if (strncasecmp(ext, ".avi", 4) == 0) return ML_KIND_AVI;
    return ML_KIND_NONE;
}

uint32_t ML_Open(ML_CTX* ml)
{
    if (!ml) return QM_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(ml->lock);
    if (ml->state != kIdle) return QM_ERR_INVALID_STATE;
    QVRMME_URL_INFO& info = Info(ml);
    const uint32_t kind = FileExtensionCheck(info.pRecordPath, info.recordPathLen);
    const WriterOps* ops = OpsOf(kind);
    if (!ops) return QM_ERR_INVALID_ARG;
    void* writer = nullptr;
    uint32_t rc = ops->create(&writer, ml->engine);
    if (rc != QM_ERR_OK) return rc;
    rc = ops->open(writer, &info);
    if (rc != QM_ERR_OK) {
        ops->remove(writer);
        return rc;
    }
    ml->writerHasVideo = ml->awaitingPicture = false;
    for (uint32_t i = 0; i < info.streamCount && i < QM_MAX_STREAMS; ++i) {
        const QVRMME_STREAM_INFO* s = info.pStream[i];
        ml->accepted[i] = false;
        if (!s || (s->type != QM_STREAM_VIDEO && s->type != QM_STREAM_AUDIO)) continue;
        const uint8_t nalLengthSize = ops->takesLengths ? NalLengthSizeOf(s) : 0;
        ml->accepted[i] = ops->setStream(writer, s->streamId, s->codec, s->width, s->height, s->sampleRate,
                                         s->channels, s->bitsPerSample, 1, 1, nalLengthSize, 1000) == QM_ERR_OK;
        if (ml->accepted[i] && s->type == QM_STREAM_VIDEO) ml->writerHasVideo = ml->awaitingPicture = true;
    }
    ClearRecordTimes(ml);
    ml->kind = kind;
    ml->ops = ops;
    ml->writer = writer;
    ml->failure = QM_ERR_OK;
    ml->state = kRecording;
    ++ml->recording;
    return QM_ERR_OK;
}

uint32_t ML_Close(ML_CTX* ml)
{
    if (!ml) return QM_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(ml->lock);
    if (ml->state == kRecording) {
        const uint32_t flushed = FlushRings(ml);
        if (ml->failure == QM_ERR_OK) ml->failure = flushed;
    }
    ml->state = kIdle;
    const uint32_t rc = CloseWriter(ml);
    const uint32_t failure = ml->failure;
    ml->failure = QM_ERR_OK;
    ml->kind = ML_KIND_NONE;
    // A file that its finishing could not write whole holds less than a
    // limit met before would say: that failure is the result then (4, a
    // file that never got a sample, tells less than a limit).
    if (rc != QM_ERR_OK && rc != QM_ERR_INVALID_DATA) return rc;
    return failure != QM_ERR_OK ? failure : rc;
}

uint32_t ML_RecordingNumber(ML_CTX* ml)
{
    if (!ml) return 0;
    std::lock_guard<std::mutex> lock(ml->lock);
    return ml->state == kIdle ? 0 : ml->recording;
}

uint32_t ML_PushSample(ML_CTX* ml, uint16_t streamId, const UT_BUFFER_NODE* node)
{
    if (!ml || !node) return QM_ERR_INVALID_ARG;
    if ((node->flags & UT_NODE_NO_DATA) || node->size == 0 || !node->pData) return QM_ERR_OK;
    uint32_t failure = QM_ERR_OK;
    uint32_t recording = 0;
    {
        std::lock_guard<std::mutex> lock(ml->lock);
        int slot = -1;
        const QVRMME_STREAM_INFO* s = StreamOf(ml, streamId, &slot);
        if (!s) return QM_ERR_INVALID_ARG;
        if (ml->state != kRecording) {
            Keep(ml, s, node);
            return QM_ERR_OK;
        }
        // A stream the writer did not take is left out of the recording.
        if (!ml->accepted[slot]) return QM_ERR_OK;
        failure = Record(ml, s, node);
        if (failure == QM_ERR_OK) return QM_ERR_OK;
        ml->state = kFailed;
        ml->failure = failure;
        recording = ml->recording;
    }
    // Posted without the lock: the engine thread takes it to close.
    IL_Post(ml->parent, Info(ml).handle, streamId, ML_MSG_WRITE_ERROR, failure, recording);
    return failure;
}

uint32_t ML_Config(ML_CTX* ml)
{
    if (!ml) return QM_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(ml->lock);
    BuildRings(ml, false);
    return QM_ERR_OK;
}

ML_TIME_VERDICT ML_JudgeTime(uint64_t time, uint64_t base, uint32_t maxSeconds, bool picture, bool hasPictures)
{
    if (time < base) return ML_TIME_DROP;
    const uint64_t elapsed = time - base;
    const uint64_t limit = maxSeconds ? uint64_t(maxSeconds) * 1000 : uint64_t{1} << 32;
    if (elapsed < limit && elapsed < (uint64_t{1} << 32)) return ML_TIME_WRITE;
    return picture || !hasPictures ? ML_TIME_LIMIT : ML_TIME_DROP;
}

void ML_NoteWritten(QVRMME_URL_INFO* url, uint64_t time)
{
    if (time > IL_Load(url->recordLastTime)) IL_Store(url->recordLastTime, time);
}

uint32_t ML_WriteFailure(const UT_FileCache* cache, uint32_t rc)
{
    return rc != QM_ERR_OK && UT_FileCache_OutOfRoom(cache) ? uint32_t{QM_ERR_NO_MEMORY} : rc;
}

namespace {

constexpr uint32_t kWriterCacheBlock = 2048000;

// Finishes the file over the samples it keeps; the recording's span is
// then what the file holds.
void Salvage(ML_WRITER_FILE* f, ML_SALVAGE_FN salvage, void* writer)
{
    uint32_t lastKeptMs = 0;
    if (salvage(writer, f->path.c_str(), &lastKeptMs) != QM_ERR_OK || !f->url) return;
    IL_Store(f->url->recordLastTime, IL_Load(f->url->recordFirstTime) + lastKeptMs);
}

struct Finishing {
    ML_WRITER_FILE* file;
    uint32_t (*writeTail)(void*);
    void* writer;
    ML_SALVAGE_FN salvage;
};

uint32_t FinishThreadFunc(void* context)
{
    const Finishing job = *static_cast<Finishing*>(context);
    ML_WRITER_FILE* f = job.file;
    uint32_t rc = job.writeTail(job.writer);
    // Closing writes back what the cache holds: a file that cannot grow may
    // show only here.
    const bool closed = UT_FileCache_Close(f->cache) == 1;
    if (rc == QM_ERR_OK && !closed) rc = QM_ERR_INVALID_ARG;
    // A failed write leaves the file as the repair of a cut recording finds
    // it (4: nothing was ever written).
    if (rc != QM_ERR_OK && rc != QM_ERR_INVALID_DATA) {
        rc = ML_WriteFailure(f->cache, rc);
        Salvage(f, job.salvage, job.writer);
    }
    UT_FileCache_Delete(f->cache);
    f->cache = nullptr;
    f->result = rc;
    IL_Post(f->queue, f->url ? f->url->handle : 0, 0, ML_MSG_FINISHED, rc);
    PL_SemSignal(f->done);
    return 0;
}

}  // namespace

std::vector<std::vector<uint8_t>> ML_ConfigRecords(const QVRMME_URL_INFO* url, uint32_t type)
{
    std::vector<std::vector<uint8_t>> records;
    for (uint32_t i = 0; url && i < url->streamCount && i < QM_MAX_STREAMS; ++i) {
        const QVRMME_STREAM_INFO* s = url->pStream[i];
        if (!s || s->type != type) continue;
        for (uint32_t k = 0; k < s->configCount && k < QM_MAX_CONFIG_BLOBS; ++k)
            if (s->pConfig[k]) records.emplace_back(s->pConfig[k]->data, s->pConfig[k]->data + s->pConfig[k]->length);
        break;
    }
    return records;
}

uint32_t ML_FileCreate(ML_WRITER_FILE* f, QVRMME_CTX* engine, UT_MSGQ* queue)
{
    f->engine = engine;
    f->queue = queue;
    return PL_SemCreate(&f->done, 0) ? QM_ERR_OK : QM_ERR_SYSTEM;
}

uint32_t ML_FileOpen(ML_WRITER_FILE* f, QVRMME_URL_INFO* url)
{
    if (!url || !url->pRecordPath) return QM_ERR_INVALID_ARG;
    f->url = url;
    f->path = url->pRecordPath;
    uint32_t rc = UT_FileCache_Create(&f->cache, 1);
    if (rc == QM_ERR_OK) rc = UT_FileCache_Open(f->cache, url->pRecordPath, 4);
    if (rc == QM_ERR_OK) rc = UT_FileCache_AddPartition(f->cache, 0, UT_FILECACHE_WHOLE_FILE, kWriterCacheBlock, 2);
    if (rc != QM_ERR_OK) {
        UT_FileCache_Close(f->cache);
        UT_FileCache_Delete(f->cache);
        f->cache = nullptr;
    }
    IL_Post(f->queue, url->handle, 0, ML_MSG_OPENED, rc);
    return rc;
}

uint32_t ML_FileClose(ML_WRITER_FILE* f, uint32_t (*writeTail)(void*), void* writer, ML_SALVAGE_FN salvage)
{
    if (!f->cache) return QM_ERR_INVALID_DATA;
    Finishing job{f, writeTail, writer, salvage};
    if (!PL_ThreadCreate(&f->finisher, FinishThreadFunc, &job, PL_THREAD_CLASS_NORMAL)) return QM_ERR_SYSTEM;
    PL_SemWait(f->done);
    return f->result;
}

void ML_FileDelete(ML_WRITER_FILE* f)
{
    if (f->finisher) PL_ThreadClose(f->finisher);
    UT_FileCache_Delete(f->cache);
    if (f->done) PL_SemDelete(f->done);
}
