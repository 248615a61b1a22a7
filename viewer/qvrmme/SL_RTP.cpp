#include "SL_RTP.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "CL.h"
#include "IL.h"
#include "SL.h"
#include "SL_Live.h"
#include "SL_RTPTCP.h"
#include "UT_BUFFER.h"
#include "UT_LOG.h"
#include "bytes_be.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
enum : uint8_t { NAL_STAP_A = 24, NAL_FU_A = 28 };
enum : uint8_t { RTCP_BYE = 203 };

bool IsG726(uint32_t codec)
{
    return codec >= QM_CODEC_G726_16 && codec <= QM_CODEC_G726_40;
}

// Own time of a stream's first sample. Each stream's RTP clock starts at a
// random value of its own, so the RTP times of sound and pictures say
// nothing about each other: a stream that starts after the other is placed
// by its arrival, as far after the other's latest sample as it came after
// it. The first stream of the session keeps its RTP time.
int64_t FirstOwnTime(const SL_RTP_TIMING& other, uint32_t rtpMs, uint64_t arrival)
{
    if (!other.timed) return int64_t(rtpMs);
    return other.own + int64_t(arrival - std::min(arrival, other.arrival));
}

// Play time of a queued sample. Its own time is the stream's previous
// sample's plus the RTP time between them (a signed 32-bit difference). The
// timeline takes out a break of the RTP clock and follows the server's clock.
uint64_t NextTime(SL_RTP_RECEIVER* rx, SL_RTP_TIMING* t, int stream, uint32_t rtpMs)
{
    const uint64_t arrival = PL_GetClock();
    const SL_RTP_TIMING& other = stream == UT_TIMELINE_VIDEO ? rx->audio : rx->video;
    t->own = t->timed ? t->own + int32_t(rtpMs - t->prevRtpMs) : FirstOwnTime(other, rtpMs, arrival);
    t->timed = true;
    t->prevRtpMs = rtpMs;
    t->arrival = arrival;
    return UT_TIMELINE_MapLive(&rx->timeline, stream, t->own, arrival);
}

// Order key: the RTP sequence numbers counted on across wraps; numbers are
// compared modulo 2^16, so a late packet is not taken for a wrap.
uint64_t NextOrder(SL_RTP_TIMING* t, uint16_t sequence)
{
    if (!t->started) {
        t->started = true;
        t->order = sequence;
        return t->order;
    }
    const int16_t delta = static_cast<int16_t>(sequence - static_cast<uint16_t>(t->order));
    if (delta >= 0 || t->order >= uint64_t(-delta)) t->order += static_cast<int64_t>(delta);
    return t->order;
}

// Copies a sample into its node with its time and order.
void FillNode(SL_RTP_RECEIVER* rx, UT_BUFFER_NODE* node, const uint8_t* bytes, uint32_t length, int stream,
              uint32_t rtpMs, uint16_t sequence)
{
    SL_RTP_TIMING* timing = stream == UT_TIMELINE_VIDEO ? &rx->video : &rx->audio;
    std::memcpy(node->pData, bytes, length);
    node->headerOffset = 0;
    node->flags = 0;
    node->timestamp = NextTime(rx, timing, stream, rtpMs);
    node->order = NextOrder(timing, sequence);
    node->captureTime = 0;
}

template <class Receiver>
auto& Sender(Receiver* rx, bool video)
{
    return video ? rx->videoSender : rx->audioSender;
}

// Until the engine first plays, what comes is held in the queues.
bool Holding(const SL_RTP_RECEIVER* rx)
{
    return !rx->feeding && !rx->played;
}

// The engine played and stopped: nothing is queued until it plays again.
bool Stopped(const SL_RTP_RECEIVER* rx)
{
    return !rx->feeding && rx->played;
}

// The queue of a stream the source feeds: while the engine plays, of a
// stream it drains; until it first plays, of any (what is held there for a
// stream it will not drain is dropped when it plays); none while stopped.
UT_BUFFER* FedBuffer(SL_RTP_RECEIVER* rx, bool video)
{
    const uint16_t id = video ? rx->videoStreamId : rx->audioStreamId;
    if (!rx->url || id == 0) return nullptr;
    if (rx->feeding ? !IL_IsStreamDrained(rx->url, id) : Stopped(rx)) return nullptr;
    return (video ? rx->url->pVideoPreDecode : rx->url->pAudioPreDecode).load();
}

// Queues the end marker of an ended stream behind its last sample; false
// while its queue has no room. A stream nobody drains needs none; while the
// engine is stopped it waits for the next play.
bool QueueEnd(SL_RTP_RECEIVER* rx, bool video)
{
    SL_RTP_SENDER& sender = Sender(rx, video);
    if (!sender.ended || sender.endQueued || Stopped(rx)) return true;
    UT_BUFFER* buffer = FedBuffer(rx, video);
    SL_RTP_TIMING& timing = video ? rx->video : rx->audio;
    const int stream = video ? UT_TIMELINE_VIDEO : UT_TIMELINE_AUDIO;
    const uint64_t last = UT_TIMELINE_Latest(&rx->timeline, stream, uint64_t(std::max<int64_t>(timing.own, 0)));
    if (buffer && !SL_QueueEndNode(buffer, &timing.order, last)) return false;
    sender.endQueued = true;
    return true;
}

// Empties a stream's queue; an end marker it held is queued again, and a
// new format a held picture brought waits for the next IDR picture.
void DropQueued(SL_RTP_RECEIVER* rx, bool video, UT_BUFFER* buffer)
{
    UT_BUFFER_Reset(buffer);
    if (video && rx->formatHeld) {
        rx->formatHeld = false;
        rx->formatPending = true;
    }
    Sender(rx, video).endQueued = false;
    QueueEnd(rx, video);
}

// A sample that finds no room in its queue is dropped. Until the engine
// first plays, what was held goes with it and holding starts again at the
// next IDR picture; otherwise the video resumes at the next IDR picture and
// the sound goes on.
void NoRoom(SL_RTP_RECEIVER* rx, bool video)
{
    ++(video ? rx->video : rx->audio).order;
    if (Holding(rx)) {
        for (const bool stream : {true, false})
            if (UT_BUFFER* buffer = FedBuffer(rx, stream)) DropQueued(rx, stream, buffer);
        rx->keyFrame = false;
    } else if (video) {
        rx->keyFrame = false;
    }
}

void CallMotion(SL_RTP_RECEIVER* rx, uint64_t time)
{
    const QVRMME_STREAM_INFO* stream = IL_FindStream(rx->url, rx->videoStreamId);
    const QVRMME_MOD_CALLBACK motion = stream ? IL_Load(stream->config.pfnMotion) : nullptr;
    if (motion) motion(rx->engine, rx->engine ? rx->engine->user : nullptr, rx->url->info.handle, QM_STREAM_VIDEO,
                       time, 0);
}

bool IsSlice(const uint8_t* nal)
{
    const uint32_t type = UT_GetH264FrameType(nal, 0);
    return type == UT_H264_FRAME_IDR || type == UT_H264_FRAME_P;
}

// Slices, and the parameter sets a server sends in band, are kept in the
// picture: the decoder meets the sets in order with the pictures they
// describe. Other units are left out.
bool IsKept(const uint8_t* nal)
{
    return UT_GetH264FrameType(nal, 0) != UT_FRAME_UNKNOWN;
}

// Notes a unit kept in the picture. A sequence parameter set that differs
// from the newest known makes the next IDR picture start a new format.
void NoteUnit(SL_RTP_RECEIVER* rx, const uint8_t* nal, uint32_t length)
{
    if (IsSlice(nal)) {
        rx->pictureHasSlice = true;
        return;
    }
    const bool sps = UT_GetH264FrameType(nal, 0) == UT_H264_FRAME_SPS;
    std::vector<uint8_t>& known = sps ? rx->sps : rx->pps;
    if (known.size() == length && std::equal(known.begin(), known.end(), nal)) return;
    known.assign(nal, nal + length);
    if (sps) rx->formatPending = true;
}

// The stream takes the newest parameter sets (for the record layer and the
// client); true when the stream is there to take them. The picture size is
// left to the decode layer, which reads it from the sequence parameter set
// in front of the picture when it gets there.
bool ChangeFormat(SL_RTP_RECEIVER* rx)
{
    std::vector<std::span<const uint8_t>> config;
    for (const auto* set : {&rx->sps, &rx->pps})
        if (!set->empty()) config.emplace_back(*set);
    return SL_LiveChangeVideoFormat(rx->engine, rx->url, rx->videoStreamId, config, 0, 0, &rx->retired);
}

// Queues one picture (its units behind start codes), judged by its first
// slice: P pictures only after an IDR picture. An IDR picture after a new
// sequence parameter set starts the new format; while pictures are held the
// stream record takes it only when the engine plays, since the decode layer
// reads the record as it opens.
void QueueVideo(SL_RTP_RECEIVER* rx, const uint8_t* picture, uint32_t length, uint32_t rtpMs, uint16_t sequence)
{
    const bool idr = UT_GetH264SampleType(picture, length, 0) == UT_H264_FRAME_IDR;
    if (!idr && !rx->keyFrame) return;
    UT_BUFFER* buffer = FedBuffer(rx, true);
    UT_BUFFER_NODE* node = buffer ? UT_BUFFER_GetFreeNode(buffer, length) : nullptr;
    if (!node) {
        NoRoom(rx, true);
        return;
    }
    if (idr) rx->keyFrame = true;
    FillNode(rx, node, picture, length, UT_TIMELINE_VIDEO, rtpMs, sequence);
    if (idr && rx->formatPending && (Holding(rx) || ChangeFormat(rx))) {
        rx->formatHeld = Holding(rx);
        rx->formatPending = false;
        node->flags = UT_NODE_FORMAT_CHANGED;
    }
    CallMotion(rx, node->timestamp);
    UT_BUFFER_InsertAllocNode(buffer, node, 0);
}

// Ends the picture gathered so far. Parameter sets without a slice (sent
// with a time of their own) lead the next picture instead; a few kilobytes
// of them are more than any real stream sends and are dropped.
void FlushPicture(SL_RTP_RECEIVER* rx)
{
    constexpr uint32_t kLargestLeadingSets = 4096;
    if (!rx->pictureOpen) return;
    rx->pictureOpen = rx->fragmentOpen = false;
    if (!rx->pictureHasSlice && !rx->pictureBroken) {
        if (rx->frameLength > kLargestLeadingSets) rx->frameLength = 0;
        return;
    }
    const uint32_t length = rx->frameLength;
    rx->frameLength = 0;
    rx->pictureHasSlice = false;
    if (rx->pictureBroken) rx->keyFrame = false;  // a slice was lost: wait for the next IDR picture
    else QueueVideo(rx, rx->frame.get(), length, rx->pictureTime, rx->pictureSeq);
    rx->pictureBroken = false;
}

// The server ended the stream: the picture being gathered is queued (unless
// a unit of it lost its end) and the end marker follows.
void EndStream(SL_RTP_RECEIVER* rx, bool video)
{
    SL_RTP_SENDER& sender = Sender(rx, video);
    if (sender.ended) return;
    if (video) {
        if (rx->fragmentOpen) rx->pictureBroken = true;
        FlushPicture(rx);
    }
    sender.ended = true;
    UT_LOG_Printf(rx->engine ? rx->engine->log : nullptr, "rtsp: the server ended the %s stream",
                  video ? "video" : "sound");
    QueueEnd(rx, video);
}

// True when an RTCP compound packet holds a BYE that names the sender (any
// source it names, while the sender has sent nothing yet).
bool SaysGoodbye(const uint8_t* packet, uint32_t length, const SL_RTP_SENDER& sender)
{
    for (uint32_t at = 0; at + 4 <= length;) {
        if ((packet[at] >> 6) != 2) return false;
        const uint32_t bytes = (uint32_t(GetUINT16(packet + at + 2)) + 1) * 4;
        if (bytes > length - at) return false;
        const uint32_t sources = packet[at] & 0x1F;
        for (uint32_t i = 0; packet[at + 1] == RTCP_BYE && i < sources && 8 + 4 * i <= bytes; ++i) {
            const uint32_t ssrc = GetUINT32(packet + at + 4 + 4 * i);
            if (!sender.known || ssrc == sender.ssrc) return true;
        }
        at += bytes;
    }
    return false;
}

// A packet of the picture at timeMs: a packet with another time ends the
// picture gathered so far.
void EnterPicture(SL_RTP_RECEIVER* rx, uint32_t timeMs, uint16_t sequence)
{
    if (rx->pictureOpen && rx->pictureTime != timeMs) FlushPicture(rx);
    if (!rx->pictureOpen) {
        rx->pictureOpen = true;
        rx->pictureTime = timeMs;
        rx->pictureSeq = sequence;
    }
}

// Appends a kept unit behind a start code; 4 when it does not fit.
uint32_t AppendUnit(SL_RTP_RECEIVER* rx, const uint8_t* nal, uint32_t length)
{
    if (!IsKept(nal)) return QM_ERR_OK;
    if (length > SL_RTP_FRAME_BYTES - sizeof kStartCode - rx->frameLength) return QM_ERR_INVALID_DATA;
    std::memcpy(rx->frame.get() + rx->frameLength, kStartCode, sizeof kStartCode);
    std::memcpy(rx->frame.get() + rx->frameLength + sizeof kStartCode, nal, length);
    rx->frameLength += sizeof kStartCode + length;
    NoteUnit(rx, nal, length);
    return QM_ERR_OK;
}

void QueueAudio(SL_RTP_RECEIVER* rx, const uint8_t* payload, uint32_t length, uint32_t rtpMs, uint16_t sequence)
{
    if (Holding(rx) && !rx->keyFrame) return;  // held sound starts with the held pictures
    UT_BUFFER* buffer = FedBuffer(rx, false);
    UT_BUFFER_NODE* node = buffer ? UT_BUFFER_GetFreeNode(buffer, length) : nullptr;
    if (!node) {
        NoRoom(rx, false);
        return;
    }
    FillNode(rx, node, payload, length, UT_TIMELINE_AUDIO, rtpMs, sequence);
    UT_BUFFER_InsertAllocNode(buffer, node, 0);
}

uint32_t AppendStapA(SL_RTP_RECEIVER* rx, const uint8_t* payload, uint32_t length)
{
    for (uint32_t at = 1; at + 2 <= length;) {
        const uint32_t size = GetUINT16(payload + at);
        at += 2;
        if (size == 0 || size > length - at) break;  // a size past the payload ends the list
        const uint32_t rc = AppendUnit(rx, payload + at, size);
        if (rc != QM_ERR_OK) return rc;
        at += size;
    }
    return QM_ERR_OK;
}

// FU-A: the fragments of a unit are gathered in sequence order behind a
// start code; a lost fragment spoils the picture.
uint32_t AppendFuA(SL_RTP_RECEIVER* rx, const uint8_t* payload, uint32_t length, uint16_t sequence)
{
    if (length < 2) return QM_ERR_OK;
    const bool start = payload[1] & 0x80, end = payload[1] & 0x40;
    if (start) {
        if (rx->fragmentOpen) rx->pictureBroken = true;  // the previous unit lost its end
        if (sizeof kStartCode + 1 > SL_RTP_FRAME_BYTES - rx->frameLength) return QM_ERR_INVALID_DATA;
        rx->unitStart = rx->frameLength;
        std::memcpy(rx->frame.get() + rx->frameLength, kStartCode, sizeof kStartCode);
        rx->frame[rx->frameLength + sizeof kStartCode] =
            static_cast<uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F));
        rx->frameLength += sizeof kStartCode + 1;
        rx->fragmentOpen = true;
    } else if (!rx->fragmentOpen || sequence != rx->nextFragmentSeq) {
        rx->pictureBroken = true;
        if (rx->fragmentOpen) rx->frameLength = rx->unitStart;
        rx->fragmentOpen = false;
        return QM_ERR_OK;
    }
    const uint32_t data = length - 2;
    if (data > SL_RTP_FRAME_BYTES - rx->frameLength) return QM_ERR_INVALID_DATA;
    std::memcpy(rx->frame.get() + rx->frameLength, payload + 2, data);
    rx->frameLength += data;
    rx->nextFragmentSeq = static_cast<uint16_t>(sequence + 1);
    if (end) {
        rx->fragmentOpen = false;
        const uint8_t* unit = rx->frame.get() + rx->unitStart + sizeof kStartCode;
        if (IsKept(unit)) NoteUnit(rx, unit, rx->frameLength - rx->unitStart - uint32_t(sizeof kStartCode));
        else rx->frameLength = rx->unitStart;
    }
    return QM_ERR_OK;
}

// Exp-Golomb reader over an SPS with its emulation bytes removed.
class BitReader {
public:
    BitReader(const uint8_t* bytes, uint32_t length)
    {
        for (uint32_t i = 0; i < length && rbsp_.size() < 256; ++i) {
            if (i >= 2 && bytes[i] == 3 && bytes[i - 1] == 0 && bytes[i - 2] == 0) continue;
            rbsp_.push_back(bytes[i]);
        }
    }
    uint32_t Bit()
    {
        if (bit_ >= rbsp_.size() * 8) {
            bad_ = true;
            return 0;
        }
        const uint32_t value = (rbsp_[bit_ / 8] >> (7 - bit_ % 8)) & 1;
        ++bit_;
        return value;
    }
    uint32_t Bits(uint32_t n)
    {
        uint32_t value = 0;
        while (n--) value = (value << 1) | Bit();
        return value;
    }
    uint32_t Ue()
    {
        uint32_t zeros = 0;
        while (Bit() == 0 && !bad_)
            if (++zeros > 31) bad_ = true;
        return bad_ ? 0 : (1u << zeros) - 1 + Bits(zeros);
    }
    int32_t Se()
    {
        const uint32_t v = Ue();
        return (v & 1) ? int32_t((v + 1) / 2) : -int32_t(v / 2);
    }
    bool Bad() const { return bad_; }

private:
    std::vector<uint8_t> rbsp_;
    size_t bit_ = 0;
    bool bad_ = false;
};

void SkipScalingList(BitReader& r, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && !r.Bad(); ++j) {
        if (next != 0) next = (last + r.Se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// The first bytes of what a server may send between packets: a response,
// or a request of the kinds a server sends to its client.
bool CouldStartMessage(const uint8_t* bytes, uint32_t length)
{
    static const char* const kStarts[] = {"RTSP/1.0 ", "GET_PARAMETER ", "SET_PARAMETER ", "OPTIONS ",
                                          "ANNOUNCE ", "REDIRECT ",      "TEARDOWN "};
    return std::any_of(std::begin(kStarts), std::end(kStarts), [&](const char* start) {
        return std::memcmp(bytes, start, std::min<size_t>(length, std::strlen(start))) == 0;
    });
}

// Gathers a server's message and hands it over once whole; the bytes
// behind it stay for the next packet.
uint32_t GatherMessage(SL_RTP_RECEIVER* rx, const uint8_t** bytes, uint32_t* count)
{
    const uint32_t before = rx->filled;
    const uint32_t take = std::min(*count, SL_RTP_PACKET_BYTES - before);
    std::memcpy(rx->packet.get() + before, *bytes, take);
    rx->filled += take;
    const char* text = reinterpret_cast<const char*>(rx->packet.get());
    const int64_t length = SL_RTPTCP_ResponseLength(text, rx->filled, SL_RTP_PACKET_BYTES);
    if (!CouldStartMessage(rx->packet.get(), rx->filled) || length < 0) return QM_ERR_INVALID_DATA;
    const uint32_t used = length > 0 ? uint32_t(length) - before : take;
    *bytes += used;
    *count -= used;
    if (length == 0) return QM_ERR_OK;
    rx->filled = 0;
    rx->inMessage = false;
    return rx->onMessage ? rx->onMessage(rx->owner, text, uint32_t(length)) : QM_ERR_OK;
}

}  // namespace

uint32_t SL_RTP_Init(SL_RTP_RECEIVER* rx)
{
    rx->packet.reset(new (std::nothrow) uint8_t[SL_RTP_PACKET_BYTES]);
    rx->frame.reset(new (std::nothrow) uint8_t[SL_RTP_FRAME_BYTES]);
    return rx->packet && rx->frame ? QM_ERR_OK : QM_ERR_NO_MEMORY;
}

void SL_RTP_KnowParameterSets(SL_RTP_RECEIVER* rx, const std::vector<std::vector<uint8_t>>& config)
{
    for (const auto& record : config) {
        const uint32_t type = record.empty() ? UT_FRAME_UNKNOWN : UT_GetH264FrameType(record.data(), 0);
        if (type == UT_H264_FRAME_SPS) rx->sps = record;
        else if (type == UT_H264_FRAME_PPS) rx->pps = record;
    }
}

void SL_RTP_Restart(SL_RTP_RECEIVER* rx)
{
    rx->pictureOpen = rx->fragmentOpen = rx->pictureBroken = rx->pictureHasSlice = false;
    rx->frameLength = 0;
    rx->keyFrame = false;
    rx->videoSender.endQueued = rx->audioSender.endQueued = false;
}

void SL_RTP_Feed(SL_RTP_RECEIVER* rx, bool playing)
{
    const bool first = playing && !rx->played;
    rx->feeding = playing;
    rx->played = rx->played || playing;
    if (!first || !rx->url) return;
    if (rx->formatHeld) ChangeFormat(rx);
    rx->formatHeld = false;
    for (const bool video : {true, false}) {
        UT_BUFFER* held = (video ? rx->url->pVideoPreDecode : rx->url->pAudioPreDecode).load();
        if (held && !IL_IsStreamDrained(rx->url, video ? rx->videoStreamId : rx->audioStreamId))
            DropQueued(rx, video, held);
    }
}

void SL_RTP_EndSession(SL_RTP_RECEIVER* rx)
{
    if (!rx->media) return;
    for (const SDP_MEDIA& media : *rx->media) EndStream(rx, media.type == QM_STREAM_VIDEO);
}

bool SL_RTP_Ended(const SL_RTP_RECEIVER* rx)
{
    return rx->media && !rx->media->empty() &&
           std::all_of(rx->media->begin(), rx->media->end(),
                       [rx](const SDP_MEDIA& m) { return Sender(rx, m.type == QM_STREAM_VIDEO).ended; });
}

bool SL_RTP_QueueEnds(SL_RTP_RECEIVER* rx)
{
    const bool video = QueueEnd(rx, true);
    return QueueEnd(rx, false) && video;
}

uint32_t SL_RTPTCP_InterleavedPacketReAssemble(SL_RTP_RECEIVER* rx, const uint8_t* bytes, uint32_t count)
{
    while (count > 0) {
        if (rx->filled == 0 && bytes[0] != '$') rx->inMessage = true;
        if (rx->inMessage) {
            const uint32_t rc = GatherMessage(rx, &bytes, &count);
            if (rc != QM_ERR_OK) return rc;
            continue;
        }
        if (rx->filled < 4) {
            const uint32_t take = std::min(4 - rx->filled, count);
            std::memcpy(rx->packet.get() + rx->filled, bytes, take);
            rx->filled += take;
            bytes += take;
            count -= take;
            if (rx->filled < 4) break;
            rx->length = GetUINT16(rx->packet.get() + 2);
        }
        const uint32_t take = std::min(rx->length - (rx->filled - 4), count);
        std::memcpy(rx->packet.get() + rx->filled, bytes, take);
        rx->filled += take;
        bytes += take;
        count -= take;
        if (rx->filled - 4 < rx->length) break;
        rx->filled = 0;
        const uint32_t rc = SL_RTPTCP_RTPPacketReAssemble(rx, rx->packet.get() + 4, rx->length, rx->packet[1]);
        if (rc != QM_ERR_OK) return rc;
    }
    return QM_ERR_OK;
}

uint32_t SL_RTPTCP_RTPPacketReAssemble(SL_RTP_RECEIVER* rx, const uint8_t* packet, uint32_t length,
                                       uint8_t channel)
{
    if (!rx->media) return QM_ERR_OK;
    for (const SDP_MEDIA& media : *rx->media) {
        if (media.rtcpChannel != channel) continue;
        const bool video = media.type == QM_STREAM_VIDEO;
        if (SaysGoodbye(packet, length, Sender(rx, video))) EndStream(rx, video);
        return QM_ERR_OK;
    }
    if (length < 12 || (packet[0] >> 6) != 2) return QM_ERR_OK;
    const bool padding = packet[0] & 0x20, extension = packet[0] & 0x10;
    uint32_t header = 12 + 4u * (packet[0] & 0x0F);
    if (extension) {
        if (header + 4 > length) return QM_ERR_OK;
        header += 4 + 4u * GetUINT16(packet + header + 2);
    }
    const uint32_t pad = padding ? packet[length - 1] : 0;
    if (header + pad >= length) return QM_ERR_OK;
    const uint8_t payloadType = packet[1] & 0x7F;
    const uint16_t sequence = GetUINT16(packet + 2);
    const uint32_t timestamp = GetUINT32(packet + 4);
    const uint8_t* payload = packet + header;
    const uint32_t payloadLength = length - header - pad;
    for (const SDP_MEDIA& media : *rx->media) {
        if (media.channel != channel || media.payloadType != payloadType) continue;
        SL_RTP_SENDER& sender = Sender(rx, media.type == QM_STREAM_VIDEO);
        if (sender.ended) continue;
        sender.ssrc = GetUINT32(packet + 8);
        sender.known = true;
        const uint32_t rtpMs = media.clockRate ? uint32_t(uint64_t(timestamp) * 1000 / media.clockRate) : 0;
        if (media.codec == QM_CODEC_H264) {
            const uint32_t rc =
                SL_RTPTCP_RTPH264ReAssemble(rx, payload, payloadLength, rtpMs, sequence, packet[1] & 0x80);
            if (rc != QM_ERR_OK) return rc;
        } else if (IsG726(media.codec)) {
            QueueAudio(rx, payload, payloadLength, rtpMs, sequence);
        }
    }
    return QM_ERR_OK;
}

uint32_t SL_RTPTCP_RTPH264ReAssemble(SL_RTP_RECEIVER* rx, const uint8_t* payload, uint32_t length, uint32_t timeMs,
                                     uint16_t sequence, bool marker)
{
    if (length == 0) return QM_ERR_OK;
    const uint8_t type = payload[0] & 0x1F;
    if (!(type >= 1 && type <= 23) && type != NAL_STAP_A && type != NAL_FU_A) return QM_ERR_OK;
    EnterPicture(rx, timeMs, sequence);
    uint32_t rc = QM_ERR_OK;
    if (type == NAL_STAP_A) rc = AppendStapA(rx, payload, length);
    else if (type == NAL_FU_A) rc = AppendFuA(rx, payload, length, sequence);
    else rc = AppendUnit(rx, payload, length);
    if (rc != QM_ERR_OK) {
        SL_RTP_Restart(rx);
        return rc;
    }
    if (marker) FlushPicture(rx);
    return QM_ERR_OK;
}

bool SL_H264_PictureSize(const uint8_t* sps, uint32_t length, uint16_t* width, uint16_t* height)
{
    if (!sps || length < 4 || (sps[0] & 0x1F) != 7) return false;
    BitReader r(sps + 1, length - 1);
    const uint32_t profile = r.Bits(8);
    r.Bits(16);  // constraint flags, level
    r.Ue();      // parameter set id
    uint32_t chromaFormat = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134) {
        chromaFormat = r.Ue();
        if (chromaFormat == 3) r.Bit();
        r.Ue();
        r.Ue();
        r.Bit();
        if (r.Bit())
            for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); ++i)
                if (r.Bit()) SkipScalingList(r, i < 6 ? 16 : 64);
    }
    r.Ue();  // log2 of the largest frame number
    const uint32_t pocType = r.Ue();
    if (pocType == 0) {
        r.Ue();
    } else if (pocType == 1) {
        r.Bit();
        r.Se();
        r.Se();
        const uint32_t cycle = r.Ue();
        for (uint32_t i = 0; i < cycle && i < 256 && !r.Bad(); ++i) r.Se();
    }
    r.Ue();
    r.Bit();
    const uint32_t mbWidth = r.Ue() + 1, mapHeight = r.Ue() + 1;
    const uint32_t frameMbsOnly = r.Bit();
    if (!frameMbsOnly) r.Bit();
    r.Bit();
    uint32_t crop[4] = {0, 0, 0, 0};
    if (r.Bit())
        for (uint32_t& c : crop) c = r.Ue();
    if (r.Bad()) return false;
    const uint32_t cropX = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
    const uint32_t cropY = (chromaFormat == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const uint64_t w = uint64_t(mbWidth) * 16, h = uint64_t(mapHeight) * 16 * (2 - frameMbsOnly);
    const uint64_t cutW = uint64_t(crop[0] + crop[1]) * cropX, cutH = uint64_t(crop[2] + crop[3]) * cropY;
    if (cutW >= w || cutH >= h || w - cutW > 0xFFFF || h - cutH > 0xFFFF) return false;
    *width = static_cast<uint16_t>(w - cutW);
    *height = static_cast<uint16_t>(h - cutH);
    return true;
}
