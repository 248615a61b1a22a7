// RTSP client source and RTP reception: the response and SDP parsers, the
// depacketiser over crafted packets, the open and session results against a
// scripted server, and playback of a GStreamer RTSP server's stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "IL.h"
#include "SL_Live.h"
#include "SL_RTPTCP.h"
#include "UT_BUFFER.h"
#include "engine_client.h"
#include "fed_url_fixture.h"
#include "h264_clip.h"
#include "rtsp_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using rtsp_test::Reply;
using rtsp_test::Response;

const char kSps[] = "Z0LAFdoFB+wFqDAwNSgAAAMACAAAAwGUeLF1";  // 320x240, from the GStreamer server
const char kPps[] = "aM48gA==";

std::string Sdp(const std::string& control = "trackID=1", bool withVideo = true)
{
    std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Scripted\r\ni=XXXXXXXXmodel=QC-1;fwv=1.2 sn=ABC\r\nt=0 0\r\n";
    if (withVideo)
        sdp += "m=video 0 RTP/AVP 96\r\nb=AS:512\r\na=rtpmap:96 H264/90000\r\n"
               "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + std::string(kSps) + "," + kPps +
               "\r\na=control:" + control + "\r\n";
    return sdp + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\na=control:trackID=2\r\n";
}

// ---- response and SDP parsing ------------------------------------------------------

TEST(RtspResponse, StatusCSeqAndSessionGiveTheirResults)
{
    struct Case {
        const char* name;
        std::string response;
        uint32_t cseq;
        uint32_t result;
    } cases[] = {
        {"200", Response(1, 200), 1, QM_ERR_OK},
        {"454 is refused", Response(1, 454), 1, QM_ERR_NOT_SUPPORTED},
        {"461 is refused", Response(1, 461), 1, QM_ERR_NOT_SUPPORTED},
        {"300 is refused", Response(1, 300), 1, QM_ERR_NOT_SUPPORTED},
        {"401 asks for a login", Response(1, 401), 1, QM_ERR_UNAUTHORIZED},
        {"500 fails", Response(1, 500), 1, QM_ERR_INVALID_DATA},
        {"CSeq 2 answers request 1", Response(2, 200), 1, QM_ERR_INVALID_DATA},
        {"no status line", "CSeq: 1\r\n\r\n", 1, QM_ERR_INVALID_DATA},
        {"header without its end", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 1, QM_ERR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SL_RTSP_DESCRIPTION d;
        EXPECT_EQ(SL_RTPTCP_ParsingResponse(&d, c.response.data(), uint32_t(c.response.size()), c.cseq), c.result)
            << c.name;
    }
    SL_RTSP_DESCRIPTION d;
    const std::string first = Response(2, 200, "Session: 12345678;timeout=60\r\n");
    ASSERT_EQ(SL_RTPTCP_ParsingResponse(&d, first.data(), uint32_t(first.size()), 2), QM_ERR_OK);
    EXPECT_EQ(d.session, "12345678");
    const std::string same = Response(3, 200, "session: 12345678\r\n");
    EXPECT_EQ(SL_RTPTCP_ParsingResponse(&d, same.data(), uint32_t(same.size()), 3), QM_ERR_OK);
    const std::string changed = Response(4, 200, "Session: 999\r\n");
    EXPECT_EQ(SL_RTPTCP_ParsingResponse(&d, changed.data(), uint32_t(changed.size()), 4), QM_ERR_INVALID_DATA);
}

TEST(RtspResponse, LengthCoversHeaderAndContentLengthBody)
{
    const std::string r = Response(1, 200, "", "v=0\r\n") + std::string("$\0\0\4", 4);
    const int64_t whole = int64_t(r.size()) - 4;
    for (uint32_t cut = 0; cut < whole; ++cut)
        EXPECT_EQ(SL_RTPTCP_ResponseLength(r.data(), cut, 16384), 0) << cut;
    EXPECT_EQ(SL_RTPTCP_ResponseLength(r.data(), uint32_t(r.size()), 16384), whole);
    const std::string huge = "RTSP/1.0 200 OK\r\nContent-Length: 99999\r\n\r\n";
    EXPECT_EQ(SL_RTPTCP_ResponseLength(huge.data(), uint32_t(huge.size()), 16384), -1);
    const std::string bad = "RTSP/1.0 200 OK\r\nContent-Length: x\r\n\r\n";
    EXPECT_EQ(SL_RTPTCP_ResponseLength(bad.data(), uint32_t(bad.size()), 16384), -1);
    const std::string endless(16384, 'a');
    EXPECT_EQ(SL_RTPTCP_ResponseLength(endless.data(), uint32_t(endless.size()), 16384), -1);
}

// Lines ended by a bare LF, as some servers write them.
std::string LfOnly(std::string text)
{
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    return text;
}

TEST(RtspSdp, DescriptionsFromTheSdp)
{
    for (const bool lfOnly : {false, true}) {
        SCOPED_TRACE(lfOnly ? "LF-only lines" : "CR LF lines");
        SL_RTSP_DESCRIPTION d;
        std::string sdp = Sdp() + "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\n";  // a second video: ignored
        if (lfOnly) sdp = LfOnly(sdp);
        SL_RTPTCP_ParsingSDP(&d, sdp.data(), uint32_t(sdp.size()));
        ASSERT_EQ(d.media.size(), 2u);
        const SDP_MEDIA& v = d.media[0];
        EXPECT_EQ(v.codec, QM_CODEC_H264);
        EXPECT_EQ(v.payloadType, 96u);
        EXPECT_EQ(v.clockRate, 90000u);
        EXPECT_EQ(v.bitrate, 524288u);
        EXPECT_EQ(v.width, 320);  // from the SPS: the SDP names no size
        EXPECT_EQ(v.height, 240);
        ASSERT_EQ(v.config.size(), 2u);
        EXPECT_EQ(v.config[0][0], 0x67);
        EXPECT_EQ(v.config[1][0], 0x68);
        EXPECT_EQ(v.control, "trackID=1");
        const SDP_MEDIA& a = d.media[1];
        EXPECT_EQ(a.codec, QM_CODEC_G726_32);
        EXPECT_EQ(a.bitrate, 32768u);
        EXPECT_EQ(a.clockRate, 8000u);
        EXPECT_EQ(a.channels, 1);
        EXPECT_EQ(a.bitsPerSample, 16);
        EXPECT_EQ(d.name, "Scripted");
        EXPECT_EQ(d.model, "QC-1");
        EXPECT_EQ(d.firmware, "1.2");
        EXPECT_EQ(d.serial, "ABC");
    }
}

TEST(RtspSdp, OddLinesAreBounded)
{
    struct Case {
        const char* name;
        std::string sdp;
        size_t media;
    } cases[] = {
        {"short information line", "i=abc\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 1},
        {"three parameter sets keep two",
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 sprop-parameter-sets=Z0LA,aM48,aM48\r\n", 1},
        {"long line is passed over", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:" +
                                         std::string(5000, 'c') + "\r\n", 1},
        {"rtpmap for another payload", "m=video 0 RTP/AVP 96\r\na=rtpmap:97 H264/90000\r\n", 0},
        {"last line without CR LF", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000", 0},
        {"a CR inside a line ends the text", "m=video 0 RTP/AVP 96\r\na=control:a\rb\r\na=rtpmap:96 H264/90000\r\n", 0},
        {"audio of another codec", "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", 0},
    };
    for (const Case& c : cases) {
        SL_RTSP_DESCRIPTION d;
        SL_RTPTCP_ParsingSDP(&d, c.sdp.data(), uint32_t(c.sdp.size()));
        EXPECT_EQ(d.media.size(), c.media) << c.name;
        for (const SDP_MEDIA& m : d.media) {
            EXPECT_LE(m.config.size(), 2u) << c.name;
            EXPECT_TRUE(m.control.empty()) << c.name;
            EXPECT_EQ(m.clockRate, 90000u) << c.name;
        }
    }
    SL_RTSP_DESCRIPTION d;
    const std::string noClock = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32\r\n";
    SL_RTPTCP_ParsingSDP(&d, noClock.data(), uint32_t(noClock.size()));
    ASSERT_EQ(d.media.size(), 1u);
    EXPECT_EQ(d.media[0].clockRate, 8000u);  // RTP's clock of G.726
}

// Sequence parameter sets of a 320x240 baseline and a 1920x1080 high profile stream.
const Bytes kBaselineSps = {0x67, 0x42, 0xc0, 0x15, 0xda, 0x05, 0x07, 0xec, 0x05, 0xa8, 0x30, 0x30, 0x35, 0x28,
                            0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x94, 0x78, 0xb1, 0x75};
const Bytes kHighSps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0, 0x44, 0x00,
                        0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x60, 0xc6, 0x58};

TEST(RtspSdp, PictureSizeFromSequenceParameterSets)
{
    const Bytes& baseline = kBaselineSps;
    const Bytes& high = kHighSps;
    uint16_t w = 0, h = 0;
    ASSERT_TRUE(SL_H264_PictureSize(baseline.data(), uint32_t(baseline.size()), &w, &h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    ASSERT_TRUE(SL_H264_PictureSize(high.data(), uint32_t(high.size()), &w, &h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);  // cropped from 1088
    EXPECT_FALSE(SL_H264_PictureSize(high.data(), 5, &w, &h));
    EXPECT_FALSE(SL_H264_PictureSize(baseline.data() + 1, 10, &w, &h));
}

// ---- RTP reception ---------------------------------------------------------------------

Bytes Rtp(uint8_t pt, uint16_t seq, uint32_t ts, const Bytes& payload, bool marker = true)
{
    Bytes p = {0x80, uint8_t((marker ? 0x80 : 0) | pt), uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24),
               uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 0, 0, 0, 1};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A STAP-A payload of these units.
Bytes StapA(std::initializer_list<Bytes> units)
{
    Bytes p = {0x78};
    for (const Bytes& u : units) {
        p.push_back(uint8_t(u.size() >> 8));
        p.push_back(uint8_t(u.size()));
        p.insert(p.end(), u.begin(), u.end());
    }
    return p;
}

Bytes Interleaved(const Bytes& packet, uint8_t channel = 0)
{
    Bytes f = {'$', channel, uint8_t(packet.size() >> 8), uint8_t(packet.size())};
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
}

struct Sample {
    Bytes bytes;
    uint64_t time;
    uint64_t order;
    uint32_t flags;
};

// Samples queued on a URL with a fed video (id 1) and audio (id 2) stream.
class Receiver : public ::testing::Test {
protected:
    void SetUp() override { fixture_.Attach(&rx_); }

    uint32_t Feed(const Bytes& chunk)
    {
        return SL_RTPTCP_InterleavedPacketReAssemble(&rx_, chunk.data(), uint32_t(chunk.size()));
    }
    uint32_t Packet(const Bytes& packet, uint8_t channel = 0)
    {
        return SL_RTPTCP_RTPPacketReAssemble(&rx_, packet.data(), uint32_t(packet.size()), channel);
    }
    std::vector<Sample> Take(bool video = true)
    {
        UT_BUFFER* b = video ? fixture_.url.pVideoPreDecode.load() : fixture_.url.pAudioPreDecode.load();
        std::vector<Sample> out;
        while (UT_BUFFER_NODE* n = UT_BUFFER_GetAllocNode(b)) {
            out.push_back({Bytes(n->pData, n->pData + n->size), n->timestamp, n->order, n->flags});
            UT_BUFFER_InsertFreeNode(b, n);
        }
        return out;
    }
    static Bytes WithStartCodes(std::initializer_list<Bytes> units)
    {
        Bytes out;
        for (const Bytes& u : units) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), u.begin(), u.end());
        }
        return out;
    }

    FedUrlFixture fixture_;
    SL_RTP_RECEIVER rx_;
    const Bytes idr_ = {0x65, 0x88, 0x84, 0x21};
    const Bytes p_ = {0x41, 0x9a, 0x02};
};

TEST_F(Receiver, HeaderFormsAreMeasuredAgainstThePacket)
{
    struct Case {
        const char* name;
        Bytes header;  // after the fixed 12 bytes' first byte
        uint8_t first;
        Bytes tail;
        bool delivered;
    } cases[] = {
        {"two CSRC and a one-word extension: 28 bytes", {0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9}, 0x92, {}, true},
        {"three padding bytes", {}, 0xA0, {0, 0, 3}, true},
        {"extension length past the packet", {0xBE, 0xDE, 0, 40}, 0x90, {}, false},
        {"CSRC count past the packet", {}, 0x8F, {}, false},
        {"padding covering everything", {}, 0xA0, {0, 0, 60}, false},
        {"RTP version 1", {}, 0x40, {}, false},
    };
    for (const Case& c : cases) {
        Bytes p = Rtp(96, 1, 0, {});
        p[0] = c.first;
        p.insert(p.end(), c.header.begin(), c.header.end());
        p.insert(p.end(), idr_.begin(), idr_.end());
        p.insert(p.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(Packet(p), QM_ERR_OK) << c.name;
        const auto samples = Take();
        ASSERT_EQ(samples.size(), c.delivered ? 1u : 0u) << c.name;
        if (c.delivered) {
            EXPECT_EQ(samples[0].bytes, WithStartCodes({idr_})) << c.name;
        }
    }
}

TEST_F(Receiver, InterleavedFramingAcrossChunks)
{
    Bytes two = Interleaved(Rtp(96, 1, 0, idr_));
    const Bytes second = Interleaved(Rtp(96, 2, 3000, p_));
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_EQ(Feed(two), QM_ERR_OK);
    EXPECT_EQ(Take().size(), 2u);

    const Bytes split = Interleaved(Rtp(96, 3, 6000, p_));
    ASSERT_EQ(Feed(Bytes(split.begin(), split.begin() + 2)), QM_ERR_OK);
    ASSERT_EQ(Feed(Bytes(split.begin() + 2, split.begin() + 7)), QM_ERR_OK);
    EXPECT_TRUE(Take().empty());
    ASSERT_EQ(Feed(Bytes(split.begin() + 7, split.end())), QM_ERR_OK);
    const auto samples = Take();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].bytes, WithStartCodes({p_}));

    EXPECT_EQ(Feed({'X', 'Y', 'Z'}), QM_ERR_INVALID_DATA);
}

TEST_F(Receiver, PacketsUpToTheLongestTheFramingNames)
{
    for (const size_t bytes : {size_t(1997), size_t(8192), size_t(65535)}) {
        Bytes unit(bytes - 12, 0x11);
        unit[0] = idr_[0];
        ASSERT_EQ(Feed(Interleaved(Rtp(96, 1, 0, unit))), QM_ERR_OK) << bytes;
        const auto samples = Take();
        ASSERT_EQ(samples.size(), 1u) << bytes;
        EXPECT_EQ(samples[0].bytes, WithStartCodes({unit})) << bytes;
    }
}

// What a server sends between the packets (its own requests, a response)
// is taken out whole, in any chunks, and handed to the source.
TEST_F(Receiver, ServerMessagesBetweenPacketsAreTakenOut)
{
    std::vector<std::string> messages;
    rx_.owner = &messages;
    rx_.onMessage = [](void* owner, const char* text, uint32_t length) {
        static_cast<std::vector<std::string>*>(owner)->emplace_back(text, length);
        return uint32_t{QM_ERR_OK};
    };
    const std::string request = "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\nSession: 7\r\n\r\n";
    const std::string response = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 4\r\n\r\n$abc";
    Bytes stream = Interleaved(Rtp(96, 1, 0, idr_));
    stream.insert(stream.end(), request.begin(), request.end());
    const Bytes second = Interleaved(Rtp(96, 2, 3000, p_));
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), response.begin(), response.end());
    const Bytes third = Interleaved(Rtp(96, 3, 6000, p_));
    stream.insert(stream.end(), third.begin(), third.end());
    for (const size_t chunk : {stream.size(), size_t(7), size_t(1)}) {
        messages.clear();
        SL_RTP_Restart(&rx_);
        for (size_t at = 0; at < stream.size(); at += chunk)
            ASSERT_EQ(Feed(Bytes(stream.begin() + long(at), stream.begin() + long(std::min(at + chunk, stream.size())))),
                      QM_ERR_OK)
                << chunk;
        EXPECT_EQ(Take().size(), 3u) << chunk;
        EXPECT_EQ(messages, (std::vector<std::string>{request, response})) << chunk;
    }
    const std::string endless = "OPTIONS * RTSP/1.0\r\n" + std::string(70000, 'x');
    EXPECT_EQ(Feed(Bytes(endless.begin(), endless.end())), QM_ERR_INVALID_DATA);
}

TEST_F(Receiver, FuAFragmentsMakeOneUnitAndALostOneDropsThePicture)
{
    const Bytes start = {0x7C, 0x85, 1, 2}, middle = {0x7C, 0x05, 3}, end = {0x7C, 0x45, 4, 5};
    Packet(Rtp(96, 10, 0, start, false));
    Packet(Rtp(96, 11, 0, middle, false));
    Packet(Rtp(96, 12, 0, end));
    auto samples = Take();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].bytes, WithStartCodes({{0x65, 1, 2, 3, 4, 5}}));

    Packet(Rtp(96, 13, 3000, {0x5C, 0x81, 1}, false));  // a P slice loses its middle fragment
    Packet(Rtp(96, 15, 3000, {0x5C, 0x41, 2}));
    Packet(Rtp(96, 16, 6000, p_));  // and the next P slice waits for an IDR
    EXPECT_TRUE(Take().empty());
    Packet(Rtp(96, 17, 9000, {0x7C, 0xC5, 7}));  // start and end in one fragment: a whole unit
    samples = Take();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].bytes, WithStartCodes({{0x65, 7}}));
}

TEST_F(Receiver, AggregatesAndSlicesMakeOnePicture)
{
    const Bytes sps = {0x67, 0x42, 0xc0}, pps = {0x68, 0xce}, sei = {0x06, 0x05, 0x01};
    Packet(Rtp(96, 1, 0, p_));  // no key frame yet: dropped
    Packet(Rtp(96, 2, 3000, StapA({sps, pps, sei, idr_})));  // the parameter sets stay, the SEI goes
    Packet(Rtp(96, 3, 6000, StapA({p_, p_})));
    Packet(Rtp(96, 4, 9000, p_, false));  // a picture of two slices
    Packet(Rtp(96, 5, 9000, p_));
    Packet(Rtp(96, 6, 12000, StapA({p_, {0, 0}})));  // a size past the payload ends the list
    const auto samples = Take();
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0].bytes, WithStartCodes({sps, pps, idr_}));
    EXPECT_EQ(samples[1].bytes, WithStartCodes({p_, p_}));
    EXPECT_EQ(samples[2].bytes, WithStartCodes({p_, p_}));
    EXPECT_EQ(samples[3].bytes, WithStartCodes({p_}));
}

TEST_F(Receiver, TimesAndOrderFollowTheRtpClockAndSequence)
{
    const uint32_t base = 90000;  // 1,000 ms: the first sample keeps its RTP time
    Packet(Rtp(96, 65534, base, idr_));
    Packet(Rtp(96, 65535, base + 3000, p_));
    Packet(Rtp(96, 0, base + 6000, p_));
    Packet(Rtp(96, 1, base + 9000, p_));
    Packet(Rtp(96, 65533, base + 12000, p_));  // late: not a wrap
    Packet(Rtp(96, 2, base - 90000, p_));      // the RTP time went back
    const auto s = Take();
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[0].time, 1000u);
    EXPECT_EQ(s[1].time - s[0].time, 33u);
    EXPECT_EQ(s[2].time - s[1].time, 33u);
    EXPECT_EQ(s[3].time - s[2].time, 34u);
    EXPECT_EQ(s[5].time - s[4].time, 33u);
    EXPECT_EQ(s[2].order, s[1].order + 1);
    EXPECT_EQ(s[3].order, s[2].order + 1);
    EXPECT_LT(s[4].order, s[0].order);
    EXPECT_EQ(s[5].order, s[3].order + 1);
}

// Pictures with B-frames come in decode order, their RTP times in
// presentation order: the times keep that order. A step back beyond any
// reordering is a break of the RTP clock: that picture comes one pace (40 ms
// here) after the latest.
TEST_F(Receiver, BFrameTimesKeepThePresentationOrder)
{
    const uint32_t base = 270000;  // 3,000 ms
    const int32_t ticks[] = {0, 10800, 3600, 7200, 21600, 14400, 18000, 18000 - 180000};
    uint16_t seq = 1;
    for (const int32_t t : ticks) {
        Packet(Rtp(96, seq, uint32_t(int64_t(base) + t), seq == 1 ? idr_ : p_));
        ++seq;
    }
    std::vector<uint64_t> times;
    for (const Sample& sample : Take()) times.push_back(sample.time);
    EXPECT_EQ(times, (std::vector<uint64_t>{3000, 3120, 3040, 3080, 3240, 3160, 3200, 3280}));
}

TEST_F(Receiver, SoundPassesUnchanged)
{
    const Bytes codes = {0x12, 0x34, 0x56, 0x78};
    Packet(Rtp(97, 7, 800, codes), 2);
    Packet(Rtp(97, 8, 960, codes), 2);
    Packet(Rtp(98, 9, 1120, codes), 2);  // no description: dropped
    const auto s = Take(false);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].bytes, codes);
    EXPECT_EQ(s[0].time, 100u);
    EXPECT_EQ(s[1].time, 120u);
}

// Sound and pictures come with RTP clocks that start at unrelated random
// values. Sound taken at the pictures' RTP time lay days from them, and the
// sound decoder held it for as long as pictures waited in their queue: on a
// machine whose picture decoder runs behind, the first seconds of sound were
// lost. The stream that starts second is placed by its arrival.
TEST_F(Receiver, SoundStartsBesideThePicturesItArrivesWith)
{
    const uint32_t videoBase = 1234567890u, audioBase = 987654321u;  // 13,717 s and 123,456 s
    Packet(Rtp(96, 1, videoBase, idr_));
    const uint64_t before = PL_GetClock();
    Packet(Rtp(96, 2, videoBase + 3600, p_));
    Packet(Rtp(97, 1, audioBase, {1, 2, 3, 4}), 2);
    const uint64_t within = PL_GetClock() - before;
    Packet(Rtp(97, 2, audioBase + 160, {5, 6, 7, 8}), 2);
    const auto pictures = Take();
    const auto sound = Take(false);
    ASSERT_EQ(pictures.size(), 2u);
    ASSERT_EQ(sound.size(), 2u);
    EXPECT_EQ(pictures[0].time, uint64_t(videoBase) * 1000 / 90000);
    EXPECT_GE(sound[0].time, pictures[1].time);
    EXPECT_LE(sound[0].time, pictures[1].time + within);
    EXPECT_EQ(sound[1].time - sound[0].time, 20u);
}

TEST_F(Receiver, PacketsGoByTheirChannel)
{
    fixture_.media[1].payloadType = 96;  // separate m= sections may share a payload type
    Packet(Rtp(96, 1, 0, idr_), 2);
    Packet(Rtp(96, 2, 0, idr_), 1);  // RTCP's channel of the video
    Packet(Rtp(96, 3, 0, idr_), 4);  // a channel nobody set up
    EXPECT_TRUE(Take().empty());
    const auto sound = Take(false);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0].bytes, idr_);
    Packet(Rtp(96, 4, 0, idr_), 0);
    EXPECT_EQ(Take().size(), 1u);
    EXPECT_TRUE(Take(false).empty());
}

TEST_F(Receiver, InBandParameterSetsChangeTheFormatAtTheNextIdrPicture)
{
    const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
    const auto config = [this] {
        const QVRMME_STREAM_INFO* v = fixture_.url.info.pStream[0];
        std::vector<Bytes> records;
        for (uint32_t i = 0; i < v->configCount; ++i)
            records.emplace_back(v->pConfig[i]->data, v->pConfig[i]->data + v->pConfig[i]->length);
        return records;
    };
    // Sets with a time of their own lead the next picture.
    Packet(Rtp(96, 1, 0, StapA({kBaselineSps, pps})));
    Packet(Rtp(96, 2, 3000, idr_));
    Packet(Rtp(96, 3, 6000, p_));
    Packet(Rtp(96, 4, 9000, kBaselineSps, false));  // the same sets again change nothing
    Packet(Rtp(96, 5, 9000, pps, false));
    Packet(Rtp(96, 6, 9000, idr_));
    auto samples = Take();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].bytes, WithStartCodes({kBaselineSps, pps, idr_}));
    EXPECT_EQ(samples[0].flags, uint32_t{UT_NODE_FORMAT_CHANGED});
    EXPECT_EQ(samples[1].flags, 0u);
    EXPECT_EQ(samples[2].bytes, WithStartCodes({kBaselineSps, pps, idr_}));
    EXPECT_EQ(samples[2].flags, 0u);
    EXPECT_EQ(config(), (std::vector<Bytes>{kBaselineSps, pps}));

    // A new size: a P picture before the next IDR picture keeps the old one.
    Packet(Rtp(96, 7, 12000, kHighSps, false));
    Packet(Rtp(96, 8, 12000, p_));
    Packet(Rtp(96, 9, 15000, idr_));
    samples = Take();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].flags, 0u);
    EXPECT_EQ(samples[1].flags, uint32_t{UT_NODE_FORMAT_CHANGED});
    EXPECT_EQ(config(), (std::vector<Bytes>{kHighSps, pps}));
}

// Until the engine first plays, what comes is held from the first IDR
// picture on; once it plays, only the streams it drains are fed, and after a
// stop nothing is held: play resumes at the next IDR picture.
TEST_F(Receiver, UntilTheFirstPlayWhatComesIsHeld)
{
    SL_RTP_Feed(&rx_, false);
    Packet(Rtp(96, 1, 0, p_));        // no key frame yet
    Packet(Rtp(97, 1, 400, {1}), 2);  // nor sound before it
    Packet(Rtp(96, 2, 3000, idr_));
    Packet(Rtp(97, 2, 800, {2}), 2);
    Packet(Rtp(96, 3, 6000, p_));
    Packet(Rtp(96, 4, 9000, idr_));
    Packet(Rtp(96, 5, 12000, p_));
    EXPECT_FALSE(UT_BUFFER_IsEmptyAllocNode(fixture_.url.pAudioPreDecode));
    fixture_.url.slot[1].playable = false;  // the engine plays the pictures only
    SL_RTP_Feed(&rx_, true);
    Packet(Rtp(97, 3, 1200, {3}), 2);
    Packet(Rtp(96, 6, 15000, p_));
    std::vector<Bytes> pictures;
    std::vector<uint64_t> times;
    for (const Sample& sample : Take()) {
        pictures.push_back(sample.bytes);
        times.push_back(sample.time);
    }
    const Bytes idr = WithStartCodes({idr_}), p = WithStartCodes({p_});
    EXPECT_EQ(pictures, (std::vector<Bytes>{idr, p, idr, p, p}));
    EXPECT_EQ(times, (std::vector<uint64_t>{33, 66, 100, 133, 166}));
    EXPECT_TRUE(Take(false).empty());

    SL_RTP_Feed(&rx_, false);  // stopped
    SL_RTP_Restart(&rx_);
    Packet(Rtp(96, 7, 18000, idr_));
    SL_RTP_Feed(&rx_, true);
    Packet(Rtp(96, 8, 21000, p_));
    Packet(Rtp(96, 9, 24000, idr_));
    const auto resumed = Take();
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].time, 266u);
}

// A queue that fills before the engine plays drops what was held; holding
// starts again at the next IDR picture, which also brings the new format
// the dropped one brought. The stream record, which the decode layer reads
// as it opens, takes that format only when the engine plays.
TEST_F(Receiver, AQueueFilledBeforePlayHoldsFromTheNextIdrPicture)
{
    const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
    const QVRMME_STREAM_INFO* video = fixture_.url.info.pStream[0];
    SL_RTP_Feed(&rx_, false);
    uint16_t seq = 0;
    uint32_t time = 0;
    Packet(Rtp(96, seq++, time, StapA({kBaselineSps, pps, idr_})));
    Packet(Rtp(97, seq, 0, {1}), 2);
    for (int i = 0; i < 96; ++i) Packet(Rtp(96, seq++, time += 3000, p_));  // the 96th finds no room
    Packet(Rtp(96, seq++, time += 3000, p_));
    Packet(Rtp(96, seq++, time += 3000, idr_));
    Packet(Rtp(96, seq++, time += 3000, p_));
    EXPECT_EQ(video->configCount, 0u);
    SL_RTP_Feed(&rx_, true);
    ASSERT_EQ(video->configCount, 2u);
    EXPECT_EQ(Bytes(video->pConfig[0]->data, video->pConfig[0]->data + video->pConfig[0]->length), kBaselineSps);
    const auto held = Take();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].bytes, WithStartCodes({idr_}));
    EXPECT_EQ(held[0].flags, uint32_t{UT_NODE_FORMAT_CHANGED});
    EXPECT_EQ(held[0].time, 3266u);
    EXPECT_TRUE(Take(false).empty());
}

// An RTCP compound packet: a sender report of reporter, then a BYE naming
// the sources that leave.
Bytes RtcpBye(std::initializer_list<uint32_t> leaving, uint32_t reporter = 1)
{
    Bytes p = {0x80, 200, 0, 6, uint8_t(reporter >> 24), uint8_t(reporter >> 16), uint8_t(reporter >> 8),
               uint8_t(reporter)};
    p.resize(28);
    p.insert(p.end(), {uint8_t(0x80 | leaving.size()), 203, 0, uint8_t(leaving.size())});
    for (uint32_t ssrc : leaving)
        p.insert(p.end(), {uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)});
    return p;
}

// A goodbye for a stream's sender, on its RTCP channel, ends the stream:
// the picture being gathered is queued and an end marker follows it.
TEST_F(Receiver, TheServersGoodbyeEndsAStreamBehindItsLastPicture)
{
    Packet(Rtp(96, 1, 90000, idr_));
    Packet(Rtp(96, 2, 93000, p_, false));  // its end would come with the next picture
    Bytes cut = RtcpBye({1});
    cut[3] = 9;  // the report runs past the packet
    for (const auto& [bytes, channel] : std::vector<std::pair<Bytes, uint8_t>>{
             {RtcpBye({7}), 1}, {RtcpBye({}), 1}, {cut, 1}, {RtcpBye({1}), 0}})
        Packet(bytes, channel);
    EXPECT_FALSE(SL_RTP_Ended(&rx_));
    ASSERT_EQ(Take().size(), 1u);
    Packet(RtcpBye({7, 1}, 7), 1);
    Packet(Rtp(96, 3, 96000, idr_));  // nothing after the end
    const auto video = Take();
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].bytes, WithStartCodes({p_}));
    EXPECT_EQ(video[1].flags, uint32_t{UT_NODE_NO_DATA});
    EXPECT_EQ(video[1].time, video[0].time);
    EXPECT_GT(video[1].order, video[0].order);
    EXPECT_FALSE(SL_RTP_Ended(&rx_));  // the sound goes on

    Packet(RtcpBye({99}), 3);  // before any sound came, any source that leaves is its sender
    const auto sound = Take(false);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0].flags, uint32_t{UT_NODE_NO_DATA});
    EXPECT_TRUE(SL_RTP_Ended(&rx_));

    // A stop empties the queues: the end markers are queued again.
    SL_RTP_Restart(&rx_);
    EXPECT_TRUE(SL_RTP_QueueEnds(&rx_));
    EXPECT_EQ(Take().size(), 1u);
    EXPECT_EQ(Take(false).size(), 1u);
}

// A unit cut short by the end is not shown; an end marker that finds its
// queue full waits for room.
TEST_F(Receiver, TheEndWaitsForRoomAndDropsACutUnit)
{
    Packet(Rtp(96, 1, 0, idr_));
    Packet(Rtp(96, 2, 3000, {0x5C, 0x81, 1}, false));  // a P slice's first fragment
    for (uint16_t seq = 1; seq <= 150; ++seq) Packet(Rtp(97, seq, seq * 160u, Bytes(100, 0x11)), 2);
    SL_RTP_EndSession(&rx_);
    EXPECT_TRUE(SL_RTP_Ended(&rx_));
    EXPECT_FALSE(SL_RTP_QueueEnds(&rx_));  // 150 sound blocks fill their queue
    const auto video = Take();
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].bytes, WithStartCodes({idr_}));
    EXPECT_EQ(video[1].flags, uint32_t{UT_NODE_NO_DATA});
    EXPECT_EQ(Take(false).size(), 150u);
    EXPECT_TRUE(SL_RTP_QueueEnds(&rx_));
    const auto sound = Take(false);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0].flags, uint32_t{UT_NODE_NO_DATA});
}

TEST_F(Receiver, APictureBeyondTheFrameBufferFails)
{
    Bytes fragment(1400, 0x11);
    fragment[0] = 0x7C;
    fragment[1] = 0x85;
    uint32_t rc = Packet(Rtp(96, 0, 0, fragment, false));
    fragment[1] = 0x05;
    uint16_t seq = 1;
    while (rc == QM_ERR_OK && seq < 1000) rc = Packet(Rtp(96, seq++, 0, fragment, false));
    EXPECT_EQ(rc, QM_ERR_INVALID_DATA);
    EXPECT_GT(seq, 300);
}

// ---- the source against a scripted server ----------------------------------------------------

class ScriptedRtsp : public ::testing::Test {
protected:
    void SetUp() override { SL_LiveSetTimeouts({2000, 10000}); }
    void TearDown() override { SL_LiveSetTimeouts({}); }

    static std::vector<Reply> Session(const std::string& sdp = Sdp())
    {
        return {Reply{{Response(1, 200, "", sdp)}}, Reply{{Response(2, 200, "Session: 12345678;timeout=60\r\n")}},
                Reply{{Response(3, 200, "Session: 12345678\r\n")}}, Reply{{Response(4, 200, "Session: 12345678\r\n")}}};
    }
};

TEST_F(ScriptedRtsp, OpenResults)
{
    const std::string describeOk = Response(1, 200, "", Sdp());
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        bool closeAtEnd;
        uint32_t result;
    } cases[] = {
        {"whole session", Session(), false, QM_ERR_OK},
        {"response split across writes",
         {Reply{{describeOk.substr(0, 20), describeOk.substr(20, 80), describeOk.substr(100)}}, Session()[1],
          Session()[2], Session()[3]},
         false, QM_ERR_OK},
        {"sound set-up refused: video only",
         {Session()[0], Session()[1], Reply{{Response(3, 461)}}, Session()[3]}, false, QM_ERR_OK},
        {"DESCRIBE 454", {Reply{{Response(1, 454)}}}, false, QM_ERR_NOT_SUPPORTED},
        {"DESCRIBE 401", {Reply{{Response(1, 401, "WWW-Authenticate: Basic realm=\"x\"\r\n")}}}, false,
         QM_ERR_UNAUTHORIZED},
        {"DESCRIBE 500", {Reply{{Response(1, 500)}}}, false, QM_ERR_INVALID_DATA},
        {"SETUP 461", {Session()[0], Reply{{Response(2, 461)}}}, false, QM_ERR_NOT_SUPPORTED},
        {"CSeq mismatch", {Reply{{Response(2, 200, "", Sdp())}}}, false, QM_ERR_INVALID_DATA},
        {"session changed", {Session()[0], Session()[1], Session()[2], Reply{{Response(4, 200, "Session: 9\r\n")}}},
         false, QM_ERR_INVALID_DATA},
        {"SETUP without a session", {Session()[0], Reply{{Response(2, 200)}}}, false, QM_ERR_INVALID_DATA},
        {"no H.264 video", {Reply{{Response(1, 200, "", Sdp("", false))}}}, false, QM_ERR_INVALID_DATA},
        {"peer closes after DESCRIBE", {Session()[0]}, true, QM_ERR_CONNECTION_CLOSED},
        {"no answer", {Reply{}}, false, QM_ERR_CONNECTION_CLOSED},
    };
    for (const Case& c : cases) {
        rtsp_test::ScriptedServer server(c.replies, c.closeAtEnd);
        engine_test::Client client;
        EXPECT_EQ(client.Open(server.Url()), c.result) << c.name;
        EXPECT_EQ(client.Close(), QM_ERR_OK) << c.name;
    }
}

TEST_F(ScriptedRtsp, RequestsCarryTheUrlControlAndSessionId)
{
    rtsp_test::ScriptedServer relative(Session());
    {
        engine_test::Client client;
        ASSERT_EQ(client.Open(relative.Url()), QM_ERR_OK);
        client.Close();
    }
    const std::string url = relative.Url();
    const auto r = relative.Requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: Halvion\r\n\r\n");
    EXPECT_EQ(r[1], "SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"
                    "User-Agent: QVRMME/1.0\r\n\r\n");
    EXPECT_EQ(r[2], "SETUP " + url + "/trackID=2 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n"
                    "Session: 12345678\r\nUser-Agent: QVRMME/1.0\r\n\r\n");
    EXPECT_EQ(r[3], "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: 12345678\r\nUser-Agent: QVRMME/1.0\r\n\r\n");

    rtsp_test::ScriptedServer absolute(Session(Sdp("rtsp://127.0.0.1:1/elsewhere")));
    {
        engine_test::Client client;
        ASSERT_EQ(client.Open(absolute.Url()), QM_ERR_OK);
        client.Close();
    }
    EXPECT_EQ(absolute.Requests().at(1).rfind("SETUP rtsp://127.0.0.1:1/elsewhere RTSP/1.0\r\n", 0), 0u);
}

TEST_F(ScriptedRtsp, AddressesRefusedLookedUpOrNotReached)
{
    uint16_t refused = 0;
    close(rtsp_test::ListenOnLoopback(1, &refused));  // nobody listens on that port now
    const struct {
        std::string url;
        uint32_t result;
    } cases[] = {
        {"rtsp://127.0.0.1:" + std::to_string(refused) + "/live", QM_ERR_NOT_CONNECTED},
        {"rtsp://127.0.0.1:1/live\r\nX-Injected: 1", QM_ERR_INVALID_ARG},
        {"rtsp://127.0.0.1:1/a b", QM_ERR_INVALID_ARG},  // the blank would end the request line's URL
        {"rtsp://127.0.0.1:70000/live", QM_ERR_INVALID_ARG},
        {"rtsp://127.0.0.1:4294985896/live", QM_ERR_INVALID_ARG},  // past 2^32: no wrap to 18600
        {"rtsp://127.0.0.1:/live", QM_ERR_INVALID_ARG},
        {"ipca://127.0.0.1:65536/live", QM_ERR_INVALID_ARG},
    };
    for (const auto& c : cases) {
        engine_test::Client client;
        EXPECT_EQ(client.Open(c.url), c.result) << c.url;
        client.Close();
    }
    rtsp_test::ScriptedServer named(Session());
    engine_test::Client client;
    EXPECT_EQ(client.Open("rtsp://localhost:" + std::to_string(named.port) + "/live"), QM_ERR_OK);
    client.Close();
}

TEST_F(ScriptedRtsp, SessionAfterTheOpen)
{
    // The PLAY answer and the first bytes of a packet share one write; the
    // rest follows: the packet still arrives whole.
    const Bytes packet = {'$', 0, 0, 16, 0x80, 0xE0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    const std::string head(packet.begin(), packet.begin() + 6), rest(packet.begin() + 6, packet.end());
    struct Case {
        const char* name;
        std::string tail;
        bool closeAtEnd;
        uint32_t silenceMs;
        uint32_t exception;
    } cases[] = {
        {"silence", rest, false, 300, QM_ERR_TIMEOUT},
        {"bytes that are not interleaved", rest + "XYZ", false, 10000, QM_ERR_INVALID_DATA},
        {"peer closes", rest, true, 10000, QM_ERR_CONNECTION_CLOSED},
    };
    for (const Case& c : cases) {
        SL_LiveSetTimeouts({2000, c.silenceMs});
        auto replies = Session();
        replies[3].chunks = {Response(4, 200, "Session: 12345678\r\n") + head};
        replies.push_back(Reply{{c.tail}, false});
        rtsp_test::ScriptedServer server(replies, c.closeAtEnd);
        engine_test::Client client;
        ASSERT_EQ(client.Open(server.Url()), QM_ERR_OK) << c.name;
        engine_test::Ack a;
        ASSERT_TRUE(client.Wait(QM_CMD_ACK_EXCEPTION, &a)) << c.name;
        EXPECT_EQ(a.result, c.exception) << c.name;
        EXPECT_EQ(client.Close(), QM_ERR_OK) << c.name;
    }
}

TEST_F(ScriptedRtsp, UrlInfoPlayStopAndRefusedCommands)
{
    rtsp_test::ScriptedServer server(Session());
    engine_test::Client client;
    ASSERT_EQ(client.Open(server.Url()), QM_ERR_OK);
    QVRMME_URL_INFO info{};
    info.handle = client.handle;
    ASSERT_EQ(QVRMME_GetURLInfo(client.engine, &info), QM_ERR_OK);
    ASSERT_EQ(info.streamCount, 2u);
    EXPECT_EQ(info.duration, 0u);
    EXPECT_STREQ(info.pName, "Scripted");
    EXPECT_STREQ(info.pModel, "QC-1");
    const QVRMME_STREAM_INFO* v = info.pStream[0];
    EXPECT_EQ(v->streamId, 1);
    EXPECT_EQ(v->codec, QM_CODEC_H264);
    EXPECT_EQ(v->width, 320);
    EXPECT_EQ(v->configCount, 2u);
    EXPECT_EQ(v->preDecodeBytes, 512020u);  // five seconds at 512 kbit/s would not hold the largest picture
    const QVRMME_STREAM_INFO* a = info.pStream[1];
    EXPECT_EQ(a->streamId, 2);
    EXPECT_EQ(a->codec, QM_CODEC_G726_32);
    EXPECT_EQ(a->sampleRate, 8000u);
    QVRMME_FreeURLInfo(&info);
    client.ConfigureAll();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(client.Do(QVRMME_URLPlay(client.engine, client.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
        EXPECT_NE(client.Do(QVRMME_URLPause(client.engine, client.handle), QM_CMD_ACK_URLPAUSE), QM_ERR_OK);
        EXPECT_NE(client.Do(QVRMME_URLSeek(client.engine, client.handle, 0), QM_CMD_ACK_URLSEEK), QM_ERR_OK);
        EXPECT_EQ(client.Do(QVRMME_URLStop(client.engine, client.handle), QM_CMD_ACK_URLSTOP), QM_ERR_OK);
    }
    EXPECT_EQ(client.Close(), QM_ERR_OK);
}

// ---- real pictures from a scripted server -----------------------------------------------------

using h264_clip::Clip;

// What a server sends after PLAY, "$"-framed: H.264 pictures on channel 0
// (IDR pictures behind their clip's parameter sets, units longer than the
// largest packet's payload in FU-A fragments), 40 ms of G.726 after each
// picture on channel 2 with the video's payload type and bytes that read as
// an IDR slice, and an RTCP sender report on channel 1 now and then.
class ServerStream {
public:
    explicit ServerStream(size_t largest = 1400) : largest_(largest) {}
    void Picture(const Clip& clip, size_t i)
    {
        const Bytes& slice = clip.slices[i];
        if ((slice[0] & 0x1F) == 5) {
            Unit(clip.sps, false);
            Unit(clip.pps, false);
        }
        Unit(slice, true);
        Add(2, Rtp(96, soundSeq_++, soundTime_, Bytes(160, 0x65)));
        soundTime_ += 320;
        if (++pictures_ % 10 == 0) Add(1, {0x80, 0xC8, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        time_ += 3600;
    }
    // Text of the server's own between the packets.
    void Text(const std::string& text) { out_ += text; }
    // The server ends both streams: a BYE of their sender on each RTCP channel.
    void Goodbye()
    {
        Add(1, RtcpBye({1}));
        Add(3, RtcpBye({1}));
    }
    const std::string& Bytes_() const { return out_; }
    size_t LongestPacket() const { return longest_; }

private:
    size_t largest_;
    size_t longest_ = 0;
    std::string out_;
    uint16_t seq_ = 100, soundSeq_ = 500;
    uint32_t time_ = 90000, soundTime_ = 8000;
    int pictures_ = 0;

    void Add(uint8_t channel, const Bytes& packet)
    {
        const Bytes framed = Interleaved(packet, channel);
        out_.append(framed.begin(), framed.end());
        longest_ = std::max(longest_, packet.size());
    }
    void Unit(const Bytes& nal, bool lastOfPicture)
    {
        if (nal.size() <= largest_) {
            Add(0, Rtp(96, seq_++, time_, nal, lastOfPicture));
            return;
        }
        for (size_t at = 1; at < nal.size(); at += largest_) {
            const size_t n = std::min(largest_, nal.size() - at);
            const bool end = at + n == nal.size();
            Bytes fu = {uint8_t((nal[0] & 0xE0) | 28), uint8_t((at == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F))};
            fu.insert(fu.end(), nal.begin() + long(at), nal.begin() + long(at + n));
            Add(0, Rtp(96, seq_++, time_, fu, lastOfPicture && end));
        }
    }
};

// Both sizes go out at once, faster than they are decoded: each picture is
// still decoded and shown with the parameter sets and the size it came
// with.
TEST(ScriptedRtspStream, PicturesComeFromInBandParameterSetsAndFollowANewSize)
{
    const Clip large = h264_clip::MakeClip(320, 240, 20), small = h264_clip::MakeClip(176, 144, 20);
    ASSERT_EQ(large.slices.size(), 20u);
    ASSERT_EQ(small.slices.size(), 20u);
    ASSERT_EQ(large.hashes.size(), 20u);
    ASSERT_EQ(small.hashes.size(), 20u);
    ServerStream stream;
    for (size_t i = 0; i < 20; ++i) stream.Picture(large, i);
    for (size_t i = 0; i < 20; ++i) stream.Picture(small, i);
    // No sprop-parameter-sets and no size: the pictures' own parameter sets tell.
    const std::string sdp = "v=0\r\ns=Scripted\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                            "a=fmtp:96 packetization-mode=1\r\na=control:trackID=1\r\nm=audio 0 RTP/AVP 96\r\n"
                            "a=rtpmap:96 G726-32/8000\r\na=control:trackID=2\r\n";
    std::promise<void> playing;
    std::shared_future<void> played = playing.get_future().share();
    rtsp_test::ScriptedServer server(
        {Reply{{Response(1, 200, "", sdp)}},
         Reply{{Response(2, 200, "Session: 7\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")}},
         Reply{{Response(3, 200, "Session: 7\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")}},
         Reply{{Response(4, 200, "Session: 7\r\n")}}, Reply{{stream.Bytes_()}, false, [played] { played.wait(); }}});
    engine_test::Client client;
    ASSERT_EQ(client.Open(server.Url()), QM_ERR_OK);
    client.ConfigureAll(0, 0);
    ASSERT_EQ(client.Do(QVRMME_URLPlay(client.engine, client.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    playing.set_value();
    client.WaitFrames([](const std::vector<engine_test::ShownFrame>& f) { return f.size() >= 40; });
    std::vector<std::string> shown, expected = large.hashes;
    expected.insert(expected.end(), small.hashes.begin(), small.hashes.end());
    for (const auto& f : client.Frames()) {
        shown.push_back(f.md5);
        EXPECT_EQ(f.height, f.width == 320 ? 240 : 144);
    }
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(client.Close(), QM_ERR_OK);
}

// What servers in the field send: packets of 8 KB, an SDP whose lines end
// with a bare LF, a GET_PARAMETER keep-alive of the server's own (which the
// client answers) and a stray response between the packets. The pictures
// are the clip's.
TEST(ScriptedRtspStream, FieldServersPacketsSdpAndKeepAlives)
{
    const Clip clip = h264_clip::MakeClip(320, 240, 30);
    ASSERT_EQ(clip.slices.size(), 30u);
    ServerStream stream(8192);
    for (size_t i = 0; i < 15; ++i) stream.Picture(clip, i);
    stream.Text("GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\nSession: 7\r\n\r\n");
    const size_t split = stream.Bytes_().size();
    stream.Text("RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 2\r\n\r\nok");
    for (size_t i = 15; i < 30; ++i) stream.Picture(clip, i);
    const std::string firstBytes = stream.Bytes_().substr(0, split), secondBytes = stream.Bytes_().substr(split);
    ASSERT_GT(stream.LongestPacket(), 4000u);
    const std::string sdp = LfOnly("v=0\r\ns=Field\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                   "a=control:trackID=1\r\n");
    std::promise<void> playing;
    std::shared_future<void> played = playing.get_future().share();
    rtsp_test::ScriptedServer server({Reply{{Response(1, 200, "", sdp)}}, Reply{{Response(2, 200, "Session: 7\r\n")}},
                                      Reply{{Response(3, 200, "Session: 7\r\n")}},
                                      Reply{{firstBytes}, false, [played] { played.wait(); }},
                                      Reply{{secondBytes}}});  // after the client's answer
    engine_test::Client client;
    ASSERT_EQ(client.Open(server.Url()), QM_ERR_OK);
    client.ConfigureAll(0, 0);
    ASSERT_EQ(client.Do(QVRMME_URLPlay(client.engine, client.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    playing.set_value();
    client.WaitFrames([](const std::vector<engine_test::ShownFrame>& f) { return f.size() >= 30; });
    std::vector<std::string> shown;
    for (const auto& f : client.Frames()) shown.push_back(f.md5);
    EXPECT_EQ(shown, clip.hashes);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3], "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n");
    EXPECT_EQ(client.Close(), QM_ERR_OK);
}

// A server that sends its first pictures with the PLAY response, before the
// engine plays: every picture is shown from the first, in packets of any
// size. The streams end as a file's do when the server says goodbye (RTCP
// BYE) or tears the session down itself, which the client answers, and end
// again when played after a stop.
TEST(ScriptedRtspStream, PicturesFromTheFirstToTheServersEnd)
{
    const Clip clip = h264_clip::MakeClip(320, 240, 30);
    ASSERT_EQ(clip.slices.size(), 30u);
    const std::string sdp = "v=0\r\ns=Scripted\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                            "a=control:trackID=1\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 G726-32/8000\r\n"
                            "a=control:trackID=2\r\n";
    const struct {
        const char* name;
        size_t largestPacket;
        bool teardown;
    } cases[] = {
        {"1,400-byte packets, RTCP BYE", 1400, false},
        {"8 KB packets, RTCP BYE", 8192, false},
        {"60 KB packets, the server's TEARDOWN", 61440, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerStream stream(c.largestPacket);
        for (size_t i = 0; i < clip.slices.size(); ++i) stream.Picture(clip, i);
        if (c.teardown) stream.Text("TEARDOWN rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\nSession: 7\r\n\r\n");
        else stream.Goodbye();
        ASSERT_GT(stream.LongestPacket(), std::min<size_t>(c.largestPacket, 4000));
        std::promise<void> answered;
        rtsp_test::ScriptedServer server(
            {Reply{{Response(1, 200, "", sdp)}},
             Reply{{Response(2, 200, "Session: 7\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")}},
             Reply{{Response(3, 200, "Session: 7\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")}},
             Reply{{Response(4, 200, "Session: 7\r\n") + stream.Bytes_()}},
             Reply{{}, true, [&answered] { answered.set_value(); }}});
        engine_test::Client client;
        ASSERT_EQ(client.Open(server.Url()), QM_ERR_OK);
        client.ConfigureAll(0, 0);
        ASSERT_EQ(client.Do(QVRMME_URLPlay(client.engine, client.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
        auto streamsEnd = [&client] {
            std::vector<uint16_t> ended;
            engine_test::Ack end;
            while (ended.size() < 2 && client.Wait(QM_CMD_ACK_URLPLAYEND, &end)) {
                EXPECT_EQ(end.result, QM_ERR_OK);
                ended.push_back(end.streamId);
            }
            std::sort(ended.begin(), ended.end());
            return ended == std::vector<uint16_t>{1, 2};
        };
        EXPECT_TRUE(streamsEnd());
        std::vector<std::string> shown;
        for (const auto& f : client.Frames()) shown.push_back(f.md5);
        EXPECT_EQ(shown, clip.hashes);
        // Played again after a stop, the ended streams end again at once.
        EXPECT_EQ(client.Do(QVRMME_URLStop(client.engine, client.handle), QM_CMD_ACK_URLSTOP), QM_ERR_OK);
        EXPECT_EQ(client.Do(QVRMME_URLPlay(client.engine, client.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
        EXPECT_TRUE(streamsEnd());
        EXPECT_EQ(client.DrainCounts().count(QM_CMD_ACK_EXCEPTION), 0u);
        if (c.teardown) {
            ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_EQ(server.Requests().back(), "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
        }
        EXPECT_EQ(client.Close(), QM_ERR_OK);
    }
}

// A server that asks for a login: the open fails as not authorised, and the
// headless player says so.
TEST(ScriptedRtspStream, LoginAskedForIsReportedAsSuch)
{
    const std::string asks = Response(1, 401, "WWW-Authenticate: Basic realm=\"cam\"\r\n");
    rtsp_test::ScriptedServer server({Reply{{asks}}});
    int status = 0;
    const std::string out = engine_test::RunCommand(std::string(BIN_DIR) + "/qvrplay " + server.Url() + " 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), int(QM_ERR_UNAUTHORIZED)) << out;
    EXPECT_NE(out.find("not authorised"), std::string::npos) << out;
}

// ---- a real RTSP server -----------------------------------------------------------------------

#define REQUIRE_GST_SERVER(server)                                                           \
    if ((server).port == 0) GTEST_SKIP() << "the GStreamer RTSP server cannot run here"

TEST(GstRtsp, UrlInfoShowsTheSdpStreams)
{
    rtsp_test::GstServer server;
    REQUIRE_GST_SERVER(server);
    engine_test::Client client;
    ASSERT_EQ(client.Open(server.Url()), QM_ERR_OK);
    QVRMME_URL_INFO info{};
    info.handle = client.handle;
    ASSERT_EQ(QVRMME_GetURLInfo(client.engine, &info), QM_ERR_OK);
    ASSERT_EQ(info.streamCount, 2u);
    EXPECT_EQ(info.pStream[0]->codec, QM_CODEC_H264);
    EXPECT_EQ(info.pStream[0]->width, 320);
    EXPECT_EQ(info.pStream[0]->height, 240);
    EXPECT_EQ(info.pStream[0]->configCount, 2u);
    EXPECT_EQ(info.pStream[1]->codec, QM_CODEC_G726_32);
    EXPECT_EQ(info.pStream[1]->sampleRate, 8000u);
    ASSERT_NE(info.pName, nullptr);
    EXPECT_NE(std::string(info.pName).find("GStreamer"), std::string::npos);
    QVRMME_FreeURLInfo(&info);
    EXPECT_EQ(client.Close(), QM_ERR_OK);
}

// Share of a tone's frequency in the signal's energy (Goertzel), the median
// over 50-ms windows: a block dropped on a loaded machine breaks the phase of
// the tone, which only the windows across the gap see.
double ToneShare(const std::vector<int16_t>& pcm, double hz, double rate)
{
    const size_t window = size_t(rate / 20);
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    std::vector<double> shares;
    for (size_t at = 0; at + window <= pcm.size(); at += window) {
        double s1 = 0, s2 = 0, total = 0;
        for (size_t i = at; i < at + window; ++i) {
            const double s0 = pcm[i] + k * s1 - s2;
            s2 = s1;
            s1 = s0;
            total += double(pcm[i]) * pcm[i];
        }
        const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
        shares.push_back(total > 0 ? power / (total * window / 2) : 0);
    }
    if (shares.empty()) return 0;
    std::nth_element(shares.begin(), shares.begin() + long(shares.size() / 2), shares.end());
    return shares[shares.size() / 2];
}

TEST(GstRtsp, QvrplayShowsThePicturesAndDecodesTheSound)
{
    rtsp_test::GstServer server;
    REQUIRE_GST_SERVER(server);
    const std::string wav = std::string(BIN_DIR) + "/../test-output/rtsp_gst.wav";
    std::system(("mkdir -p " + std::string(BIN_DIR) + "/../test-output").c_str());
    const std::string command = std::string(BIN_DIR) + "/qvrplay " + server.Url() + " --frames 60 --framemd5 --wav " +
                                wav + " 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    ASSERT_EQ(pclose(out), 0) << text;
    std::istringstream lines(text);
    std::string line;
    int frames = 0;
    long long previous = -1;
    while (std::getline(lines, line)) {
        long long stream, pts, dts, duration, size;
        char md5[40];
        if (std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld, %lld, %39s", &stream, &pts, &dts, &duration, &size,
                        md5) != 6)
            continue;
        EXPECT_EQ(size, 320 * 240 * 3 / 2);
        EXPECT_GT(pts, previous);
        previous = pts;
        ++frames;
    }
    EXPECT_GE(frames, 60);
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 44u + 8000u);
    constexpr size_t kSkipped = 2000;  // the first blocks may start mid-tone
    std::vector<int16_t> pcm((bytes.size() - 44) / 2 - kSkipped);
    std::memcpy(pcm.data(), bytes.data() + 44 + kSkipped * 2, pcm.size() * 2);
    EXPECT_GT(ToneShare(pcm, 440, 8000), 0.95);  // the server packs G.726 most significant bit first
}

// A file with B-frames: its pictures go out in decode order, their RTP
// times in presentation order. Paced play shows them in presentation order
// at the file's pace with nothing lost on the way (a loaded machine may make
// some late, and those are counted).
TEST(GstRtsp, PicturesWithBFramesPlayInOrderAtTheFilesPace)
{
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("rtsp_bframes_" + std::to_string(getpid()) + ".mp4");
    rtsp_test::GstServer server(path.string());
    REQUIRE_GST_SERVER(server);
    const std::string ffmpeg = std::string(FFMPEG_EXECUTABLE) + " -v error ";
    ASSERT_EQ(std::system((ffmpeg + "-y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 200 -pix_fmt yuv420p "
                                    "-c:v libx264 -bf 3 -g 25 " + path.string()).c_str()),
              0);
    int status = 0;
    const std::vector<std::string> reference =
        engine_test::FramemdHashes(engine_test::RunCommand(ffmpeg + "-i " + path.string() + " -f framemd5 -", &status));
    ASSERT_EQ(reference.size(), 200u);
    auto indexOf = [&](const std::string& md5) {
        return long(std::find(reference.begin(), reference.end(), md5) - reference.begin());
    };
    engine_test::Client client;
    ASSERT_EQ(client.Open(server.Url()), QM_ERR_OK);
    client.ConfigureAll();
    ASSERT_EQ(client.Do(QVRMME_URLPlay(client.engine, client.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    // Until a picture of the file's last second was shown.
    const bool reachedEnd = client.WaitFrames([&](const std::vector<engine_test::ShownFrame>& f) {
        return !f.empty() && indexOf(f.back().md5) >= 175;
    });
    QVRMME_STREAM_INFO video{};
    video.streamId = client.videoId;
    ASSERT_EQ(QVRMME_GetStreamInfo(client.engine, client.handle, &video), QM_ERR_OK);
    auto frames = client.Frames();
    frames.resize(std::min<size_t>(frames.size(), video.frameCount));  // those the counts cover
    EXPECT_EQ(client.Close(), QM_ERR_OK);
    std::filesystem::remove(path);
    ASSERT_TRUE(reachedEnd) << frames.size() << " pictures shown";
    ASSERT_GE(frames.size(), 100u);
    std::vector<long> shown;
    for (const auto& f : frames) shown.push_back(indexOf(f.md5));
    EXPECT_EQ(shown.front(), 0);  // what came before the engine played was kept
    for (size_t i = 1; i < shown.size(); ++i) {
        EXPECT_GT(shown[i], shown[i - 1]) << "picture " << i;
        EXPECT_GT(frames[i].time, frames[i - 1].time) << "picture " << i;
    }
    // Every picture from the first shown to the last was shown, or counted late.
    EXPECT_LE(uint64_t(shown.back() - shown.front() + 1), frames.size() + video.lateDrops);
    const auto fileTime = std::chrono::milliseconds(40 * (shown.back() - shown.front()));
    const auto took = frames.back().shownAt - frames.front().shownAt;
    EXPECT_LT(took, 2 * fileTime);
    EXPECT_GT(took, fileTime / 2);
}

// A file streamed by the server, in RTP packets of 1,400 bytes to 60 KB:
// the server ends the stream at the file's end (RTCP BYE), and the play
// ends there by itself, within 3 s, having shown every picture of the file
// from the first (a loaded machine may make some late, and those are
// counted).
TEST(GstRtsp, AFilesStreamPlaysFromItsFirstPictureToItsEnd)
{
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("rtsp_end_" + std::to_string(getpid()) + ".mp4");
    const std::string ffmpeg = std::string(FFMPEG_EXECUTABLE) + " -v error ";
    ASSERT_EQ(std::system((ffmpeg + "-y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 75 -pix_fmt yuv420p "
                                    "-c:v libx264 -g 25 " + path.string()).c_str()),
              0);
    constexpr long long kFileMs = 3000;
    int status = 0;
    const std::vector<std::string> reference =
        engine_test::FramemdHashes(engine_test::RunCommand(ffmpeg + "-i " + path.string() + " -f framemd5 -", &status));
    ASSERT_EQ(reference.size(), 75u);
    const int mtus[] = {1400, 8192, 61440};
    std::vector<std::unique_ptr<rtsp_test::GstServer>> servers;
    for (const int mtu : mtus) {
        servers.push_back(std::make_unique<rtsp_test::GstServer>(path.string(), mtu));
        REQUIRE_GST_SERVER(*servers.back());
    }
    struct Run {
        std::string out;
        int status = -1;
    };
    std::vector<Run> runs(servers.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < servers.size(); ++i)
        threads.emplace_back([&, i] {
            const std::string command = "timeout 60 " + std::string(BIN_DIR) + "/qvrplay " + servers[i]->Url() +
                                        " --framemd5 2>&1";
            runs[i].out = engine_test::RunCommand(command, &runs[i].status);
        });
    for (std::thread& t : threads) t.join();
    std::filesystem::remove(path);
    for (size_t i = 0; i < servers.size(); ++i) {
        SCOPED_TRACE("packets of up to " + std::to_string(mtus[i]) + " bytes");
        const Run& r = runs[i];
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
        unsigned long long frames = 0, late = 0;
        long long duration = 0;
        const size_t summary = r.out.find("frames=");
        ASSERT_NE(summary, std::string::npos) << r.out;
        ASSERT_EQ(std::sscanf(r.out.c_str() + summary, "frames=%llu late_drops=%llu duration_ms=%lld", &frames, &late,
                              &duration),
                  3);
        const std::vector<std::string> shown = engine_test::FramemdHashes(r.out);
        EXPECT_EQ(shown.size(), frames);
        EXPECT_EQ(frames + late, reference.size());
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), reference.front());
        auto at = reference.begin();
        for (const std::string& md5 : shown) {
            at = std::find(at, reference.end(), md5);
            ASSERT_NE(at, reference.end()) << "a picture out of order or not the file's: " << md5;
        }
        std::cout << "packets of up to " << mtus[i] << " bytes: " << frames << " pictures, " << late
                  << " late, the play took " << duration << " ms of the file's " << kFileMs << " ms\n";
        EXPECT_LT(duration, kFileMs + 3000);
    }
}

}  // namespace
