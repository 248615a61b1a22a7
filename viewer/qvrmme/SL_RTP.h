#pragma once

// RTP reception of the RTSP client: "$"-framed interleaved packets taken out
// of the TCP byte stream, RTP headers read, H.264 depacketised (single NAL
// units, STAP-A, FU-A), G.726 taken as it comes, RTP times turned into
// continuous sample times and the samples queued in the URL's pre-decode
// buffers. Video times keep the RTP times' order, so that pictures with
// B-frames, which come in decode order, carry their presentation times. A video sample is one picture: the slices that share an RTP time
// (a picture may come in several slices), each behind a start code, with
// the parameter sets the server sent in band in front; the marker bit or
// the next RTP time ends it. A sequence parameter set that differs from the
// one in effect (the SDP's, or none) makes the next IDR picture a format
// change: the stream record takes the new sets, and the decode and render
// layers follow at that picture with the size its own sets give. The server
// sends from its answer to PLAY on, before the engine plays: until the
// engine first plays, what comes is held in the queues from the first IDR
// picture on, so that play starts with the first picture (a queue that
// fills drops what was held, and holding starts again at the next IDR
// picture). After a stop nothing is held: play resumes at an IDR picture.
// A stream ends when the server says goodbye to it (an RTCP BYE naming its
// sender) or ends the whole session: the picture being gathered is queued
// and an end marker follows it, as a file's streams end. Runs on the RTSP
// source's thread; no allocation per packet.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SL_Live.h"
#include "UT_TIMELINE.h"

struct QVRMME_CTX;
struct IL_URL_CTX;

// One media description of the SDP.
struct SDP_MEDIA {
    uint32_t type = 0;  // 1 video, 2 audio
    uint32_t codec = 0;
    uint32_t payloadType = 0;
    std::vector<std::vector<uint8_t>> config;  // at most two records
    uint32_t clockRate = 0;
    uint16_t channels = 0;
    uint16_t bitsPerSample = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t bitrate = 0;
    std::string control;
    int channel = -1;      // interleaved channel of its RTP packets once set up
    int rtcpChannel = -1;  // and of its RTCP packets
};

// Time and order of the samples of one stream.
struct SL_RTP_TIMING {
    uint32_t prevRtpMs = 0;  // RTP time in ms of the last queued sample
    int64_t own = 0;         // the stream's own time of it
    bool timed = false;      // a sample was queued
    uint64_t arrival = 0;    // when the last queued sample arrived (PL_GetClock)
    uint64_t order = 0;
    bool started = false;
};

// The server's side of one stream: the source of its packets and its end.
struct SL_RTP_SENDER {
    uint32_t ssrc = 0;
    bool known = false;      // a packet of the stream came
    bool ended = false;      // the server ended the stream
    bool endQueued = false;  // its end marker is in its queue
};

enum : uint32_t {
    SL_RTP_PACKET_BYTES = 4 + 65535,  // the "$" header and the longest packet its length names
    SL_RTP_FRAME_BYTES = 512000,
};

struct SL_RTP_RECEIVER {
    QVRMME_CTX* engine = nullptr;
    IL_URL_CTX* url = nullptr;
    uint16_t videoStreamId = 0;  // streams the samples go to (0: none)
    uint16_t audioStreamId = 0;
    const std::vector<SDP_MEDIA>* media = nullptr;
    bool feeding = false;  // the engine plays: samples go to the streams it drains
    bool played = false;   // it played once: from then on nothing is held while it does not

    // A message the server sends between the packets (a request such as a
    // GET_PARAMETER keep-alive, or a response) goes to onMessage(owner,
    // text, length); its non-zero result ends the session.
    uint32_t (*onMessage)(void* owner, const char* text, uint32_t length) = nullptr;
    void* owner = nullptr;

    std::unique_ptr<uint8_t[]> packet;  // SL_RTP_PACKET_BYTES: a "$" packet or a server's message
    uint32_t filled = 0;
    uint32_t length = 0;                // payload bytes of the "$" packet
    bool inMessage = false;             // the bytes gathered are a server's message
    std::unique_ptr<uint8_t[]> frame;   // SL_RTP_FRAME_BYTES: the picture being gathered
    uint32_t frameLength = 0;
    bool pictureOpen = false;           // units of the picture at pictureTime are gathered
    bool pictureHasSlice = false;
    uint32_t pictureTime = 0;
    uint16_t pictureSeq = 0;
    uint32_t unitStart = 0;             // where the FU-A unit being gathered starts
    bool pictureBroken = false;         // a fragment of it was lost
    bool fragmentOpen = false;
    uint16_t nextFragmentSeq = 0;
    SL_RTP_TIMING video, audio;
    UT_TIMELINE timeline;   // play times of the queued samples
    SL_RTP_SENDER videoSender, audioSender;
    bool keyFrame = false;  // an IDR slice was queued since the start or the last video drop
    std::vector<uint8_t> sps, pps;  // the newest parameter sets, from the SDP or in band
    bool formatPending = false;     // a new sequence parameter set: the next IDR picture brings it in
    bool formatHeld = false;        // a held IDR picture brought it: the stream record takes it at play
    SL_RETIRED_CONFIG retired;      // the stream's configuration records before its format changes
};

// Makes the packet and frame buffers; 0 or 5.
uint32_t SL_RTP_Init(SL_RTP_RECEIVER* rx);
// The parameter sets the stream starts with (the SDP's): the same sets sent
// again in band change nothing.
void SL_RTP_KnowParameterSets(SL_RTP_RECEIVER* rx, const std::vector<std::vector<uint8_t>>& config);
// Forgets the assembly and waits for the next IDR slice again; end markers
// already queued went with the queues and are queued again.
void SL_RTP_Restart(SL_RTP_RECEIVER* rx);
// Whether the engine plays now; called before the engine hears that the
// source plays, while the decode layer waits. When it first does, the
// stream record takes a new format the held pictures brought, and what was
// held for a stream the engine does not drain is dropped.
void SL_RTP_Feed(SL_RTP_RECEIVER* rx, bool playing);
// The server ended the whole session: every stream ends.
void SL_RTP_EndSession(SL_RTP_RECEIVER* rx);
// True once every stream set up has ended.
bool SL_RTP_Ended(const SL_RTP_RECEIVER* rx);
// Queues the end markers of the ended streams that wait for room; true
// when none waits any more.
bool SL_RTP_QueueEnds(SL_RTP_RECEIVER* rx);

// One received chunk: 0, or 4 for bytes that are neither "$"-framed packets
// nor whole RTSP messages (up to SL_RTP_PACKET_BYTES) between them, or an
// FU-A unit beyond the assembly buffer; or what onMessage answered.
uint32_t SL_RTPTCP_InterleavedPacketReAssemble(SL_RTP_RECEIVER* rx, const uint8_t* bytes, uint32_t count);
// One packet that came on an interleaved channel: 0, or 4 from the H.264
// depacketiser. An RTP packet goes to the description set up on that
// channel when its payload type is that description's; an RTCP packet on a
// description's RTCP channel ends that stream when it holds a BYE for the
// stream's sender. Other packets (those that are not version 2 or whose
// header fields run past the packet, and any packet of an ended stream) are
// dropped.
uint32_t SL_RTPTCP_RTPPacketReAssemble(SL_RTP_RECEIVER* rx, const uint8_t* packet, uint32_t length,
                                       uint8_t channel);
// 4 when the picture would pass the end of the frame buffer.
uint32_t SL_RTPTCP_RTPH264ReAssemble(SL_RTP_RECEIVER* rx, const uint8_t* payload, uint32_t length,
                                     uint32_t timeMs, uint16_t sequence, bool marker);

// Picture size from an H.264 sequence parameter set (NAL header first);
// false when it cannot be read.
bool SL_H264_PictureSize(const uint8_t* sps, uint32_t length, uint16_t* width, uint16_t* height);
