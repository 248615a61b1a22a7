#include "SL_RTPTCP.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "IL.h"
#include "PL_File.h"
#include "SL_Live.h"
#include "UT_BUFFER.h"

namespace {

constexpr uint32_t kResponseBytes = 16384;
constexpr uint32_t kReceiveBytes = 2000;
constexpr uint32_t kLineBytes = 999;
constexpr uint32_t kMaxMedia = 4;
constexpr const char* kDefaultAgent = "Halvion";
constexpr uint32_t kVideoNodes = 96, kAudioNodes = 150;
constexpr uint32_t kVideoSmallest = 96, kAudioSmallest = 150;
// A queue must hold the largest unit the assembly can give, and a stream
// whose SDP names no bit rate still gets one.
constexpr uint32_t kVideoQueueFloor = SL_RTP_FRAME_BYTES + 4 + 16;
constexpr uint32_t kAudioQueueFloor = 20480;

bool StartsWith(const char* line, size_t length, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    return length >= n && strncasecmp(line, prefix, n) == 0;
}

uint32_t Number(const char* text, const char* end)
{
    uint64_t value = 0;
    while (text < end && *text == ' ') ++text;
    for (; text < end && *text >= '0' && *text <= '9'; ++text) value = std::min<uint64_t>(value * 10 + uint32_t(*text - '0'), UINT32_MAX);
    return static_cast<uint32_t>(value);
}

template <class F>
void ForEachLine(const char* text, uint32_t length, bool stopAtBlank, F line)
{
    SL_ForEachLine(text, length, stopAtBlank, kLineBytes, line);
}

// ---- SDP -------------------------------------------------------------------------

struct SdpSection {
    SDP_MEDIA media;
    bool open = false;   // an "m=" line of this type was seen
    bool found = false;  // its codec is one the source takes
    bool rateFromCodec = false;
};

void TakeSpropSets(SDP_MEDIA* media, const char* value, const char* end)
{
    while (value < end && media->config.size() < QM_MAX_CONFIG_BLOBS) {
        const char* comma = std::find(value, end, ',');
        const char* stop = std::find_if(value, comma, [](char c) { return c == ';' || c == ' '; });
        std::vector<uint8_t> bytes(size_t(stop - value) / 4 * 3 + 3);
        const int32_t n = PL_Base64Decode(value, uint32_t(stop - value), bytes.data(), uint32_t(bytes.size()), 1);
        if (n > 0) {
            bytes.resize(size_t(n));
            media->config.push_back(std::move(bytes));
        }
        if (stop != comma) break;
        value = comma + (comma < end ? 1 : 0);
    }
}

void SdpAttribute(SdpSection* section, bool video, const char* a, const char* end)
{
    SDP_MEDIA& m = section->media;
    const size_t n = size_t(end - a);
    auto payloadMatches = [&](const char* after) {
        return Number(after, end) == m.payloadType && after < end && *after >= '0' && *after <= '9';
    };
    auto afterPayload = [&](const char* after) {
        const char* blank = std::find(after, end, ' ');
        return blank < end ? blank + 1 : end;
    };
    if (StartsWith(a, n, "rtpmap:") && payloadMatches(a + 7)) {
        const char* name = afterPayload(a + 7);
        const char* slash = std::find(name, end, '/');
        const uint32_t clock = slash < end ? Number(slash + 1, end) : 0;
        if (video && StartsWith(name, size_t(end - name), "H264")) {
            m.codec = QM_CODEC_H264;
            m.clockRate = clock;
            section->found = true;
            return;
        }
        static const struct { const char* name; uint32_t codec, kbit; } kG726[] = {
            {"G726-16", QM_CODEC_G726_16, 16}, {"G726-24", QM_CODEC_G726_24, 24},
            {"G726-32", QM_CODEC_G726_32, 32}, {"G726-40", QM_CODEC_G726_40, 40}};
        for (const auto& g : kG726)
            if (!video && size_t(slash - name) == std::strlen(g.name) && StartsWith(name, size_t(slash - name), g.name)) {
                m.codec = g.codec;
                m.bitrate = g.kbit;
                m.bitsPerSample = 16;
                m.channels = 1;
                m.clockRate = clock;
                section->found = section->rateFromCodec = true;
            }
    } else if (video && StartsWith(a, n, "framesize:") && payloadMatches(a + 10)) {
        const char* size = afterPayload(a + 10);
        const char* dash = std::find(size, end, '-');
        m.width = static_cast<uint16_t>(std::min<uint32_t>(Number(size, dash), 0xFFFF));
        if (dash < end) m.height = static_cast<uint16_t>(std::min<uint32_t>(Number(dash + 1, end), 0xFFFF));
    } else if (video && StartsWith(a, n, "fmtp:") && payloadMatches(a + 5)) {
        for (const char* p = afterPayload(a + 5); p < end;) {
            while (p < end && (*p == ' ' || *p == ';')) ++p;
            const char* semi = std::find(p, end, ';');
            if (StartsWith(p, size_t(semi - p), "sprop-parameter-sets=")) TakeSpropSets(&m, p + 21, semi);
            p = semi;
        }
    } else if (StartsWith(a, n, "control:")) {
        m.control.assign(a + 8, end);
    }
}

void SdpInformation(SL_RTSP_DESCRIPTION* out, const char* line, size_t length)
{
    if (length <= 10) return;  // the items start at the line's eleventh character
    const char* end = line + length;
    for (const char* p = line + 10; p < end;) {
        while (p < end && (*p == ';' || *p == ' ' || *p == '\t')) ++p;
        const char* stop = std::find_if(p, end, [](char c) { return c == ';' || c == ' ' || c == '\t'; });
        const size_t n = size_t(stop - p);
        if (StartsWith(p, n, "model=")) out->model.assign(p + 6, stop);
        else if (StartsWith(p, n, "fwv=")) out->firmware.assign(p + 4, stop);
        else if (StartsWith(p, n, "sn=")) out->serial.assign(p + 3, stop);
        p = stop;
    }
}

// ---- responses ---------------------------------------------------------------------

bool RefusedStatus(uint32_t status)
{
    return status == 300 || status == 405 || (status >= 451 && status <= 461);
}

std::string SessionToken(const char* value, const char* end)
{
    while (value < end && (*value == ' ' || *value == '\t')) ++value;
    const char* stop = std::find_if(value, end, [](char c) { return c == ';' || c == ' ' || c == '\t'; });
    return std::string(value, stop);
}

bool IsDigit(const char* at, const char* end)
{
    return at < end && *at >= '0' && *at <= '9';
}

// Channels of a Transport header's "interleaved=" parameter, RTP and RTCP
// ("0-1"); -1 for a channel it does not name.
void InterleavedChannels(const char* value, const char* end, int* rtp, int* rtcp)
{
    *rtp = *rtcp = -1;
    const char* key = "interleaved=";
    const char* found = std::search(value, end, key, key + std::strlen(key));
    if (found == end) return;
    const char* digits = found + std::strlen(key);
    if (!IsDigit(digits, end)) return;
    *rtp = int(std::min<uint32_t>(Number(digits, end), 255));
    const char* dash = std::find_if(digits, end, [](char c) { return c < '0' || c > '9'; });
    if (dash < end && *dash == '-' && IsDigit(dash + 1, end))
        *rtcp = int(std::min<uint32_t>(Number(dash + 1, end), 255));
}

}  // namespace

void SL_RTPTCP_ParsingSDP(SL_RTSP_DESCRIPTION* out, const char* body, uint32_t length)
{
    SdpSection sections[2];  // video, audio
    SdpSection* current = nullptr;
    ForEachLine(body, length, false, [&](const char* line, size_t n) {
        const char* end = line + n;
        if (StartsWith(line, n, "m=")) {
            current = nullptr;
            const bool video = StartsWith(line, n, "m=video "), audio = StartsWith(line, n, "m=audio ");
            SdpSection* section = video ? &sections[0] : audio ? &sections[1] : nullptr;
            if (!section || section->open) return;  // further sections of a kind are not taken
            section->open = true;
            section->media.type = video ? QM_STREAM_VIDEO : QM_STREAM_AUDIO;
            const char* p = line + 8;
            for (int word = 0; word < 2 && p < end; ++word) {
                p = std::find(p, end, ' ');
                if (p < end) ++p;
            }
            section->media.payloadType = Number(p, end);
            current = section;
        } else if (StartsWith(line, n, "s=")) {
            out->name.assign(line + 2, end);
        } else if (StartsWith(line, n, "i=")) {
            SdpInformation(out, line, n);
        } else if (current && StartsWith(line, n, "b=AS:")) {
            if (!current->rateFromCodec) current->media.bitrate = Number(line + 5, end);
        } else if (current && StartsWith(line, n, "a=")) {
            SdpAttribute(current, current == &sections[0], line + 2, end);
        }
    });
    for (SdpSection& s : sections) {
        if (!s.found || out->media.size() >= kMaxMedia) continue;
        SDP_MEDIA& m = s.media;
        m.bitrate <<= 10;
        if (m.type == QM_STREAM_VIDEO && (m.width == 0 || m.height == 0) && !m.config.empty())
            SL_H264_PictureSize(m.config[0].data(), uint32_t(m.config[0].size()), &m.width, &m.height);
        if (m.clockRate == 0) m.clockRate = m.type == QM_STREAM_VIDEO ? 90000 : 8000;  // RFC 6184, RFC 3551
        out->media.push_back(std::move(m));
    }
}

int64_t SL_RTPTCP_ResponseLength(const char* bytes, uint32_t length, uint32_t limit)
{
    const char* end = bytes + length;
    const char* blank = std::search(bytes, end, "\r\n\r\n", "\r\n\r\n" + 4);
    if (blank == end) return length >= limit ? -1 : 0;
    const uint32_t header = uint32_t(blank - bytes) + 4;
    uint64_t body = 0;
    bool bad = false;
    ForEachLine(bytes, header, true, [&](const char* line, size_t n) {
        if (!StartsWith(line, n, "Content-Length:")) return;
        const char* v = line + 15;
        while (v < line + n && *v == ' ') ++v;
        if (v == line + n || *v < '0' || *v > '9') bad = true;
        body = Number(v, line + n);
    });
    if (bad || header + body > limit) return -1;
    return header + body <= length ? int64_t(header + body) : 0;
}

uint32_t SL_RTPTCP_ParsingResponse(SL_RTSP_DESCRIPTION* out, const char* response, uint32_t length, uint32_t cseq)
{
    const char* end = response + length;
    const char* blank = std::search(response, end, "\r\n\r\n", "\r\n\r\n" + 4);
    if (blank == end) return QM_ERR_INVALID_DATA;
    uint32_t status = 0, answeredCSeq = 0;
    bool sdp = false, sessionChanged = false;
    out->interleaved = out->interleavedRtcp = -1;
    ForEachLine(response, uint32_t(blank - response) + 4, true, [&](const char* line, size_t n) {
        const char* lineEnd = line + n;
        if (StartsWith(line, n, "RTSP/1.0 ")) {
            status = Number(line + 9, lineEnd);
        } else if (StartsWith(line, n, "CSeq:")) {
            answeredCSeq = Number(line + 5, lineEnd);
        } else if (StartsWith(line, n, "Content-Type:")) {
            const char* v = line + 13;
            while (v < lineEnd && *v == ' ') ++v;
            sdp = StartsWith(v, size_t(lineEnd - v), "application/sdp");
        } else if (StartsWith(line, n, "Session:")) {
            const std::string token = SessionToken(line + 8, lineEnd);
            if (out->session.empty()) out->session = token;
            else if (token != out->session) sessionChanged = true;
        } else if (StartsWith(line, n, "Transport:")) {
            InterleavedChannels(line + 10, lineEnd, &out->interleaved, &out->interleavedRtcp);
        }
    });
    if (RefusedStatus(status)) return QM_ERR_NOT_SUPPORTED;
    if (status == 401) return QM_ERR_UNAUTHORIZED;
    if (status < 200 || status > 299 || answeredCSeq != cseq || sessionChanged) return QM_ERR_INVALID_DATA;
    if (sdp) SL_RTPTCP_ParsingSDP(out, blank + 4, uint32_t(end - blank - 4));
    return QM_ERR_OK;
}

// ---- the source ----------------------------------------------------------------------

struct SL_RTPTCP {
    SL_LIVE live;
    std::string url;    // sent as the client gave it
    std::string agent;
    std::string host;
    uint16_t port = 0;
    uint32_t cseq = 0;
    SL_RTSP_DESCRIPTION description;
    SL_RTP_RECEIVER rx;
    std::unique_ptr<char[]> response;  // kResponseBytes
    uint32_t responseFilled = 0;
    std::unique_ptr<uint8_t[]> receive;  // kReceiveBytes
};

namespace {

char* HeapText(const std::string& text)
{
    if (text.empty()) return nullptr;
    char* copy = static_cast<char*>(PL_MemAlloc(uint32_t(text.size() + 1)));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Receives until one whole response is in, within one connect time-out for
// the whole response however the server spreads its bytes; bytes behind it
// stay in the response buffer for the next response or the interleaved
// packets.
uint32_t ReadResponse(SL_RTPTCP* s, uint32_t* responseLength)
{
    const uint64_t deadline = SL_LiveDeadline(SL_LiveGetTimeouts().connectMs);
    for (;;) {
        const int64_t complete = SL_RTPTCP_ResponseLength(s->response.get(), s->responseFilled, kResponseBytes);
        if (complete < 0) return QM_ERR_INVALID_DATA;
        if (complete > 0) {
            *responseLength = uint32_t(complete);
            return QM_ERR_OK;
        }
        uint32_t n = 0;
        const uint32_t rc = SL_LiveReceive(&s->live, s->response.get() + s->responseFilled,
                                           kResponseBytes - s->responseFilled, deadline, &n);
        if (rc == QM_ERR_TIMEOUT) return QM_ERR_CONNECTION_CLOSED;  // an open without an answer in time
        if (rc != QM_ERR_OK) return rc;
        s->responseFilled += n;
    }
}

uint32_t Exchange(SL_RTPTCP* s, const std::string& request)
{
    uint32_t rc = SL_LiveSend(&s->live, request.data(), uint32_t(request.size()));
    uint32_t length = 0;
    if (rc == QM_ERR_OK) rc = ReadResponse(s, &length);
    if (rc != QM_ERR_OK) return rc;
    rc = SL_RTPTCP_ParsingResponse(&s->description, s->response.get(), length, s->cseq);
    s->responseFilled -= length;
    std::memmove(s->response.get(), s->response.get() + length, s->responseFilled);
    return rc;
}

std::string ControlTarget(const SL_RTPTCP* s, const SDP_MEDIA& media)
{
    if (media.control.empty()) return s->url;
    if (StartsWith(media.control.c_str(), media.control.size(), "rtsp://")) return media.control;
    return s->url + "/" + media.control;
}

// Sets up a stream on the channel pair asked for; its packets are then
// taken from the channels the server's answer confirms (RTCP on the one
// after RTP's when the answer names only one).
uint32_t Setup(SL_RTPTCP* s, SDP_MEDIA& media, uint32_t channel)
{
    const std::string transport = "RTP/AVP/TCP;interleaved=" + std::to_string(channel) + "-" +
                                  std::to_string(channel + 1);
    std::string request = "SETUP " + ControlTarget(s, media) + " RTSP/1.0\r\nCSeq: " + std::to_string(++s->cseq) +
                          "\r\nTransport: " + transport + "\r\n";
    if (!s->description.session.empty()) request += "Session: " + s->description.session + "\r\n";
    request += "User-Agent: QVRMME/1.0\r\n\r\n";
    const uint32_t rc = Exchange(s, request);
    if (rc != QM_ERR_OK) return rc;
    media.channel = s->description.interleaved >= 0 ? s->description.interleaved : int(channel);
    media.rtcpChannel = s->description.interleavedRtcp >= 0 ? s->description.interleavedRtcp : media.channel + 1;
    return rc;
}

// The URL's streams and queues from the descriptions.
uint32_t SetURLInfo(SL_RTPTCP* s)
{
    QVRMME_URL_INFO described{};
    uint32_t rc = QM_ERR_OK;
    for (const SDP_MEDIA& m : s->description.media) {
        QVRMME_STREAM_INFO* stream = QM_NewStreamInfo();
        if (!stream) {
            rc = QM_ERR_NO_MEMORY;
            break;
        }
        described.pStream[described.streamCount++] = stream;
        const bool video = m.type == QM_STREAM_VIDEO;
        stream->streamId = video ? 1 : 2;
        stream->type = video ? QM_STREAM_VIDEO : QM_STREAM_AUDIO;
        stream->codec = m.codec;
        for (const auto& config : m.config)
            if (QM_AddStreamConfigBlob(stream, config.data(), uint32_t(config.size())) != QM_ERR_OK) rc = QM_ERR_NO_MEMORY;
        if (video) SL_RTP_KnowParameterSets(&s->rx, m.config);
        stream->width = m.width;
        stream->height = m.height;
        stream->channels = m.channels;
        stream->bitsPerSample = m.bitsPerSample;
        stream->sampleRate = video ? 0 : m.clockRate;
        stream->bitrate = m.bitrate;
        stream->decodable = 1;
        stream->timestamp = 0xFFFFFFFFu;
        stream->preDecodeBytes = SL_QueueBytes(m.bitrate, 5, 0, 0, 0, video ? kVideoQueueFloor : kAudioQueueFloor,
                                               video ? kVideoQueueFloor : kAudioQueueFloor);
        UT_BUFFER* buffer = nullptr;
        if (rc == QM_ERR_OK)
            rc = UT_BUFFER_Create(&buffer, video ? kVideoNodes : kAudioNodes, stream->preDecodeBytes,
                                  video ? kVideoSmallest : kAudioSmallest, UT_BUFFER_OrderBefore);
        if (buffer) (video ? s->live.url->pVideoPreDecode : s->live.url->pAudioPreDecode) = buffer;
        if (rc != QM_ERR_OK) break;
    }
    SL_PublishStreams(s->live.engine, s->live.url, described, false, &s->rx.videoStreamId, &s->rx.audioStreamId);
    std::lock_guard<std::mutex> lock(s->live.engine->urlLock);
    QVRMME_URL_INFO& info = s->live.url->info;
    info.pName = HeapText(s->description.name);
    info.pSerial = HeapText(s->description.serial);
    info.pFirmware = HeapText(s->description.firmware);
    info.pModel = HeapText(s->description.model);
    info.duration = 0;
    return rc;
}

// Connection, requests and stream set-up; 0 when the session plays.
uint32_t StartSession(SL_RTPTCP* s)
{
    uint32_t rc = SL_LiveConnect(&s->live, s->host.c_str(), s->port);
    if (rc != QM_ERR_OK) return rc;
    const std::string describe = "DESCRIBE " + s->url + " RTSP/1.0\r\nCSeq: " + std::to_string(++s->cseq) +
               "\r\nAccept: application/sdp\r\nUser-Agent: " + s->agent + "\r\n\r\n";
    if ((rc = Exchange(s, describe)) != QM_ERR_OK) return rc;
    auto video = std::find_if(s->description.media.begin(), s->description.media.end(),
                              [](const SDP_MEDIA& m) { return m.type == QM_STREAM_VIDEO && m.codec == QM_CODEC_H264; });
    if (video == s->description.media.end()) return QM_ERR_INVALID_DATA;
    if ((rc = Setup(s, *video, 0)) != QM_ERR_OK) return rc;
    if (s->description.session.empty()) return QM_ERR_INVALID_DATA;
    // A server sends only what was set up: the sound stream is set up too,
    // and left out of the URL when the server refuses it.
    auto audio = std::find_if(s->description.media.begin(), s->description.media.end(),
                              [](const SDP_MEDIA& m) { return m.type == QM_STREAM_AUDIO; });
    if (audio != s->description.media.end()) {
        rc = Setup(s, *audio, 2);
        if (rc == SL_LIVE_CLOSING) return rc;
        if (rc != QM_ERR_OK) s->description.media.erase(audio);
    }
    const std::string play = "PLAY " + s->url + " RTSP/1.0\r\nCSeq: " + std::to_string(++s->cseq) +
                             "\r\nSession: " + s->description.session + "\r\nUser-Agent: QVRMME/1.0\r\n\r\n";
    if ((rc = Exchange(s, play)) != QM_ERR_OK) return rc;
    return SetURLInfo(s);
}

// A message of the server between the packets. A request is answered, so
// that a server checking that its client is there (GET_PARAMETER or
// OPTIONS) keeps the session, and a server ending the session itself
// (TEARDOWN) ends the streams; others are declined. Responses (to nothing
// this client still waits for) are passed over.
uint32_t AnswerServerMessage(void* owner, const char* text, uint32_t length)
{
    auto* s = static_cast<SL_RTPTCP*>(owner);
    if (StartsWith(text, length, "RTSP/")) return QM_ERR_OK;
    uint32_t cseq = 0;
    ForEachLine(text, length, true, [&](const char* line, size_t n) {
        if (StartsWith(line, n, "CSeq:")) cseq = Number(line + 5, line + n);
    });
    const bool keepAlive = StartsWith(text, length, "GET_PARAMETER ") || StartsWith(text, length, "OPTIONS ");
    const bool teardown = StartsWith(text, length, "TEARDOWN ");
    char answer[80];
    const int n = std::snprintf(answer, sizeof answer, "RTSP/1.0 %s\r\nCSeq: %u\r\n\r\n",
                                keepAlive || teardown ? "200 OK" : "501 Not Implemented", cseq);
    const uint32_t rc = SL_LiveSend(&s->live, answer, uint32_t(n));
    if (!teardown) return rc;
    SL_RTP_EndSession(&s->rx);
    return rc == SL_LIVE_CLOSING ? rc : QM_ERR_OK;  // a server that tore down may not take the answer
}

// Interleaved packets (those that came with the PLAY response first) until
// the server ended the streams, the session fails or the source closes.
void ReceiveLoop(SL_RTPTCP* s)
{
    uint32_t rc = SL_RTPTCP_InterleavedPacketReAssemble(&s->rx, reinterpret_cast<uint8_t*>(s->response.get()),
                                                        s->responseFilled);
    s->responseFilled = 0;
    while (rc == QM_ERR_OK && !SL_RTP_Ended(&s->rx)) {
        SL_RTP_QueueEnds(&s->rx);
        uint32_t n = 0;
        rc = SL_LiveReceive(&s->live, s->receive.get(), kReceiveBytes,
                            SL_LiveDeadline(SL_LiveGetTimeouts().silenceMs), &n);
        if (rc != QM_ERR_OK) break;
        rc = SL_RTPTCP_InterleavedPacketReAssemble(&s->rx, s->receive.get(), n);
    }
    if (rc != QM_ERR_OK && rc != SL_LIVE_CLOSING) SL_LiveAnswer(&s->live, SL_MSG_ERROR, rc);
}

// After the server ended the streams: their end markers go into the queues
// (again after each stop, which empties them) as room comes, and commands
// are answered until the close.
void AwaitCloseAfterEnd(SL_RTPTCP* s)
{
    constexpr uint32_t kRoomWaitMs = 5;
    for (bool open = true; open;) {
        const bool queued = SL_RTP_QueueEnds(&s->rx);
        open = SL_LiveAwaitCommands(&s->live, queued ? SL_LIVE_FOREVER : kRoomWaitMs);
    }
}

void StartFeeding(void* owner)
{
    SL_RTP_Feed(&static_cast<SL_RTPTCP*>(owner)->rx, true);
}

void ForgetReception(void* owner)
{
    SL_RTP_RECEIVER* rx = &static_cast<SL_RTPTCP*>(owner)->rx;
    SL_RTP_Feed(rx, false);
    SL_RTP_Restart(rx);
}

uint32_t ThreadFunc(void* context)
{
    auto* s = static_cast<SL_RTPTCP*>(context);
    uint32_t rc = SL_RTP_Init(&s->rx);
    if (rc == QM_ERR_OK) rc = StartSession(s);
    if (rc != SL_LIVE_CLOSING) {
        SL_LiveAnswer(&s->live, SL_MSG_OPENED, rc);
        if (rc == QM_ERR_OK) ReceiveLoop(s);
        if (s->live.sock >= 0) PL_SockShutdown(s->live.sock);
        if (SL_RTP_Ended(&s->rx)) AwaitCloseAfterEnd(s);
        SL_LiveIdle(&s->live);
    }
    SL_LiveFinish(&s->live);
    return 0;
}

}  // namespace

uint32_t SL_RTPTCP_Open(SL_RTPTCP** outSource, QVRMME_CTX* engine, const UT_URL* parsed, IL_URL_CTX* url,
                        UT_MSGQ* parentQueue)
{
    if (!outSource || !url || !parentQueue || !engine || SL_LiveCheckAddress(parsed) != QM_ERR_OK)
        return QM_ERR_INVALID_ARG;
    const char* agent = url->info.pUserAgent ? url->info.pUserAgent : kDefaultAgent;
    // The URL and the agent go into request lines as they are; a blank in
    // the URL would end the request line's URL field early.
    if (!url->info.pURL || SL_HasControlChar(url->info.pURL) || std::strchr(url->info.pURL, ' ') ||
        SL_HasControlChar(agent))
        return QM_ERR_INVALID_ARG;
    auto* s = new (std::nothrow) SL_RTPTCP;
    if (!s) return QM_ERR_NO_MEMORY;
    s->live.engine = engine;
    s->live.url = url;
    s->live.answers = parentQueue;
    s->live.owner = s;
    s->live.onPlay = StartFeeding;
    s->live.onStop = ForgetReception;
    s->url = url->info.pURL;
    s->agent = agent;
    s->host = parsed->host;
    s->port = static_cast<uint16_t>(parsed->port);
    s->rx.engine = engine;
    s->rx.url = url;
    s->rx.media = &s->description.media;
    s->rx.onMessage = AnswerServerMessage;
    s->rx.owner = s;
    s->response.reset(new (std::nothrow) char[kResponseBytes]);
    s->receive.reset(new (std::nothrow) uint8_t[kReceiveBytes]);
    uint32_t rc = s->response && s->receive ? QM_ERR_OK : QM_ERR_NO_MEMORY;
    if (rc == QM_ERR_OK) rc = SL_LiveStart(&s->live, ThreadFunc, s);
    if (rc != QM_ERR_OK) {
        delete s;
        return rc;
    }
    *outSource = s;
    return QM_ERR_OK;
}

uint32_t SL_RTPTCP_Play(SL_RTPTCP* source)
{
    return source ? SL_LiveCommand(&source->live, SL_MSG_PLAY) : QM_ERR_INVALID_ARG;
}

uint32_t SL_RTPTCP_Stop(SL_RTPTCP* source)
{
    return source ? SL_LiveCommand(&source->live, SL_MSG_STOP) : QM_ERR_INVALID_ARG;
}

uint32_t SL_RTPTCP_Close(SL_RTPTCP* source)
{
    return source ? SL_LiveCommand(&source->live, SL_MSG_CLOSE) : QM_ERR_INVALID_ARG;
}

uint32_t SL_RTPTCP_Delete(SL_RTPTCP* source)
{
    if (!source) return QM_ERR_INVALID_ARG;
    SL_LiveDelete(&source->live);
    delete source;
    return QM_ERR_OK;
}

const SL_TYPED_SOURCE SL_RTPTCP_TYPED = {
    SL_TYPE_RTSP,
    [](void** out, const SL_OPEN_ARGS& a) {
        SL_RTPTCP* source = nullptr;
        const uint32_t rc = SL_RTPTCP_Open(&source, a.engine, a.parsed, a.url, a.answers);
        *out = source;
        return rc;
    },
    [](void* h) { return SL_RTPTCP_Play(static_cast<SL_RTPTCP*>(h)); },
    nullptr,
    [](void* h) { return SL_RTPTCP_Stop(static_cast<SL_RTPTCP*>(h)); },
    nullptr,
    [](void* h) { return SL_RTPTCP_Close(static_cast<SL_RTPTCP*>(h)); },
    [](void* h) { return SL_RTPTCP_Delete(static_cast<SL_RTPTCP*>(h)); },
};
