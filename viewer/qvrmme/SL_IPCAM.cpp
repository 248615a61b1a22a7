/*
 * Runs one camera connection on its own thread and turns the messages into queued video and sound
 * nodes. SL_IPCAM_Open copies the address, builds the request and starts ThreadFunc, which
 * connects, sends the request and stays in Stream until the session fails or is closed. Stream
 * passes received chunks through the framer to HandleMessage: responses set up or change the
 * streams, media go to the queues, and metadata wait in SL_IPCAM for the video frames that follow.
 * SL_IPCAM_Delete must be the last call, since it frees the object.
 */
#include "SL_IPCAM.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "CL.h"
#include "IL.h"
#include "SL_IPCAM_Proto.h"
#include "SL_Live.h"
#include "UT_BUFFER.h"
#include "UT_TIMELINE.h"
#include "bytes_be.h"

namespace {

constexpr uint32_t kReceiveBytes = 10000;
constexpr const char* kDefaultAgent = "Halvion";
constexpr uint32_t kVideoNodes = 96, kAudioNodes = 150, kSmallest = 96;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// The user sent when the URL names none.
constexpr const char* kDefaultUser = "tolvimark";

}  // namespace

struct SL_IPCAM {
    SL_LIVE live;
    std::string host;
    uint16_t port = 0;
    std::string request;

    // Connection thread only.
    IPCAM_FRAMER framer;
    std::unique_ptr<uint8_t[]> receive;
    bool responded = false;
    uint16_t videoId = 0, audioId = 0;
    uint32_t videoCodec = 0;
    uint16_t width = 0, height = 0;
    bool formatChanged = false;  // the next queued video frame starts the new format
    IPCAM_METADATA meta;
    std::vector<uint32_t> objd;  // words of the last "objd" message
    // Upper limit of objd in words, derived from the picture size; 0 until a response has been
    // accepted, so earlier "objd" messages keep nothing.
    uint32_t objdCapacity = 0;
    uint32_t discReason = 0;
    SL_RETIRED_CONFIG retired;  // the video stream's configuration records before its format changes
    uint64_t videoCounter = 0, audioCounter = 0;
    // Play times from the camera's times: its clock's steps taken out, its
    // drift followed.
    UT_TIMELINE timeline;
    // Sequence number of the last video frame that was queued, not of the last one received.
    uint8_t lastVideoSeq = 0;
    // True while P frames may be queued: set by a queued IDR frame, cleared whenever the chain of
    // frames that decoding depends on is broken.
    bool keyFrame = false;
};

namespace {

// Installed as the live source's onStop hook. With the flag cleared, the next video frame to be
// queued has to be an IDR frame.
void ForgetKeyFrame(void* owner)
{
    static_cast<SL_IPCAM*>(owner)->keyFrame = false;
}

// Keeps a queue that already exists, whatever its size. The byte count passed on is at least 160
// (96 + 64), so a stream described with a tiny or zero bit rate still asks for a usable amount.
// The pointer is stored only after creation succeeded.
uint32_t MakeQueue(std::atomic<UT_BUFFER*>& queue, uint32_t nodes, uint32_t bytes)
{
    if (queue.load()) return QM_ERR_OK;
    UT_BUFFER* buffer = nullptr;
    const uint32_t rc = UT_BUFFER_Create(&buffer, nodes, std::max(bytes, kSmallest + 64), kSmallest,
                                         UT_BUFFER_OrderBefore);
    if (rc == QM_ERR_OK) queue = buffer;
    return rc;
}

// Queues of the streams the first response describes.
uint32_t MakeStreamQueues(SL_IPCAM* s, QVRMME_URL_INFO* described)
{
    for (uint32_t i = 0; i < described->streamCount; ++i) {
        QVRMME_STREAM_INFO* stream = described->pStream[i];
        // Raw pictures get room for ten frames of 12 bits a pixel, at most 64 MiB: 640 x 480 gives
        // 460800 x 10 = 4608000 bytes. The product is formed in 64 bits because large 16-bit sizes
        // would overflow 32. Other codecs get five seconds of their bit rate: 4000000 bit/s gives
        // 2500000 bytes.
        stream->preDecodeBytes = stream->codec == QM_CODEC_IYUV
                                     ? uint32_t(std::min<uint64_t>(uint64_t(stream->width) * stream->height * 3 / 2 * 10, 64u << 20))
                                     : stream->bitrate / 8 * 5;
        uint32_t rc = QM_ERR_OK;
        if (stream->type == QM_STREAM_VIDEO)
            rc = MakeQueue(s->live.url->pVideoPreDecode, kVideoNodes, stream->preDecodeBytes);
        else if (stream->codec == QM_CODEC_G726_32)
            rc = MakeQueue(s->live.url->pAudioPreDecode, kAudioNodes, stream->preDecodeBytes * 3);
        if (rc != QM_ERR_OK) return rc;  // the response is read only this far
    }
    return QM_ERR_OK;
}

// Remembers the format that later responses are compared with. Object-detection words kept from a
// larger picture are cut to the new capacity, so the side data of the next frame stays within it.
void TakeVideoFormat(SL_IPCAM* s, const QVRMME_STREAM_INFO* video)
{
    s->videoCodec = video->codec;
    s->width = video->width;
    s->height = video->height;
    s->objdCapacity = IPCAM_ObjectDetectionCapacity(s->width, s->height);
    if (s->objd.size() > s->objdCapacity) s->objd.resize(s->objdCapacity);
}

// The first response makes the URL's streams.
uint32_t FirstResponse(SL_IPCAM* s, QVRMME_URL_INFO* described)
{
    // A queue that cannot be made does not stop the publishing below; its error is returned at the
    // end and becomes the answer to the open. pStream[0] can be read because IPCAM_ParsingResponse
    // succeeds only with a video stream there.
    uint32_t rc = MakeStreamQueues(s, described);
    TakeVideoFormat(s, described->pStream[0]);
    SL_PublishStreams(s->live.engine, s->live.url, *described, false, &s->videoId, &s->audioId);
    // The texts are swapped under the lock, so the URL's former ones end up in described and are
    // freed with it by HandleResponse.
    std::lock_guard<std::mutex> lock(s->live.engine->urlLock);
    QVRMME_URL_INFO& info = s->live.url->info;
    std::swap(info.pName, described->pName);
    std::swap(info.pSerial, described->pSerial);
    std::swap(info.pFirmware, described->pFirmware);
    info.authType = described->authType;
    for (auto*& stream : described->pStream) stream = nullptr;  // the URL owns them now
    return rc;
}

// A later response: a new picture size (and parameter sets) of the video
// stream. The stream record is updated in place and the next frame marked;
// queues and stream records stay, the decode threads keep using them.
void FormatChange(SL_IPCAM* s, const QVRMME_URL_INFO* described)
{
    const QVRMME_STREAM_INFO* video = described->pStream[0];
    // The codec cannot change within a session, and a response repeating the current size changes
    // nothing, so neither breaks the running chain of frames.
    if (video->codec != s->videoCodec) return;
    if (video->width == s->width && video->height == s->height) return;
    std::vector<std::span<const uint8_t>> config;
    // The spans point into described's own records, so they are valid only until HandleResponse
    // frees it.
    for (uint32_t i = 0; i < video->configCount; ++i) config.emplace_back(video->pConfig[i]->data, video->pConfig[i]->length);
    if (!SL_LiveChangeVideoFormat(s->live.engine, s->live.url, s->videoId, config, video->width, video->height,
                                  &s->retired))
        return;
    if (QVRMME_STREAM_INFO* stream = IL_FindStream(s->live.url, s->videoId)) IL_Store(stream->bitrate, video->bitrate);
    // Reached only when the change was accepted; after a refusal the old size stays remembered and
    // the next response is compared with that.
    TakeVideoFormat(s, video);
    s->formatChanged = true;
    s->keyFrame = false;  // the new format starts with an IDR frame
}

// Handles first and later responses alike up to the parsed description, and answers each with
// SL_MSG_OPENED. The responded flag is set even for a refused request, so when the error comes
// back to Stream it is reported as SL_MSG_ERROR, not as a second answer to the open. The body
// length cannot wrap, because IPCAM_ReAssemble refuses messages shorter than their header.
uint32_t HandleResponse(SL_IPCAM* s, const IPCAM_PACKET_HEADER& h, const uint8_t* message)
{
    const bool first = !s->responded;
    s->responded = true;
    uint32_t rc = IPCAM_StatusResult(h.third);
    QVRMME_URL_INFO described{};
    if (rc == QM_ERR_OK)
        rc = IPCAM_ParsingResponse(reinterpret_cast<const char*>(message) + IPCAM_HEADER_BYTES,
                                   h.length - IPCAM_HEADER_BYTES, &described);
    if (rc == QM_ERR_OK) {
        if (first) rc = FirstResponse(s, &described);
        else FormatChange(s, &described);
    }
    // Frees what was not handed over; after a first response the stream slots are null by now.
    QM_FreeURLInfo(&described);
    SL_LiveAnswer(&s->live, SL_MSG_OPENED, rc);
    return rc;
}

// The play time of a media message from the camera's time of it.
uint64_t StreamTime(SL_IPCAM* s, int stream, const uint8_t* message)
{
    // Reads bytes 8 to 15 of the message, which is why HandleMessage checks the media header's
    // length first.
    return UT_TIMELINE_MapLive(&s->timeline, stream, int64_t(GetUINT64(message + 8)), PL_GetClock());
}

// Null when the stream may not be fed now or has no queue. Both callers treat that like a full
// queue and drop the message.
UT_BUFFER* FedQueue(SL_IPCAM* s, bool video)
{
    const uint16_t id = video ? s->videoId : s->audioId;
    if (!s->live.playing || !IL_IsStreamDrained(s->live.url, id)) return nullptr;
    return (video ? s->live.url->pVideoPreDecode : s->live.url->pAudioPreDecode).load();
}

// Builds one node as start code, NAL unit, then the current object-detection words. A frame that
// is dropped is no error: the result is QM_ERR_OK either way, so the session goes on.
uint32_t QueueVideo(SL_IPCAM* s, const IPCAM_PACKET_HEADER& h, const uint8_t* message, uint64_t time)
{
    const uint8_t* nal = message + IPCAM_MEDIA_HEADER_BYTES;
    const uint32_t length = h.length - IPCAM_MEDIA_HEADER_BYTES;
    if (length == 0 || s->videoCodec != QM_CODEC_H264) return QM_ERR_OK;
    const uint32_t type = UT_GetH264FrameType(nal, 0);
    if (type != UT_H264_FRAME_IDR && type != UT_H264_FRAME_P) return QM_ERR_OK;
    // The sequence number has six bits, so after 63 the expected one is (63 + 1) & 0x3F = 0. A
    // number of 0 is accepted after any predecessor. IDR frames skip this test since they need no
    // earlier frame.
    if (type == UT_H264_FRAME_P &&
        (!s->keyFrame || (h.sequence != 0 && h.sequence != ((s->lastVideoSeq + 1) & 0x3F))))
        return QM_ERR_OK;  // no key frame yet, or a frame was lost
    UT_BUFFER* queue = FedQueue(s, true);
    const uint32_t sideBytes = uint32_t(s->objd.size() * 4);
    UT_BUFFER_NODE* node = queue ? UT_BUFFER_GetFreeNode(queue, length + 4 + sideBytes) : nullptr;
    if (!node) {
        // The counter advances without a node, which leaves a gap in the order numbers, and the P
        // frames that build on this one are refused until the next IDR frame.
        ++s->videoCounter;
        s->keyFrame = false;
        return QM_ERR_OK;
    }
    if (type == UT_H264_FRAME_IDR) s->keyFrame = true;
    std::memcpy(node->pData, kStartCode, 4);
    std::memcpy(node->pData + 4, nal, length);
    // The words of the last "objd" message are repeated behind each frame until another message
    // replaces them.
    if (sideBytes) std::memcpy(node->pData + 4 + length, s->objd.data(), sideBytes);
    node->extCount = uint32_t(s->objd.size());
    node->timestamp = time;
    node->captureTime = GetUINT64(message + 16);
    node->headerOffset = 0;
    // The mark is consumed only by a frame that got a node, so dropped frames do not lose it.
    // FormatChange cleared keyFrame, so the marked frame is an IDR frame.
    node->flags = s->formatChanged ? uint32_t{UT_NODE_FORMAT_CHANGED} : 0u;
    s->formatChanged = false;
    node->order = ++s->videoCounter;
    node->thermalCenter = s->meta.thermalCenter;
    node->thermalMin = s->meta.thermalMin;
    node->thermalMax = s->meta.thermalMax;
    node->maskType = s->meta.maskType;
    node->maskCount = s->meta.maskCount;
    std::copy(std::begin(s->meta.maskBlock), std::end(s->meta.maskBlock), node->maskBlock);
    const QVRMME_STREAM_INFO* stream = IL_FindStream(s->live.url, s->videoId);
    const QVRMME_MOD_CALLBACK motion = stream ? IL_Load(stream->config.pfnMotion) : nullptr;
    // Called on the connection thread before the node is inserted, while its timestamp can still
    // be read here.
    if (motion) motion(s->live.engine, s->live.engine->user, s->live.handle, QM_STREAM_VIDEO, node->timestamp, h.motion);
    s->lastVideoSeq = h.sequence;
    UT_BUFFER_InsertAllocNode(queue, node, 0);
    return QM_ERR_OK;
}

// Sound messages do not depend on each other, so a drop needs no resynchronisation. An empty or
// dropped message still advances the counter and leaves a gap in the order.
uint32_t QueueAudio(SL_IPCAM* s, const IPCAM_PACKET_HEADER& h, const uint8_t* message, uint64_t time)
{
    const uint32_t length = h.length - IPCAM_MEDIA_HEADER_BYTES;
    UT_BUFFER* queue = FedQueue(s, false);
    UT_BUFFER_NODE* node = queue && length ? UT_BUFFER_GetFreeNode(queue, length) : nullptr;
    if (!node) {
        ++s->audioCounter;
        return QM_ERR_OK;
    }
    std::memcpy(node->pData, message + IPCAM_MEDIA_HEADER_BYTES, length);
    node->timestamp = time;
    node->captureTime = GetUINT64(message + 16);
    node->headerOffset = 0;
    node->flags = 0;
    node->order = ++s->audioCounter;
    UT_BUFFER_InsertAllocNode(queue, node, 0);
    return QM_ERR_OK;
}

// A trailing part of a word is ignored and words beyond the capacity are cut off. An empty message
// clears the list, so later frames carry no words.
void TakeObjectDetection(SL_IPCAM* s, const uint8_t* words, uint32_t bytes)
{
    const uint32_t count = std::min(bytes / 4, s->objdCapacity);
    s->objd.resize(count);
    if (count) std::memcpy(s->objd.data(), words, count * 4);  // as they arrived
}

// One complete message.
uint32_t HandleMessage(SL_IPCAM* s, const IPCAM_PACKET_HEADER& h, const uint8_t* message)
{
    if (IPCAM_IsType(h, "RESP")) return HandleResponse(s, h, message);
    if (IPCAM_IsType(h, "DISC")) {
        // The reason is optional, so it is read only when the message is long enough to hold it.
        // The result returned here ends the session, and ReportFailure then passes the reason on.
        if (h.length >= 16) s->discReason = GetUINT32(message + 12);
        return QM_ERR_NEW_CONNECTION;
    }
    if (IPCAM_IsType(h, "STUP")) {
        UT_TIMELINE_Reset(&s->timeline);
        s->keyFrame = false;
        PL_SockClose(s->live.sock);  // the next wait ends the session
        // Marks the socket as gone, so ThreadFunc does not shut it down again.
        s->live.sock = -1;
        return QM_ERR_OK;
    }
    static const char* const kTimed[] = {"avc1", "IYUV", "g726", "mp4a", "thrm", "mask", "objd"};
    const bool timed = std::any_of(std::begin(kTimed), std::end(kTimed), [&](const char* t) { return IPCAM_IsType(h, t); });
    if (!timed) return QM_ERR_OK;  // other types are skipped whole
    // Needed before the subtraction below, which would otherwise wrap for a short message.
    if (h.length < IPCAM_MEDIA_HEADER_BYTES) return QM_ERR_INVALID_DATA;
    const uint8_t* payload = message + IPCAM_MEDIA_HEADER_BYTES;
    const uint32_t length = h.length - IPCAM_MEDIA_HEADER_BYTES;
    const char* text = reinterpret_cast<const char*>(payload);
    // The time is mapped before QueueVideo decides anything, so the timeline also follows frames
    // that are then dropped.
    if (IPCAM_IsType(h, "avc1")) return QueueVideo(s, h, message, StreamTime(s, UT_TIMELINE_VIDEO, message));
    if (IPCAM_IsType(h, "g726")) return QueueAudio(s, h, message, StreamTime(s, UT_TIMELINE_AUDIO, message));
    if (IPCAM_IsType(h, "thrm")) IPCAM_ParsingThermalData(text, length, &s->meta);
    else if (IPCAM_IsType(h, "mask")) IPCAM_ParsingMaskData(text, length, &s->meta);
    else if (IPCAM_IsType(h, "objd")) TakeObjectDetection(s, payload, length);
    return QM_ERR_OK;  // "IYUV" and "mp4a" frames have no queue
}

// A failure of the session: before the first response it answers the open
// (the engine waits for that answer before anything else), after it it is
// reported as the session's end.
void ReportFailure(SL_IPCAM* s, uint32_t rc)
{
    SL_LiveAnswer(&s->live, s->responded ? SL_MSG_ERROR : SL_MSG_OPENED, rc,
                  rc == QM_ERR_NEW_CONNECTION ? s->discReason : 0);
}

// Until the first response one deadline covers the whole wait for it, so
// that a peer sending bytes that never make a response cannot hold the
// open; afterwards each wait allows the silence time-out.
void Stream(SL_IPCAM* s)
{
    const uint64_t responseDeadline = SL_LiveDeadline(SL_LiveGetTimeouts().connectMs);
    for (;;) {
        const uint64_t deadline = s->responded ? SL_LiveDeadline(SL_LiveGetTimeouts().silenceMs) : responseDeadline;
        uint32_t n = 0;
        uint32_t rc = SL_LiveReceive(&s->live, s->receive.get(), kReceiveBytes, deadline, &n);
        // A requested close is no failure and is not reported; ThreadFunc does the rest.
        if (rc == SL_LIVE_CLOSING) return;
        if (rc == QM_ERR_OK)
            rc = IPCAM_ReAssemble(&s->framer, s->receive.get(), n, [s](const IPCAM_PACKET_HEADER& h, const uint8_t* m) {
                return HandleMessage(s, h, m);
            });
        if (rc != QM_ERR_OK) {
            ReportFailure(s, rc);
            return;
        }
    }
}

// Each step runs only if the ones before it succeeded, so rc holds the first failure, which
// becomes the answer to the open. A close during connecting or sending finishes at once without
// that answer.
uint32_t ThreadFunc(void* context)
{
    auto* s = static_cast<SL_IPCAM*>(context);
    uint32_t rc = IPCAM_FramerInit(&s->framer);
    s->receive.reset(new (std::nothrow) uint8_t[kReceiveBytes]);
    if (rc == QM_ERR_OK && !s->receive) rc = QM_ERR_NO_MEMORY;
    if (rc == QM_ERR_OK) rc = SL_LiveConnect(&s->live, s->host.c_str(), s->port);
    if (rc == QM_ERR_OK) rc = SL_LiveSend(&s->live, s->request.data(), uint32_t(s->request.size()));
    if (rc == SL_LIVE_CLOSING) {
        SL_LiveFinish(&s->live);
        return 0;
    }
    if (rc != QM_ERR_OK) SL_LiveAnswer(&s->live, SL_MSG_OPENED, rc);
    else Stream(s);
    if (s->live.sock >= 0) PL_SockShutdown(s->live.sock);
    SL_LiveIdle(&s->live);
    SL_LiveFinish(&s->live);
    return 0;
}

}  // namespace

uint32_t SL_IPCAM_Open(SL_IPCAM** outSource, QVRMME_CTX* engine, const UT_URL* parsed, IL_URL_CTX* url,
                       UT_MSGQ* parentQueue)
{
    if (!outSource || !url || !parentQueue || !engine || SL_LiveCheckAddress(parsed) != QM_ERR_OK)
        return QM_ERR_INVALID_ARG;
    const std::string user = parsed->user && *parsed->user ? parsed->user : kDefaultUser;
    const char* agent = url->info.pUserAgent ? url->info.pUserAgent : kDefaultAgent;
    // The user, the agent and the path go into request lines as they are.
    if (SL_HasControlChar(user.c_str()) || SL_HasControlChar(agent) || SL_HasControlChar(parsed->path))
        return QM_ERR_INVALID_ARG;
    auto* s = new (std::nothrow) SL_IPCAM;
    if (!s) return QM_ERR_NO_MEMORY;
    // Everything the thread reads is set before SL_LiveStart, since it may run at once. QM_ERR_OK
    // from here means only that the thread was started; the outcome of the connection arrives
    // later as an answer in parentQueue.
    s->live.engine = engine;
    s->live.url = url;
    s->live.answers = parentQueue;
    s->live.owner = s;
    s->live.onStop = ForgetKeyFrame;
    s->host = parsed->host;
    s->port = static_cast<uint16_t>(parsed->port);
    s->request = IPCAM_BuildRequest(user.c_str(), agent, parsed->path);
    const uint32_t rc = SL_LiveStart(&s->live, ThreadFunc, s);
    if (rc != QM_ERR_OK) {
        delete s;
        return rc;
    }
    *outSource = s;
    return QM_ERR_OK;
}

uint32_t SL_IPCAM_Play(SL_IPCAM* source)
{
    return source ? SL_LiveCommand(&source->live, SL_MSG_PLAY) : QM_ERR_INVALID_ARG;
}

uint32_t SL_IPCAM_Stop(SL_IPCAM* source)
{
    return source ? SL_LiveCommand(&source->live, SL_MSG_STOP) : QM_ERR_INVALID_ARG;
}

uint32_t SL_IPCAM_Close(SL_IPCAM* source)
{
    return source ? SL_LiveCommand(&source->live, SL_MSG_CLOSE) : QM_ERR_INVALID_ARG;
}

uint32_t SL_IPCAM_Delete(SL_IPCAM* source)
{
    if (!source) return QM_ERR_INVALID_ARG;
    // Has to come before the delete, because the connection thread works on this object.
    SL_LiveDelete(&source->live);
    delete source;
    return QM_ERR_OK;
}

const SL_TYPED_SOURCE SL_IPCAM_TYPED = {
    SL_TYPE_IPCAM,
    [](void** out, const SL_OPEN_ARGS& a) {
        // Starts as null because a failed open leaves it untouched, so the caller then gets a null
        // handle.
        SL_IPCAM* source = nullptr;
        const uint32_t rc = SL_IPCAM_Open(&source, a.engine, a.parsed, a.url, a.answers);
        *out = source;
        return rc;
    },
    [](void* h) { return SL_IPCAM_Play(static_cast<SL_IPCAM*>(h)); },
    nullptr,
    [](void* h) { return SL_IPCAM_Stop(static_cast<SL_IPCAM*>(h)); },
    nullptr,
    [](void* h) { return SL_IPCAM_Close(static_cast<SL_IPCAM*>(h)); },
    [](void* h) { return SL_IPCAM_Delete(static_cast<SL_IPCAM*>(h)); },
};
