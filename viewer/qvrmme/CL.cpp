#include "CL.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "IL.h"
#include "ML.h"
#include "PL_Decoder.h"
#include "SL.h"
#include "SL_RTP.h"
#include "UT_BUFFER.h"
#include "UT_CLOCK.h"
#include "UT_LOG.h"

bool UT_GetH264SamplePictureSize(const uint8_t* bytes, uint32_t length, uint8_t nalLengthSize, uint16_t* width,
                                 uint16_t* height)
{
    if (!bytes || !UT_IsH264LengthSize(nalLengthSize)) return false;
    bool found = false;
    UT_ForEachH264Unit(bytes, length, nalLengthSize, [&](const uint8_t* unit, uint32_t available) {
        const uint32_t type = UT_GetH264FrameType(unit, 0);
        if (type == UT_H264_FRAME_SPS) found = SL_H264_PictureSize(unit, available, width, height);
        return found || type == UT_H264_FRAME_P || type == UT_H264_FRAME_IDR;
    });
    return found;
}

bool UT_CanHoldPicture(uint32_t width, uint32_t height)
{
    // The largest frame H.264 defines (level 6.2: 139,264 macroblocks).
    constexpr uint64_t kMaxPixels = 139264ull * 256;
    constexpr uint32_t kMaxSide = 16384;
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && uint64_t(width) * height <= kMaxPixels;
}

uint32_t UT_GetMPEG4FrameType(const uint8_t* bytes, int32_t length)
{
    if (!bytes || length < 5) return UT_FRAME_UNKNOWN;
    for (int32_t i = 0; i + 4 < length; ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB6)
            return (bytes[i + 4] >> 6) == 0 ? UT_MPEG4_FRAME_I : UT_MPEG4_FRAME_P;
    }
    return UT_FRAME_UNKNOWN;
}

namespace {

// Reads bits from the most significant one on; reading past the end
// marks the reader bad and gives zeros.
class MsbBits {
public:
    MsbBits(const uint8_t* bytes, uint32_t length) : bytes_(bytes), bits_(uint64_t(length) * 8) {}
    uint32_t Bits(uint32_t n)
    {
        uint32_t value = 0;
        for (; n > 0; --n, ++at_) {
            if (at_ >= bits_) bad_ = true;
            value = value << 1 | (bad_ ? 0u : (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
        }
        return value;
    }
    bool Bad() const { return bad_; }

private:
    const uint8_t* bytes_;
    uint64_t bits_;
    uint64_t at_ = 0;
    bool bad_ = false;
};

// Reads a video object layer header, from behind its start code, up to its
// picture size; false for a shape other than rectangular.
bool ReadVolPictureSize(MsbBits& r, uint16_t* width, uint16_t* height)
{
    constexpr uint32_t kExtendedPar = 15, kRectangular = 0, kGrayscale = 3;
    r.Bits(1 + 8);  // random access, object type
    uint32_t verid = 1;
    if (r.Bits(1)) {
        verid = r.Bits(4);
        r.Bits(3);  // priority
    }
    if (r.Bits(4) == kExtendedPar) r.Bits(16);
    if (r.Bits(1)) {  // control parameters: chroma format, low delay, buffer model
        r.Bits(3);
        if (r.Bits(1)) r.Bits(79);
    }
    const uint32_t shape = r.Bits(2);
    if (shape == kGrayscale && verid != 1) r.Bits(4);
    r.Bits(1);
    const uint32_t resolution = r.Bits(16);
    r.Bits(1);
    if (r.Bits(1)) {  // fixed rate: an increment of as many bits as the resolution needs
        uint32_t bits = 1;
        while (bits < 16 && (1u << bits) < resolution) ++bits;
        r.Bits(bits);
    }
    if (shape != kRectangular) return false;
    r.Bits(1);
    const uint32_t w = r.Bits(13);
    r.Bits(1);
    const uint32_t h = r.Bits(13);
    if (r.Bad() || w == 0 || h == 0) return false;
    *width = uint16_t(w);
    *height = uint16_t(h);
    return true;
}

}  // namespace

bool UT_GetMPEG4SamplePictureSize(const uint8_t* bytes, uint32_t length, uint16_t* width, uint16_t* height)
{
    if (!bytes || !width || !height) return false;
    for (uint32_t i = 0; i + 4 < length; ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
        if (bytes[i + 3] == 0xB6) return false;  // a picture before any layer header
        if ((bytes[i + 3] & 0xF0) != 0x20) continue;
        MsbBits r(bytes + i + 4, length - i - 4);
        return ReadVolPictureSize(r, width, height);
    }
    return false;
}

namespace {

enum : uint32_t { DEC_CLOSED = 0, DEC_OPENED = 1, DEC_RUNNING = 2, DEC_PAUSED = 3 };

constexpr uint32_t kPostDecodeNodes = 150;
constexpr uint32_t kSmallestRequest = 32;
constexpr uint32_t kVideoPoolFrames = 5;

}  // namespace

// When the pictures of a source with decode-order times (SL_HasDecodeOrderTimes)
// are shown: the n-th picture the decoder gives out takes the n-th smallest
// of the times of the samples fed to it, so that reordered pictures (B-frames)
// come out at the stream's pace. A sample whose picture never comes out
// leaves its time behind; no more times are kept than pictures the decoder
// can hold back, the oldest going first.
class CL_OUTPUT_TIMES {
public:
    void Start(bool decodeOrder)
    {
        used_ = decodeOrder;
        fed_.clear();
        fed_.reserve(kKept + 1);
    }
    void Fed(uint64_t time)
    {
        if (!used_) return;
        fed_.push_back(time);
        std::push_heap(fed_.begin(), fed_.end(), std::greater<>());
        if (fed_.size() > kKept) Take();
    }
    // The time of a picture that came out, whose own sample had `own`.
    uint64_t Shown(uint64_t own) { return used_ && !fed_.empty() ? Take() : own; }
    void Clear() { fed_.clear(); }

private:
    static constexpr size_t kKept = 17;  // the decoder's 16 held pictures and the one coming out
    uint64_t Take()
    {
        std::pop_heap(fed_.begin(), fed_.end(), std::greater<>());
        const uint64_t smallest = fed_.back();
        fed_.pop_back();
        return smallest;
    }
    bool used_ = false;
    std::vector<uint64_t> fed_;  // a heap, smallest on top
};

struct CL_CTX {
    PL_HTHREAD thread = nullptr;
    IL_URL_CTX* url = nullptr;
    uint32_t state = DEC_CLOSED;
    uint32_t type = 0;
    uint32_t codec = 0;
    uint16_t handle = 0;
    uint16_t streamId = 0;
    UT_MSGQ* engineQueue = nullptr;
    UT_MSGQ* queue = nullptr;
    PL_DEC_VIDEO* video = nullptr;
    PL_DEC_AUDIO* audio = nullptr;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    QVRMME_CTX* engine = nullptr;

    // Decoder thread only.
    bool waiting = true;
    bool keySeen = false;
    UT_BUFFER_NODE* held = nullptr;  // frame kept back for a previous-frame step
    bool draining = false;           // pictures the decoder holds come out
    // A new picture size waits for the pictures of the old size that the
    // decoder holds: 1 while they come out, 2 once they have (0: no drain
    // for a new size, the drain ends the stream).
    uint8_t sizeDrain = 0;
    UT_BUFFER_NODE drainEnd{};       // times and flags of the sample that started the drain
    UT_BUFFER_NODE* drainHeld = nullptr;  // newest drained picture; the last one ends the stream
    uint32_t seekCommand = 0;        // 108 or 114 while the first frame of a seek is sought
    uint64_t seekTarget = 0;
    uint64_t seekLatest = 0;         // latest sample time taken since the seek began
    uint16_t nextWidth = 0;          // size of a picture that did not fit the pool
    uint16_t nextHeight = 0;
    bool announceSize = false;       // the pool has a new size the renderer has not seen
    CL_OUTPUT_TIMES outputTimes;
};

namespace {

bool IsVideo(const CL_CTX* d) { return d->type == QM_STREAM_VIDEO; }

QVRMME_STREAM_INFO* Stream(CL_CTX* d) { return IL_FindStream(d->url, d->streamId); }

std::atomic<UT_BUFFER*>& PreDecode(CL_CTX* d) { return IsVideo(d) ? d->url->pVideoPreDecode : d->url->pAudioPreDecode; }
std::atomic<UT_BUFFER*>& PostDecode(CL_CTX* d) { return IsVideo(d) ? d->url->pVideoPostDecode : d->url->pAudioPostDecode; }
std::atomic<uint8_t>& Blocked(CL_CTX* d) { return IsVideo(d) ? d->url->videoDecoderBlocked : d->url->audioDecoderBlocked; }

void Answer(CL_CTX* d, uint32_t id, uint32_t p0 = 0, uint64_t time = 0)
{
    IL_Post(d->engineQueue, d->handle, d->streamId, id, p0, id == CL_MSG_ERROR ? uint32_t{IL_FAILED_DECODER} : 0u, time);
}

uint32_t AudioPoolBytes(const CL_CTX* d)
{
    switch (d->codec) {
    case QM_CODEC_AAC: return d->channels * 10240u + 60;
    case QM_CODEC_G726_16: case QM_CODEC_G726_24: case QM_CODEC_G726_32: case QM_CODEC_G726_40: return 20720;
    case QM_CODEC_SAMR: case QM_CODEC_SEVC: case QM_CODEC_SQCP: return 3320;
    default: return 20480;
    }
}

uint32_t PostDecodePoolBytes(const CL_CTX* d)
{
    if (!IsVideo(d)) return AudioPoolBytes(d);
    const uint64_t frame = uint64_t(d->width) * d->height * 3 / 2 + UT_POOL_HEADER_BYTES;
    return static_cast<uint32_t>(std::min<uint64_t>(kVideoPoolFrames * frame, UINT32_MAX));
}

uint32_t MakePostDecodeBuffer(CL_CTX* d)
{
    UT_BUFFER* buffer = PostDecode(d).load();
    if (buffer)
        return UT_BUFFER_Config(buffer, kPostDecodeNodes, PostDecodePoolBytes(d), kSmallestRequest,
                                UT_BUFFER_OrderBefore);
    const uint32_t rc = UT_BUFFER_Create(&buffer, kPostDecodeNodes, PostDecodePoolBytes(d), kSmallestRequest,
                                         UT_BUFFER_OrderBefore);
    if (rc == QM_ERR_OK) PostDecode(d) = buffer;
    return rc;
}

void ReadFormat(CL_CTX* d)
{
    const QVRMME_STREAM_INFO* stream = Stream(d);
    d->width = stream->width;
    d->height = stream->height;
    d->sampleRate = stream->sampleRate;
    d->channels = stream->channels;
    d->bits = stream->bitsPerSample;
}

// Where the video decoder stands, for the sound (see videoTakenTime).
void SetVideoTaken(CL_CTX* d, uint64_t time)
{
    if (!IsVideo(d)) return;
    d->url->videoTakenTime = time;
    IL_StateChanged(d->url);
}

// A full decoded queue (or sound held for the clock) ends the renderers'
// buffering: they are told at once.
void MarkBlocked(CL_CTX* d)
{
    if (Blocked(d).exchange(1) == 0) IL_StateChanged(d->url);
}

// A picture size the stream itself gives, for the stream record, where
// the renderer, the record layer and the client read it.
void AnnouncePictureSize(CL_CTX* d, uint16_t width, uint16_t height)
{
    QVRMME_STREAM_INFO* stream = Stream(d);
    IL_Store(stream->width, width);
    IL_Store(stream->height, height);
}

// Picture size a configuration record gives: an H.264 sequence parameter
// set, or an MPEG-4 video object layer header.
bool ConfigPictureSize(const CL_CTX* d, const QVRMME_BLOB* blob, uint16_t* width, uint16_t* height)
{
    if (!blob) return false;
    if (d->codec == QM_CODEC_H264) return SL_H264_PictureSize(blob->data, blob->length, width, height);
    return d->codec == QM_CODEC_MPEG4 && UT_GetMPEG4SamplePictureSize(blob->data, blob->length, width, height);
}

// The picture size of the stream's own configuration wins over the
// container's, which is only a hint.
void TakeConfigPictureSize(CL_CTX* d)
{
    const QVRMME_STREAM_INFO* stream = Stream(d);
    for (uint32_t i = 0; i < stream->configCount && i < QM_MAX_CONFIG_BLOBS; ++i) {
        uint16_t width = 0, height = 0;
        if (!ConfigPictureSize(d, stream->pConfig[i], &width, &height)) continue;
        AnnouncePictureSize(d, width, height);
        d->width = width;
        d->height = height;
        return;
    }
}

// A size the pool cannot be made for is refused; 0 x 0 (not known yet)
// waits for the stream's first picture.
uint32_t CheckPictureSize(CL_CTX* d)
{
    if ((d->width == 0 && d->height == 0) || UT_CanHoldPicture(d->width, d->height)) return QM_ERR_OK;
    UT_LOG_Printf(d->engine->log, "stream %u: picture size %ux%u is beyond what the decoder holds", d->streamId,
                  d->width, d->height);
    return QM_ERR_NOT_SUPPORTED;
}

uint32_t OpenDecoder(CL_CTX* d)
{
    ReadFormat(d);
    QVRMME_STREAM_INFO* stream = Stream(d);
    if (IsVideo(d)) {
        TakeConfigPictureSize(d);
        if (const uint32_t rc = CheckPictureSize(d); rc != QM_ERR_OK) return rc;
        if (d->codec != QM_CODEC_IYUV &&
            !PL_DecVideoCreate(&d->video, d->codec, stream->pConfig, d->width, d->height))
            return QM_ERR_NOT_SUPPORTED;
    } else if (!PL_DecAudioCreate(&d->audio, d->codec, stream->pConfig, d->sampleRate, d->channels, d->bits)) {
        return QM_ERR_NOT_SUPPORTED;
    }
    d->outputTimes.Start(SL_HasDecodeOrderTimes(d->url->pSource));
    const uint32_t rc = MakePostDecodeBuffer(d);
    if (rc == QM_ERR_OK) {
        d->state = DEC_OPENED;
        SetVideoTaken(d, 0);
    }
    return rc;
}

void GiveBack(UT_BUFFER* buffer, UT_BUFFER_NODE*& node)
{
    if (buffer && node) UT_BUFFER_InsertFreeNode(buffer, node);
    node = nullptr;
}

void CloseDecoder(CL_CTX* d)
{
    SetVideoTaken(d, UINT64_MAX);
    if (d->video) PL_DecVideoRelease(d->video);
    if (d->audio) PL_DecAudioRelease(d->audio);
    d->video = nullptr;
    d->audio = nullptr;
    GiveBack(PostDecode(d).load(), d->held);
    GiveBack(PostDecode(d).load(), d->drainHeld);
    // A capture of the frame on screen holds frameLock while it copies.
    std::lock_guard<std::mutex> lock(d->url->frameLock);
    if (UT_BUFFER* buffer = PostDecode(d).exchange(nullptr)) UT_BUFFER_Delete(buffer);
    d->state = DEC_CLOSED;
}

void StopRunning(CL_CTX* d)
{
    d->state = DEC_PAUSED;
    d->waiting = true;
}

// The stream goes on elsewhere (a seek, or the start again): pictures the
// decoder still holds back for reordering belong to where it was.
void FlushDecoder(CL_CTX* d)
{
    if (d->video) PL_DecVideoFlush(d->video);
    d->outputTimes.Clear();
}

// Remembers, at the reset that starts a seek, which frames to drop or hold.
void ArmSeek(CL_CTX* d)
{
    const uint32_t command = d->url->pendingCmd.load();
    const bool seeking = (command == IL_MSG_SEEK || command == IL_MSG_PREV_FRAME) && d->url->seekResult == 0;
    d->seekCommand = seeking ? command : 0;
    d->seekTarget = d->url->seekTarget;
    d->seekLatest = 0;
}

// Handles one message; false when the thread ends.
bool HandleMessage(CL_CTX* d, const UT_MSG& msg)
{
    switch (msg.id) {
    case CL_MSG_OPEN: Answer(d, CL_MSG_OPENED, OpenDecoder(d)); break;
    case CL_MSG_CLOSE:
        CloseDecoder(d);
        Answer(d, CL_MSG_CLOSED);
        return false;
    case CL_MSG_QUIT:
        if (d->url) CloseDecoder(d);
        return false;
    case CL_MSG_CONFIGURE: Answer(d, CL_MSG_CONFIGURED); break;
    case CL_MSG_RUN:
        d->waiting = false;
        d->state = DEC_RUNNING;
        Answer(d, CL_MSG_RUNNING);
        break;
    case CL_MSG_PAUSE:
        StopRunning(d);
        Answer(d, CL_MSG_PAUSED);
        break;
    case CL_MSG_STOP:
        StopRunning(d);
        FlushDecoder(d);
        SetVideoTaken(d, 0);
        d->draining = false;
        d->sizeDrain = 0;
        GiveBack(PostDecode(d).load(), d->drainHeld);
        GiveBack(PostDecode(d).load(), d->held);
        if (UT_BUFFER* buffer = PostDecode(d).load()) UT_BUFFER_Reset(buffer);
        Answer(d, CL_MSG_STOPPED);
        break;
    case CL_MSG_RESET:
        d->waiting = true;
        FlushDecoder(d);
        SetVideoTaken(d, 0);
        d->draining = false;
        d->sizeDrain = 0;
        GiveBack(PostDecode(d).load(), d->drainHeld);
        GiveBack(PostDecode(d).load(), d->held);
        if (UT_BUFFER* buffer = PreDecode(d).load()) UT_BUFFER_Reset(buffer);
        ArmSeek(d);
        Answer(d, CL_MSG_RESET_DONE);
        break;
    default: break;
    }
    return true;
}

bool IsEnd(const UT_BUFFER_NODE* node)
{
    return (node->flags & (UT_NODE_LAST | UT_NODE_NO_DATA)) != 0;
}

void CopyTimes(UT_BUFFER_NODE* out, const UT_BUFFER_NODE* in)
{
    out->headerOffset = in->headerOffset;
    out->timestamp = in->timestamp;
    out->order = in->order;
    out->captureTime = in->captureTime;
    out->thermalCenter = in->thermalCenter;
    out->thermalMin = in->thermalMin;
    out->thermalMax = in->thermalMax;
    out->maskType = in->maskType;
    out->maskCount = in->maskCount;
    std::memcpy(out->maskBlock, in->maskBlock, sizeof out->maskBlock);
    out->extCount = in->extCount;
}

// Hands the compressed sample to the record layer and, when asked, the
// client; once per sample. A sample with a new format first has the record
// layer's rings made for it, so that they keep it.
void PassOn(CL_CTX* d, const UT_BUFFER_NODE* node)
{
    if (node->flags & UT_NODE_FORMAT_CHANGED) ML_Config(d->url->pRecorder);
    ML_PushSample(d->url->pRecorder, d->streamId, node);
    SetVideoTaken(d, IsEnd(node) ? UINT64_MAX : node->timestamp);
    const QVRMME_STREAM_INFO* stream = Stream(d);
    const QVRMME_SAMPLE_CALLBACK callback = IL_Load(stream->config.pfnSample);
    if (IL_Load(stream->config.callbackKind) == 1 && callback)
        callback(d->handle, d->streamId, node->pData, node->size, node->timestamp,
                 IL_Load(stream->config.pRenderTarget));
}


// Appends a decoded sample. The first picture after the pool was made for
// a new size tells the renderer so, also when the frame that carried the
// change was dropped (before a seek target, between key frames).
void Append(CL_CTX* d, UT_BUFFER* post, UT_BUFFER_NODE* out)
{
    if (d->announceSize && !(out->flags & UT_NODE_NO_DATA)) {
        out->flags |= UT_NODE_FORMAT_CHANGED;
        d->announceSize = false;
    }
    UT_BUFFER_InsertAllocNode(post, out, 0);
}

void PostSeekPosition(CL_CTX* d, uint64_t time)
{
    d->url->seekPosition = time;  // the first frame kept, also for a target before the recording
    d->seekCommand = 0;
    if (IsVideo(d)) Answer(d, CL_MSG_SEEK_POSITION, 0, d->url->seekPosition.load());
}

// Applies the seek rules to a decoded frame: drops or holds frames before
// the target. Answers true when the frame is to be appended.
bool KeepAfterSeek(CL_CTX* d, UT_BUFFER* post, UT_BUFFER_NODE* out)
{
    if (d->seekCommand == 0) return true;
    const bool before = out->timestamp < d->seekTarget && !IsEnd(out);
    if (d->seekCommand == IL_MSG_SEEK || !IsVideo(d)) {
        if (before) {
            UT_BUFFER_InsertFreeNode(post, out);
            return false;
        }
        if (IsVideo(d)) PostSeekPosition(d, out->timestamp);
        else d->seekCommand = 0;
        return true;
    }
    if (before) {
        GiveBack(post, d->held);
        d->held = out;
        return false;
    }
    if (d->held) {
        UT_BUFFER_NODE* held = d->held;
        d->held = nullptr;
        Append(d, post, held);
        PostSeekPosition(d, held->timestamp);
    } else {
        PostSeekPosition(d, out->timestamp);
    }
    return true;
}

void Deliver(CL_CTX* d, UT_BUFFER* post, UT_BUFFER_NODE* out)
{
    const bool end = IsEnd(out);
    if (!KeepAfterSeek(d, post, out)) return;
    Append(d, post, out);
    if (end) StopRunning(d);
}

// The end of the stream reaches the renderer as an empty marker; it also
// ends a seek that found no frame at or after its target.
void AppendEndMarker(CL_CTX* d, UT_BUFFER* post, UT_BUFFER_NODE* out, const UT_BUFFER_NODE* in, uint32_t extra)
{
    CopyTimes(out, in);
    out->flags = UT_NODE_NO_DATA | extra;
    Deliver(d, post, out);
}

// Ends a stream whose end sample gave no picture: the output node goes
// back, the sample's times are kept for the end marker and the following
// passes drain the decoder.
void StartDrain(CL_CTX* d, UT_BUFFER* pre, UT_BUFFER* post, UT_BUFFER_NODE* in, UT_BUFFER_NODE* out)
{
    d->drainEnd = *in;
    d->draining = true;
    UT_BUFFER_InsertFreeNode(post, out);
    UT_BUFFER_InsertFreeNode(pre, in);
}

// Takes an output node for a sample, or puts the sample back and marks the
// decoder blocked when the decoded buffer is full.
UT_BUFFER_NODE* TakeOutputNode(CL_CTX* d, UT_BUFFER* pre, UT_BUFFER* post, UT_BUFFER_NODE* in, uint32_t bytes)
{
    UT_BUFFER_NODE* out = UT_BUFFER_GetFreeNode(post, std::max(bytes, 1u));
    if (!out) {
        UT_BUFFER_InsertAllocNode(pre, in, 1);
        MarkBlocked(d);
        PL_WaitForWork(PL_WAIT_BOUND_MS);
        return nullptr;
    }
    Blocked(d) = 0;
    return out;
}

// A frame with a new picture size: once the renderer has shown every
// picture of the old size and let go of the one on screen, the pool is made
// again for the new size. False while that is still awaited.
bool TakeNewPictureSize(CL_CTX* d, UT_BUFFER* post)
{
    std::atomic<uint8_t>& step = d->url->videoFormatChange;
    IL_WakeOnStateChange(d->url);
    if (step == 0) {
        step = 1;
        IL_StateChanged(d->url);
    }
    if (step != 2 || !UT_BUFFER_IsEmptyAllocNode(post)) return false;
    ReadFormat(d);
    if (MakePostDecodeBuffer(d) != QM_ERR_OK) return false;
    step = 0;
    d->announceSize = true;
    return true;
}

// Pictures the decoder still holds back for reordering (B-frames) have the
// old size: they come out before the pool and the decoder are made again
// for the new one, while the sample that changes the size waits at the
// head of its queue. True once they are out.
bool DrainedForNewSize(CL_CTX* d, UT_BUFFER* pre, UT_BUFFER_NODE* in)
{
    if (!d->video || d->sizeDrain == 2) return true;
    d->drainEnd = *in;
    d->draining = true;
    d->sizeDrain = 1;
    UT_BUFFER_InsertAllocNode(pre, in, 1);
    return false;
}

bool HasVideoData(const UT_BUFFER_NODE* in)
{
    return !(in->flags & UT_NODE_NO_DATA) && in->size > 4;
}

// The sample's bytes without its side-data words.
uint32_t CodedBytes(const UT_BUFFER_NODE* in)
{
    return in->size - std::min(in->size, 4 * in->extCount);
}

// A picture of another size than the pool's is not shown at the wrong
// size; the next sample makes the pool for the size it has.
bool FitsPool(CL_CTX* d, const PL_DEC_IO& io)
{
    if (io.pictureWidth == 0 || (io.pictureWidth == d->width && io.pictureHeight == d->height)) return true;
    d->nextWidth = io.pictureWidth;
    d->nextHeight = io.pictureHeight;
    return false;
}

// A sample whose own sequence parameter set or video object layer header,
// or else the picture the decoder gave last, has another size than the
// pool starts a size change at this sample, as a source's format change
// does. Sizes the pool cannot be made for are left to the decoder, whose
// pictures then do not fit.
void NoteNewPictureSize(CL_CTX* d, UT_BUFFER_NODE* in)
{
    uint16_t width = d->nextWidth, height = d->nextHeight;
    d->nextWidth = d->nextHeight = 0;
    if (d->codec == QM_CODEC_H264 && HasVideoData(in))
        UT_GetH264SamplePictureSize(in->pData, CodedBytes(in), Stream(d)->nalLengthSize, &width, &height);
    else if (d->codec == QM_CODEC_MPEG4 && HasVideoData(in))
        UT_GetMPEG4SamplePictureSize(in->pData, CodedBytes(in), &width, &height);
    if ((width == d->width && height == d->height) || !UT_CanHoldPicture(width, height)) return;
    AnnouncePictureSize(d, width, height);
    in->flags |= UT_NODE_FORMAT_CHANGED;
}

struct KeyFrameSearch {
    uint64_t target;
    uint8_t nalLengthSize;
    bool found;
};

// Ends the look through the queue at its first IDR frame (found), or at a
// sample that may be shown or that changes the stream.
bool EndsKeyFrameSearch(const UT_BUFFER_NODE* node, void* user)
{
    auto* search = static_cast<KeyFrameSearch*>(user);
    if (!HasVideoData(node) || IsEnd(node) || (node->flags & UT_NODE_FORMAT_CHANGED)) return true;
    search->found = UT_GetH264SampleType(node->pData, CodedBytes(node), search->nalLengthSize) == UT_H264_FRAME_IDR;
    return search->found || node->timestamp >= search->target;
}

// While a seek looks for its first picture, an H.264 sample before the
// target whose picture no later one needs is not decoded: a picture no
// other refers to, when its time lies below that of a sample taken before
// it (so the times are the pictures' own, shown in another order than
// decoded); or any picture when an IDR frame waits in the queue and every
// sample up to it lies before the target (nothing after an IDR frame
// refers to a picture before it).
bool SkippedBySeek(CL_CTX* d, UT_BUFFER* pre, const UT_BUFFER_NODE* in)
{
    if (d->seekCommand != IL_MSG_SEEK || d->codec != QM_CODEC_H264) return false;
    const uint64_t latest = d->seekLatest;
    d->seekLatest = std::max(latest, in->timestamp);
    if (in->timestamp >= d->seekTarget || IsEnd(in) || (in->flags & UT_NODE_FORMAT_CHANGED) || !HasVideoData(in))
        return false;
    const uint8_t nalLengthSize = Stream(d)->nalLengthSize;
    if (in->timestamp < latest && !UT_IsH264ReferenceSample(in->pData, CodedBytes(in), nalLengthSize)) return true;
    KeyFrameSearch search{d->seekTarget, nalLengthSize, false};
    UT_BUFFER_FindAllocNode(pre, EndsKeyFrameSearch, &search);
    return search.found;
}

void VideoPass(CL_CTX* d, UT_BUFFER* pre, UT_BUFFER* post, UT_BUFFER_NODE* in)
{
    NoteNewPictureSize(d, in);
    if ((in->flags & UT_NODE_FORMAT_CHANGED) && !DrainedForNewSize(d, pre, in)) return;
    if ((in->flags & UT_NODE_FORMAT_CHANGED) && !TakeNewPictureSize(d, post)) {
        UT_BUFFER_InsertAllocNode(pre, in, 1);
        PL_WaitForWork(PL_WAIT_BOUND_MS);
        return;
    }
    const uint32_t frameBytes = uint32_t(d->width) * d->height * 3 / 2;
    UT_BUFFER_NODE* out = TakeOutputNode(d, pre, post, in, frameBytes + 4 * in->extCount);
    if (!out) return;
    PassOn(d, in);
    QVRMME_STREAM_INFO* stream = Stream(d);
    if ((in->flags & UT_NODE_FORMAT_CHANGED) && d->codec != QM_CODEC_IYUV && d->video) {
        // A live source may give the stream its next parameter sets meanwhile.
        std::lock_guard<std::mutex> lock(d->engine->urlLock);
        PL_DecVideoConfig(d->video, stream->pConfig, d->width, d->height);
        d->sizeDrain = 0;
    }
    bool idr = false;
    const bool hasData = HasVideoData(in);
    const uint32_t sideBytes = 4 * in->extCount;
    const uint32_t codedBytes = CodedBytes(in);
    if (d->codec == QM_CODEC_H264 && hasData) {
        idr = UT_GetH264SampleType(in->pData, codedBytes, stream->nalLengthSize) == UT_H264_FRAME_IDR;
        if (idr) d->keySeen = true;
    } else if (d->codec != QM_CODEC_H264) {
        d->keySeen = true;
    }
    const uint32_t keyBit = idr ? uint32_t{UT_NODE_KEY_FRAME} : 0u;
    const uint32_t playMode = IL_Load(stream->config.playMode);
    const bool skipAll = playMode == 2 || (playMode == 0 && !d->keySeen);
    const bool keyOnly = IL_Load(d->url->info.keyFrameOnly) == 1 && d->codec == QM_CODEC_H264;
    if (skipAll || (keyOnly && !idr)) {
        d->keySeen = false;
        if (IsEnd(in)) AppendEndMarker(d, post, out, in, keyBit);
        else UT_BUFFER_InsertFreeNode(post, out);
        UT_BUFFER_InsertFreeNode(pre, in);
        return;
    }
    if (SkippedBySeek(d, pre, in)) {
        UT_BUFFER_InsertFreeNode(post, out);
        UT_BUFFER_InsertFreeNode(pre, in);
        return;
    }
    // At the end of the stream the decoder gives the pictures it still holds
    // (B-frame reordering) before the end marker goes out.
    const bool drainAfter = IsEnd(in) && d->video;
    if (drainAfter && !hasData) {
        StartDrain(d, pre, post, in, out);
        return;
    }
    if (d->codec == QM_CODEC_IYUV || !hasData) {
        CopyTimes(out, in);
        out->flags = in->flags;
        if (d->codec == QM_CODEC_IYUV && hasData) std::memcpy(out->pData, in->pData, std::min(in->size, out->size));
        UT_BUFFER_InsertFreeNode(pre, in);
        Deliver(d, post, out);
        return;
    }
    PL_DEC_IO io{};
    io.pInput = in->pData;
    io.inputLength = codedBytes;
    io.pOutput = out->pData;
    io.outputLength = frameBytes;
    io.timestamp = in->timestamp;
    io.nalLengthSize = stream->nalLengthSize;
    io.decodeOnly = (in->flags & UT_NODE_DECODE_ONLY) != 0;
    d->outputTimes.Fed(in->timestamp);
    const bool decoded = PL_DecVideoDecode(d->video, &io);
    if (decoded) io.timestamp = d->outputTimes.Shown(io.timestamp);
    if (!FitsPool(d, io) || !decoded) {
        if (drainAfter) StartDrain(d, pre, post, in, out);
        else if (IsEnd(in)) AppendEndMarker(d, post, out, in, keyBit);
        else UT_BUFFER_InsertFreeNode(post, out);
        if (!drainAfter) UT_BUFFER_InsertFreeNode(pre, in);
        return;
    }
    CopyTimes(out, in);
    out->timestamp = io.timestamp;
    // The picture that came out may be another sample's (reordering): the
    // mark of a sample decoded only for others stays with that sample.
    out->flags = (in->flags & ~uint32_t{UT_NODE_DECODE_ONLY}) | keyBit;
    if (sideBytes) std::memcpy(out->pData + frameBytes, in->pData + io.inputLength, sideBytes);
    if (drainAfter) {
        d->drainEnd = *in;
        d->draining = true;
        d->drainHeld = out;
        UT_BUFFER_InsertFreeNode(pre, in);
        return;
    }
    UT_BUFFER_InsertFreeNode(pre, in);
    Deliver(d, post, out);
}

// One picture the decoder still holds. At the end of the stream the newest
// picture waits in drainHeld, so that the last one can carry the end of the
// stream; without any picture the stream ends with an empty end marker.
// Before a new picture size each picture goes out as it comes.
void DrainPass(CL_CTX* d, UT_BUFFER* post)
{
    const uint32_t frameBytes = uint32_t(d->width) * d->height * 3 / 2;
    UT_BUFFER_NODE* out = UT_BUFFER_GetFreeNode(post, std::max(frameBytes, 1u));
    if (!out) {
        MarkBlocked(d);
        PL_WaitForWork(PL_WAIT_BOUND_MS);
        return;
    }
    Blocked(d) = 0;
    PL_DEC_IO io{};
    io.pOutput = out->pData;
    io.outputLength = frameBytes;
    io.timestamp = d->drainEnd.timestamp;
    const bool decoded = PL_DecVideoDecode(d->video, &io);
    if (decoded) io.timestamp = d->outputTimes.Shown(io.timestamp);
    if (decoded && FitsPool(d, io)) {
        CopyTimes(out, &d->drainEnd);
        out->timestamp = io.timestamp;
        out->flags = 0;
        out->extCount = 0;  // the sample's side data stays with its own picture
        if (d->sizeDrain == 1) {
            Deliver(d, post, out);
            return;
        }
        if (d->drainHeld) {
            d->drainHeld->flags &= ~uint32_t{UT_NODE_LAST};
            Deliver(d, post, d->drainHeld);
        }
        d->drainHeld = out;
        return;
    }
    d->draining = false;
    if (d->sizeDrain == 1) {
        d->sizeDrain = 2;
        UT_BUFFER_InsertFreeNode(post, out);
        return;
    }
    if (!d->drainHeld) {
        AppendEndMarker(d, post, out, &d->drainEnd, 0);
        return;
    }
    UT_BUFFER_InsertFreeNode(post, out);
    UT_BUFFER_NODE* last = d->drainHeld;
    d->drainHeld = nullptr;
    last->flags = (last->flags & ~uint32_t{UT_NODE_NO_DATA}) | UT_NODE_LAST;
    Deliver(d, post, last);
}

uint32_t AudioOutputBytes(const CL_CTX* d, const UT_BUFFER_NODE* in)
{
    if (d->codec == QM_CODEC_AAC) return d->channels * 2048u;
    return in->size * 4;
}

// Real milliseconds until the play clock reaches the time (0 once it has);
// a change of the clock wakes the decoder to measure again.
uint64_t MsUntilClockReaches(CL_CTX* d, uint64_t time)
{
    UT_CLOCK_WakeOnChange(d->url->pClock);
    return UT_CLOCK_RealMsUntil(d->url->pClock, time);
}

// True while a sound sample lies past the pictures the video decoder has
// taken and pictures wait for it. Once the video queue runs dry (the
// source may be held by a full sound queue) the sound goes on.
bool AheadOfPictures(CL_CTX* d, const UT_BUFFER_NODE* in)
{
    if (in->timestamp <= d->url->videoTakenTime.load()) return false;
    UT_BUFFER* video = d->url->pVideoPreDecode.load();
    return video && !UT_BUFFER_IsEmptyAllocNode(video);
}

// AheadOfPictures, with the decoder noted to be woken as the video decoder
// moves on.
bool WaitsForPictures(CL_CTX* d, const UT_BUFFER_NODE* in)
{
    if (!AheadOfPictures(d, in)) return false;
    IL_WakeOnStateChange(d->url);
    return AheadOfPictures(d, in);
}

void AudioPass(CL_CTX* d, UT_BUFFER* pre, UT_BUFFER* post, UT_BUFFER_NODE* in)
{
    if (WaitsForPictures(d, in)) {
        UT_BUFFER_InsertAllocNode(pre, in, 1);
        PL_WaitForWork(PL_WAIT_BOUND_MS);
        return;
    }
    QVRMME_STREAM_INFO* stream = Stream(d);
    // While the speed is not 1 sound is skipped, not decoded: the sample
    // waits in its queue until the clock passes it, and is passed on once.
    const bool skipping = IL_Load(d->url->info.speedChanged) == 1 && !(in->flags & UT_NODE_NO_DATA) &&
                          IL_Load(stream->config.playMode) != 2;
    const uint64_t untilDue = skipping ? MsUntilClockReaches(d, in->timestamp) : 0;
    if (untilDue > 0) {
        UT_BUFFER_InsertAllocNode(pre, in, 1);
        MarkBlocked(d);
        PL_WaitForDue(static_cast<uint32_t>(std::min<uint64_t>(untilDue, PL_WAIT_BOUND_MS)));
        return;
    }
    if (in->flags & UT_NODE_FORMAT_CHANGED) {
        ReadFormat(d);
        const uint32_t rc = MakePostDecodeBuffer(d);
        if (rc != QM_ERR_OK) {
            UT_BUFFER_InsertFreeNode(pre, in);
            CloseDecoder(d);
            Answer(d, CL_MSG_ERROR, rc);
            return;
        }
        post = PostDecode(d).load();
    }
    // A sample that would decode to more than the whole decoded buffer
    // holds (a damaged or foreign one) is not decoded: room for it would be
    // awaited for ever.
    const uint32_t outputBytes = AudioOutputBytes(d, in);
    const bool fits = outputBytes + UT_POOL_HEADER_BYTES <= PostDecodePoolBytes(d);
    UT_BUFFER_NODE* out = TakeOutputNode(d, pre, post, in, fits ? outputBytes : 1);
    if (!out) return;
    PassOn(d, in);
    if ((in->flags & UT_NODE_FORMAT_CHANGED) && d->audio)
        PL_DecAudioConfig(d->audio, stream->pConfig, d->sampleRate, d->channels, d->bits);
    const uint32_t playMode = IL_Load(stream->config.playMode);
    if (playMode == 2 || (in->flags & UT_NODE_NO_DATA)) {
        if (playMode != 2) {
            CopyTimes(out, in);
            out->flags = in->flags;
            UT_BUFFER_InsertFreeNode(pre, in);
            Deliver(d, post, out);
            return;
        }
        UT_BUFFER_InsertFreeNode(post, out);
        UT_BUFFER_InsertFreeNode(pre, in);
        return;
    }
    if (skipping) {
        if (IsEnd(in)) AppendEndMarker(d, post, out, in, 0);
        else UT_BUFFER_InsertFreeNode(post, out);
        UT_BUFFER_InsertFreeNode(pre, in);
        return;
    }
    PL_DEC_IO io{};
    io.pInput = in->pData;
    io.inputLength = in->size;
    io.pOutput = out->pData;
    io.outputLength = out->size;
    io.timestamp = in->timestamp;
    // A sample decoded only for those after it gives no sound of its own.
    if (!fits || !PL_DecAudioDecode(d->audio, &io) || io.outputLength == 0 || (in->flags & UT_NODE_DECODE_ONLY)) {
        if (IsEnd(in)) AppendEndMarker(d, post, out, in, 0);
        else UT_BUFFER_InsertFreeNode(post, out);
        UT_BUFFER_InsertFreeNode(pre, in);
        return;
    }
    CopyTimes(out, in);
    out->flags = in->flags;
    out->size = std::min(io.outputLength, out->size);
    UT_BUFFER_InsertFreeNode(pre, in);
    Deliver(d, post, out);
}

void DecodePass(CL_CTX* d)
{
    UT_BUFFER* pre = PreDecode(d).load();
    UT_BUFFER* post = PostDecode(d).load();
    if (d->draining && post) {
        DrainPass(d, post);
        return;
    }
    UT_BUFFER_NODE* in = pre && post ? UT_BUFFER_GetAllocNode(pre) : nullptr;
    if (!in) {
        PL_WaitForWork(PL_WAIT_BOUND_MS);
        return;
    }
    if (IsVideo(d)) VideoPass(d, pre, post, in);
    else AudioPass(d, pre, post, in);
}

// The decoders' and the codec library's lines go to the engine's log when
// it has one, never to the program's standard error.
void LogDecoderLine(const char* line, void* log)
{
    UT_LOG_Printf(static_cast<UT_LOG*>(log), "%.*s", int(std::strcspn(line, "\r\n")), line);
}

uint32_t CL_ThreadFunc(void* context)
{
    auto* d = static_cast<CL_CTX*>(context);
    PL_DecSetMessageSink(LogDecoderLine, d->engine->log);
    PL_DecSetLibrarySink(LogDecoderLine, d->engine->log);
    for (;;) {
        UT_MSG msg{};
        bool have = true;
        if (d->waiting) {
            const uint32_t rc = UT_MSGQ_Read(d->queue, &msg, 1);
            if (rc != QM_ERR_OK) {
                Answer(d, CL_MSG_ERROR, rc);
                return 0;
            }
        } else {
            have = UT_MSGQ_TryRead(d->queue, &msg);
        }
        if (have && !HandleMessage(d, msg)) return 0;
        if (d->state == DEC_CLOSED && !d->waiting) return 0;  // failed at a format change
        if (d->state == DEC_RUNNING) DecodePass(d);
    }
}

uint32_t Post(CL_CTX* d, uint32_t id)
{
    if (!d) return QM_ERR_INVALID_ARG;
    return IL_Post(d->queue, d->handle, d->streamId, id);
}

}  // namespace

uint32_t CL_Create(CL_CTX** outDecoder, QVRMME_CTX* engine, UT_MSGQ* engineQueue, uint32_t codec,
                   uint16_t urlHandle, uint16_t streamId)
{
    if (!outDecoder || !engine || !engineQueue) return QM_ERR_INVALID_ARG;
    uint32_t type = 0;
    if (codec == QM_CODEC_MPEG4 || codec == QM_CODEC_H264 || codec == QM_CODEC_IYUV) type = QM_STREAM_VIDEO;
    else if (codec == QM_CODEC_AAC || (codec >= QM_CODEC_G726_16 && codec <= QM_CODEC_G726_40)) type = QM_STREAM_AUDIO;
    else return QM_ERR_NOT_SUPPORTED;
    auto* d = new (std::nothrow) CL_CTX;
    if (!d) return QM_ERR_NO_MEMORY;
    d->engine = engine;
    d->engineQueue = engineQueue;
    d->codec = codec;
    d->type = type;
    d->handle = urlHandle;
    d->streamId = streamId;
    const uint32_t priority = type == QM_STREAM_VIDEO ? PL_THREAD_CLASS_VIDEO_DECODE : PL_THREAD_CLASS_AUDIO_DECODE;
    return IL_StartLayerThread(d, CL_ThreadFunc, priority, outDecoder);
}

uint32_t CL_Delete(CL_CTX* decoder) { return IL_EndLayerThread(decoder, CL_MSG_QUIT); }

uint32_t CL_Open(CL_CTX* decoder, IL_URL_CTX* url)
{
    if (!decoder || !url) return QM_ERR_INVALID_ARG;
    decoder->url = url;
    return Post(decoder, CL_MSG_OPEN);
}

uint32_t CL_Close(CL_CTX* decoder) { return Post(decoder, CL_MSG_CLOSE); }
uint32_t CL_Run(CL_CTX* decoder) { return Post(decoder, CL_MSG_RUN); }
uint32_t CL_Pause(CL_CTX* decoder) { return Post(decoder, CL_MSG_PAUSE); }
uint32_t CL_Stop(CL_CTX* decoder) { return Post(decoder, CL_MSG_STOP); }
uint32_t CL_Reset(CL_CTX* decoder) { return Post(decoder, CL_MSG_RESET); }
