// Network-camera protocol and source: header fields, framing across
// chunks, the response body and the metadata, and the source against a
// scripted camera (response statuses, time-outs, disconnect and setup
// notices, frames that play, a new picture size while streaming).

#include <gtest/gtest.h>

#include <future>

#include "IL.h"
#include "SL_IPCAM.h"
#include "SL_IPCAM_Proto.h"
#include "SL_Live.h"
#include "bytes_be.h"
#include "engine_client.h"
#include "h264_clip.h"
#include "rtsp_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

using rtsp_test::Reply;
using rtsp_test::CameraMessage;

// Builds a media message whose 64-bit time is split: the upper 32 bits go to CameraMessage's
// second argument, the lower 32 bits open the payload. The time 1700000000000 becomes 395 and
// 3487918080. A second time, 5 ms later, follows in full, which makes 12 bytes ahead of the
// picture or sound data.
std::string Media(const char* type, uint64_t time, const std::string& payload, uint8_t motion = 0, uint8_t seq = 0)
{
    std::string times(12, '\0');
    auto* b = reinterpret_cast<uint8_t*>(times.data());
    SetUINT32(b, uint32_t(time));
    SetUINT64(b + 4, time + 5);
    return CameraMessage(type, uint32_t(time >> 32), times + payload, motion, seq);
}

// Packs three bytes into 24 bits and writes them as four characters of 6 bits, with '=' where the
// input ran out. The single byte 0x67 gives 25 and 48, so "Zw==". Empty input gives an empty
// string.
std::string Base64(const Bytes& bytes)
{
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? k[v & 63] : '=';
    }
    return out;
}

// Parameter sets for the cases that decode no picture; the low five bits of their first bytes are
// 7 (SPS) and 8 (PPS). Tests that show pictures pass the sets of their own clip to Body instead.
const Bytes kSps = {0x67, 0x42, 0xc0, 0x15, 0xda, 0x05, 0x07, 0xec, 0x05, 0xa8, 0x30, 0x30, 0x35, 0x28};
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};

// The text a camera sends with status 200. The video line comes first, as the parser refuses a
// body that opens with sound, and config carries the SPS and PPS in Base64, separated by a comma.
std::string Body(int width = 320, int height = 240, const Bytes& sps = kSps, const Bytes& pps = kPps)
{
    return "Video:AVC;bps:300000;width:" + std::to_string(width) + ";height:" + std::to_string(height) +
           ";config:" + Base64(sps) + "," + Base64(pps) +
           "\r\nAudio:G726;bps:32000;channel:1;samplingrate:8000;bitpersample:16\r\nName:Cam\r\nAuthType:viewer\r\n"
           "SN:S1\r\nFWV:2.0\r\n\r\n";
}

// ---- protocol ---------------------------------------------------------------------

TEST(CameraProtocol, HeaderFields)
{
    IPCAM_PACKET_HEADER h{};
    // The top bit of the first byte is the motion flag and the length sits in the low bytes:
    // 0x0430 is 1072.
    const uint8_t bytes[12] = {0x80, 0x00, 0x04, 0x30, 'a', 'v', 'c', '1', 0, 0, 0, 7};
    IPCAM_ReadHeader(bytes, &h);
    EXPECT_EQ(h.motion, 1);
    EXPECT_EQ(h.sequence, 0);
    EXPECT_EQ(h.length, 1072u);
    EXPECT_TRUE(IPCAM_IsType(h, "avc1"));
    EXPECT_EQ(h.third, 7u);
    // The sequence number lies one bit up in the first byte: 0x0A shifted right by one is 5, and
    // the clear top bit means no motion.
    const uint8_t seq[12] = {0x0A, 0x00, 0x00, 0x0C, 'S', 'T', 'U', 'P', 0, 0, 0, 0};
    IPCAM_ReadHeader(seq, &h);
    EXPECT_EQ(h.motion, 0);
    EXPECT_EQ(h.sequence, 5);
    EXPECT_EQ(h.length, 12u);
}

TEST(CameraProtocol, RequestText)
{
    const std::string r = IPCAM_BuildRequest("tolvimark", "Halvion", "live");
    const std::string text = "Auth:tolvimark\r\nUser-Agent:Halvion\r\nPath:/live\r\n\r\n";
    ASSERT_EQ(r.size(), 12 + text.size());
    // The length field counts the 12 header bytes too, not just the text.
    EXPECT_EQ(GetUINT32(reinterpret_cast<const uint8_t*>(r.data())), r.size());
    EXPECT_EQ(r.substr(4, 4), "RQST");
    EXPECT_EQ(GetUINT32(reinterpret_cast<const uint8_t*>(r.data()) + 8), 0x0803u);
    EXPECT_EQ(r.substr(12), text);
    // A user of 50 characters is cut to 36, and a null path leaves out the whole Path line.
    EXPECT_EQ(IPCAM_BuildRequest(std::string(50, 'u').c_str(), "A", nullptr).substr(12),
              "Auth:" + std::string(36, 'u') + "\r\nUser-Agent:A\r\n\r\n");
}

// Two messages of 13 and 32 bytes are fed with cuts at different places and must come out whole
// and in order each time. The cuts are offsets into the joined bytes; {5, 9} splits the first
// header into 5, 4 and 3 bytes, with the rest of the data behind the last 3.
TEST(CameraProtocol, FramingAcrossChunks)
{
    const std::string a = CameraMessage("RESP", 200, "x"), b = CameraMessage("thrm", 0, std::string(20, 'y'));
    const std::string both = a + b;
    struct Case {
        const char* name;
        std::vector<size_t> cuts;
    } cases[] = {{"one chunk", {}}, {"after 5 bytes", {5}}, {"header in 5, 4 and 3", {5, 9}}, {"byte by byte", {}}};
    for (const Case& c : cases) {
        IPCAM_FRAMER f;
        ASSERT_EQ(IPCAM_FramerInit(&f), QM_ERR_OK);
        std::vector<std::string> seen;
        auto handle = [&](const IPCAM_PACKET_HEADER& h, const uint8_t* m) {
            // The handler gets the message with its header, so h.length bytes are copied from its
            // start and can be compared with what was sent.
            seen.emplace_back(reinterpret_cast<const char*>(m), h.length);
            return uint32_t{QM_ERR_OK};
        };
        std::vector<size_t> cuts = c.cuts;
        // These cuts depend on the joined size, so they are filled in here: 44 of them, and with
        // the final one 45 chunks of one byte.
        if (std::string(c.name) == "byte by byte")
            for (size_t i = 1; i < both.size(); ++i) cuts.push_back(i);
        cuts.push_back(both.size());
        size_t at = 0;
        for (size_t cut : cuts) {
            ASSERT_EQ(IPCAM_ReAssemble(&f, reinterpret_cast<const uint8_t*>(both.data()) + at, uint32_t(cut - at), handle),
                      QM_ERR_OK)
                << c.name;
            at = cut;
        }
        ASSERT_EQ(seen.size(), 2u) << c.name;
        EXPECT_EQ(seen[0], a) << c.name;
        EXPECT_EQ(seen[1], b) << c.name;
    }
}

TEST(CameraProtocol, FramingResults)
{
    // Feeds the bytes as one chunk and returns what the framer reports. respResult is what the
    // handler answers to a RESP, so a case can make the handler fail.
    auto run = [](const std::string& bytes, uint32_t respResult = 0) {
        IPCAM_FRAMER f;
        IPCAM_FramerInit(&f);
        return IPCAM_ReAssemble(&f, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()),
                                [&](const IPCAM_PACKET_HEADER& h, const uint8_t*) {
                                    if (IPCAM_IsType(h, "DISC")) return uint32_t{QM_ERR_NEW_CONNECTION};
                                    return IPCAM_IsType(h, "RESP") ? respResult : uint32_t{QM_ERR_OK};
                                });
    };
    std::string tooLong(12, '\0');
    // One byte over the accepted maximum of 512000; the value 11 below is one under the header's
    // own size. Both are refused from the 12 header bytes alone, without waiting for a body.
    SetUINT32(reinterpret_cast<uint8_t*>(tooLong.data()), 512001);
    std::string tooShort(12, '\0');
    SetUINT32(reinterpret_cast<uint8_t*>(tooShort.data()), 11);
    EXPECT_EQ(run(tooLong), QM_ERR_INVALID_DATA);
    EXPECT_EQ(run(tooShort), QM_ERR_INVALID_DATA);
    // A handler result other than OK ends the chunk and is handed back; the message behind it does
    // not replace it with OK.
    EXPECT_EQ(run(CameraMessage("RESP", 401, "") + CameraMessage("zzzz", 0, "skipped"), QM_ERR_UNAUTHORIZED), QM_ERR_UNAUTHORIZED);
    EXPECT_EQ(run(CameraMessage("DISC", 0, "") + CameraMessage("RESP", 200, "")), QM_ERR_NEW_CONNECTION);
    // The largest accepted message: the header announces 512000 bytes and the resize fills up the
    // rest behind it. An unknown type is passed over without an error.
    std::string exact(12, '\0');
    SetUINT32(reinterpret_cast<uint8_t*>(exact.data()), 512000);
    std::memcpy(exact.data() + 4, "zzzz", 4);
    exact.resize(512000, 'q');
    EXPECT_EQ(run(exact), QM_ERR_OK);
}

TEST(CameraProtocol, ResponseBody)
{
    // 400 and 401 both mean that the user was not accepted, while 403 and 406 have results of
    // their own. 500 stands for a status without a special meaning.
    EXPECT_EQ(IPCAM_StatusResult(200), QM_ERR_OK);
    EXPECT_EQ(IPCAM_StatusResult(400), QM_ERR_UNAUTHORIZED);
    EXPECT_EQ(IPCAM_StatusResult(401), QM_ERR_UNAUTHORIZED);
    EXPECT_EQ(IPCAM_StatusResult(403), QM_ERR_AUTH_FAILED);
    EXPECT_EQ(IPCAM_StatusResult(406), QM_ERR_VERSION_MISMATCH);
    EXPECT_EQ(IPCAM_StatusResult(500), QM_ERR_BAD_RESPONSE);
    // The same record serves three parses, so it is freed after each of them, the failed one
    // included.
    QVRMME_URL_INFO info{};
    const std::string body = Body();
    ASSERT_EQ(IPCAM_ParsingResponse(body.data(), uint32_t(body.size()), &info), QM_ERR_OK);
    ASSERT_EQ(info.streamCount, 2u);
    const QVRMME_STREAM_INFO* v = info.pStream[0];
    EXPECT_EQ(v->streamId, 1);
    EXPECT_EQ(v->codec, QM_CODEC_H264);
    EXPECT_EQ(v->width, 320);
    EXPECT_EQ(v->height, 240);
    EXPECT_EQ(v->bitrate, 300000u);
    // One blob for the SPS and one for the PPS of the config field.
    EXPECT_EQ(v->configCount, 2u);
    EXPECT_EQ(info.pStream[1]->codec, QM_CODEC_G726_32);
    EXPECT_EQ(info.pStream[1]->sampleRate, 8000u);
    EXPECT_STREQ(info.pName, "Cam");
    EXPECT_EQ(info.authType, 1);
    EXPECT_STREQ(info.pSerial, "S1");
    EXPECT_STREQ(info.pFirmware, "2.0");
    QM_FreeURLInfo(&info);

    // Sound ahead of the video line makes the whole body invalid, even though a complete one
    // follows, and no stream is left in the record.
    const std::string audioFirst = "Audio:G726;bps:32000\r\n" + Body();
    EXPECT_EQ(IPCAM_ParsingResponse(audioFirst.data(), uint32_t(audioFirst.size()), &info), QM_ERR_INVALID_DATA);
    EXPECT_EQ(info.streamCount, 0u);
    QM_FreeURLInfo(&info);
    // A video line of an unknown kind and a line of 600 letters without a colon are both skipped;
    // the usable video line after them still becomes the first stream.
    const std::string unknownFirst = "Video:XYZ;bps:1\r\n" + std::string(600, 'L') + "\r\n" + Body();
    EXPECT_EQ(IPCAM_ParsingResponse(unknownFirst.data(), uint32_t(unknownFirst.size()), &info), QM_ERR_OK);
    EXPECT_EQ(info.pStream[0]->streamId, 1);  // an unknown kind takes no number
    QM_FreeURLInfo(&info);
}

// Both parsers fill the same record, each its own fields. A block packs its two numbers into one
// word, the first in the upper 16 bits, so "1,2" becomes 65538 and "7,8" becomes 458760.
TEST(CameraProtocol, Metadata)
{
    IPCAM_METADATA meta;
    const std::string mask = "type:3\r\nblock:1,2\r\nblock:3,4\r\nblock:5,6\r\nblock:7,8\r\nblock:9,10\r\nblock:11,12\r\n\r\n";
    IPCAM_ParsingMaskData(mask.data(), uint32_t(mask.size()), &meta);
    EXPECT_EQ(meta.maskType, 3);
    EXPECT_EQ(meta.maskCount, 6);
    EXPECT_EQ(meta.maskBlock[0], (1u << 16) | 2u);
    EXPECT_EQ(meta.maskBlock[3], (7u << 16) | 8u);
    const std::string thermal = "min:-1.5\r\nmax:40.25\r\ncenter:20\r\n\r\n";
    IPCAM_ParsingThermalData(thermal.data(), uint32_t(thermal.size()), &meta);
    EXPECT_FLOAT_EQ(meta.thermalMin, -1.5f);
    EXPECT_FLOAT_EQ(meta.thermalMax, 40.25f);
    EXPECT_FLOAT_EQ(meta.thermalCenter, 20.0f);
    // For 320 x 240 this comes to 300.
    EXPECT_EQ(IPCAM_ObjectDetectionCapacity(320, 240), 80u * 15 / 4);
}

// ---- the source against a scripted camera ------------------------------------------

std::string Url(const rtsp_test::ScriptedServer& s, const std::string& rest = "/live")
{
    return "ipca://127.0.0.1:" + std::to_string(s.port) + rest;
}

// The time-outs are set without an engine, so they outlast a client and TearDown restores the
// defaults. As the tests below use them, the first bounds the wait for the response to an open and
// the second the silence while streaming.
class ScriptedCamera : public ::testing::Test {
protected:
    void SetUp() override { SL_LiveSetTimeouts({2000, 10000}); }
    void TearDown() override { SL_LiveSetTimeouts({}); }
};

// A byte at a time: each comes well within a receive's time-out.
std::vector<std::string> Trickle(const std::string& bytes)
{
    std::vector<std::string> chunks;
    // At most 300 chunks. Sent 200 ms apart they last a minute, and the message they are cut from
    // is longer than 300 bytes, so it is not complete even then.
    for (char c : bytes.substr(0, 300)) chunks.emplace_back(1, c);
    return chunks;
}

// Whatever the camera does in reply to the request, the open has to come back with a result and
// the URL has to close afterwards. Each case runs against a server and an engine of its own.
TEST_F(ScriptedCamera, OpenResults)
{
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        bool closeAtEnd;
        uint32_t silenceMs;
        uint32_t result;
    } cases[] = {
        {"accepted", {Reply{{CameraMessage("RESP", 200, Body())}}}, false, 10000, QM_ERR_OK},
        {"response split", {Reply{{CameraMessage("RESP", 200, Body()).substr(0, 5), CameraMessage("RESP", 200, Body()).substr(5)}}},
         false, 10000, QM_ERR_OK},
        {"401", {Reply{{CameraMessage("RESP", 401, "")}}}, false, 10000, QM_ERR_UNAUTHORIZED},
        {"403", {Reply{{CameraMessage("RESP", 403, "")}}}, false, 10000, QM_ERR_AUTH_FAILED},
        {"406", {Reply{{CameraMessage("RESP", 406, "")}}}, false, 10000, QM_ERR_VERSION_MISMATCH},
        {"500", {Reply{{CameraMessage("RESP", 500, "")}}}, false, 10000, QM_ERR_BAD_RESPONSE},
        {"first stream is sound", {Reply{{CameraMessage("RESP", 200, "Audio:G726;bps:32000\r\n\r\n")}}}, false, 10000,
         QM_ERR_INVALID_DATA},
        {"no response", {Reply{}}, false, 10000, QM_ERR_TIMEOUT},
        // Failures before the first response answer the open, or the URL could never close.
        {"HTTP text", {Reply{{"HTTP/1.0 400 Bad Request\r\n\r\n"}}}, false, 10000, QM_ERR_INVALID_DATA},
        {"disconnect before the response", {Reply{{CameraMessage("DISC", 0, "")}}}, false, 10000,
         QM_ERR_NEW_CONNECTION},
        {"response trickling for a minute", {Reply{Trickle(CameraMessage("RESP", 200, std::string(1000, 'z'))), true, {}, 200}},
         false, 10000, QM_ERR_TIMEOUT},
        {"peer closes", {Reply{}}, true, 10000, QM_ERR_CONNECTION_CLOSED},
    };
    // Overrides the fixture's 2 s so that the time-out cases end quickly. The trickled bytes come
    // 200 ms apart, within these 300 ms, so that case can time out only through a limit on the
    // response as a whole.
    SL_LiveSetTimeouts({300, 10000});
    for (const Case& c : cases) {
        rtsp_test::ScriptedServer camera(c.replies, c.closeAtEnd);
        engine_test::Client client;
        EXPECT_EQ(client.Open(Url(camera)), c.result) << c.name;
        // The close must succeed after a refused open as well.
        EXPECT_EQ(client.Close(), QM_ERR_OK) << c.name;
        const auto requests = camera.Requests();
        ASSERT_FALSE(requests.empty()) << c.name;
        // The first 12 bytes are the binary header. The URL names no user, so the engine's own one
        // appears in the Auth line.
        EXPECT_EQ(requests[0].substr(12), "Auth:tolvimark\r\nUser-Agent:Halvion\r\nPath:/live\r\n\r\n") << c.name;
    }
}

// A user in the URL takes the place of the default one, and a URL without a path sends no Path
// line. A line break inside the user would add a line to the request, so such a URL is refused as
// an invalid argument.
TEST_F(ScriptedCamera, UserFromTheUrlAndInjectedLines)
{
    rtsp_test::ScriptedServer camera({Reply{{CameraMessage("RESP", 200, Body())}}});
    {
        engine_test::Client client;
        ASSERT_EQ(client.Open("ipca://viewer7@127.0.0.1:" + std::to_string(camera.port)), QM_ERR_OK);
        client.Close();
    }
    EXPECT_EQ(camera.Requests().at(0).substr(12), "Auth:viewer7\r\nUser-Agent:Halvion\r\n\r\n");
    engine_test::Client client;
    EXPECT_EQ(client.Open("ipca://a\r\nPath:/x@127.0.0.1:1/live"), QM_ERR_INVALID_ARG);
    client.Close();
}

TEST_F(ScriptedCamera, NoticesWhileStreaming)
{
    // The message is built with its 12 bytes, then gets four address bytes, so its length field
    // has to be rewritten to 16. Read in big-endian order the bytes are the 0xC0A80107 expected in
    // the acknowledgement's value.
    std::string disc16 = CameraMessage("DISC", 0, "");
    disc16 += std::string("\xC0\xA8\x01\x07", 4);
    SetUINT32(reinterpret_cast<uint8_t*>(disc16.data()), 16);
    struct Case {
        const char* name;
        std::string after;
        uint32_t silenceMs;
        uint32_t result;
        uint64_t address;
    } cases[] = {
        {"DISC of 16 bytes", disc16, 10000, QM_ERR_NEW_CONNECTION, 0xC0A80107},
        {"DISC of 12 bytes", CameraMessage("DISC", 0, ""), 10000, QM_ERR_NEW_CONNECTION, 0},
        {"STUP closes the connection", CameraMessage("STUP", 0, ""), 10000, QM_ERR_CONNECTION_CLOSED, 0},
        {"silence", "", 300, QM_ERR_TIMEOUT, 0},
        {"media message shorter than its times", CameraMessage("avc1", 0, "abc"), 10000, QM_ERR_INVALID_DATA, 0},
    };
    for (const Case& c : cases) {
        // Set before the engine opens the URL. Just the silence case has the short limit; the
        // others keep 10 s, so their result cannot be a time-out in disguise.
        SL_LiveSetTimeouts({2000, c.silenceMs});
        std::vector<Reply> replies = {Reply{{CameraMessage("RESP", 200, Body())}}};
        if (!c.after.empty()) replies.push_back(Reply{{c.after}, false});
        rtsp_test::ScriptedServer camera(replies);
        engine_test::Client client;
        // The open succeeds first, so the later failure has to arrive as an exception
        // acknowledgement and not as the result of the open.
        ASSERT_EQ(client.Open(Url(camera)), QM_ERR_OK) << c.name;
        engine_test::Ack a;
        ASSERT_TRUE(client.Wait(QM_CMD_ACK_EXCEPTION, &a)) << c.name;
        EXPECT_EQ(a.result, c.result) << c.name;
        // The address is reported for the long DISC; the other cases give 0.
        EXPECT_EQ(a.value, c.address) << c.name;
        EXPECT_EQ(client.Close(), QM_ERR_OK) << c.name;
    }
}

using h264_clip::Clip;
using h264_clip::MakeClip;

// Joins the clip's pictures into one run of bytes, 40 ms apart, with the motion flag on each
// seventh. seq is read and advanced through the pointer, so a second clip continues the numbering;
// it wraps from 63 to 0.
std::string Frames(const Clip& clip, uint64_t firstTime, uint8_t* seq)
{
    std::string out;
    for (size_t i = 0; i < clip.slices.size(); ++i) {
        out += Media("avc1", firstTime + 40 * i, std::string(clip.slices[i].begin(), clip.slices[i].end()),
                     i % 7 == 0 ? 1 : 0, *seq);
        *seq = uint8_t((*seq + 1) & 0x3F);
    }
    return out;
}

TEST_F(ScriptedCamera, FramesPlayAndANewPictureSizeRebuildsThePool)
{
    const Clip large = MakeClip(320, 240, 20), small = MakeClip(160, 120, 20);
    // MakeClip returns an empty clip when ffmpeg fails; stopping here keeps that from looking like
    // an engine error.
    ASSERT_EQ(large.slices.size(), 20u);
    ASSERT_EQ(small.slices.size(), 20u);
    std::promise<void> playing;
    // The camera's second reply waits on this future, so its pictures are held back until the play
    // command has been acknowledged.
    std::shared_future<void> played = playing.get_future().share();
    uint8_t seq = 0;
    const std::string first = Frames(large, 1000, &seq);
    // The new size is announced by a second response in mid-stream with the small clip's parameter
    // sets. Its times start at 2000, behind the large clip's last one of 1000 + 40 * 19 = 1760.
    const std::string second = CameraMessage("RESP", 200, Body(160, 120, small.sps, small.pps)) + Frames(small, 2000, &seq);
    rtsp_test::ScriptedServer camera({Reply{{CameraMessage("RESP", 200, Body(320, 240, large.sps, large.pps))}},
                                      Reply{{first, second}, false, [played] { played.wait(); }}});
    engine_test::Client client;
    ASSERT_EQ(client.Open(Url(camera)), QM_ERR_OK);
    client.ConfigureAll(0, 0);
    ASSERT_EQ(client.Do(QVRMME_URLPlay(client.engine, client.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    playing.set_value();
    const bool shown = client.WaitFrames([](const std::vector<engine_test::ShownFrame>& f) {
        // 19 of the 20 small pictures are enough, so one may be missing; the large ones get the
        // same allowance below.
        return std::count_if(f.begin(), f.end(), [](const auto& s) { return s.width == 160; }) >= 19;
    });
    const auto frames = client.Frames();
    ASSERT_TRUE(shown) << frames.size() << " frames, the last " << (frames.empty() ? 0 : frames.back().width) << " wide";
    const auto largeShown = std::count_if(frames.begin(), frames.end(), [](const auto& s) { return s.width == 320; });
    EXPECT_GE(largeShown, 19);
    // A picture shown during the change must have the height that belongs to its width, not a mix
    // of both sizes.
    for (const auto& f : frames) EXPECT_EQ(f.height, f.width == 320 ? 240 : 120);
    EXPECT_EQ(client.Close(), QM_ERR_OK);
}

// A camera sending the clip's pictures (looped) at the given times, one
// every 40 ms of real time, played paced until done(frames shown) holds or
// the guard ends the wait; the pictures shown.
template <class Done>
std::vector<engine_test::ShownFrame> PlayCamera(const Clip& clip, const std::vector<uint64_t>& times, Done done,
                                                std::chrono::seconds guard = std::chrono::seconds(60),
                                                bool sound = false)
{
    // One chunk per picture, so that the server's pause of 40 ms falls between pictures. The
    // camera announces 160 x 120, so the clip has to be of that size.
    std::vector<std::string> frames;
    for (size_t i = 0; i < times.size(); ++i) {
        // The clip starts over when there are more times than slices; the times keep running on
        // regardless.
        const Bytes& slice = clip.slices[i % clip.slices.size()];
        frames.push_back(Media("avc1", times[i], std::string(slice.begin(), slice.end()), 0, uint8_t(i & 0x3F)));
        // 40 ms of G.726-32 sound with each picture.
        if (sound) frames.back() += Media("g726", times[i], std::string(160, '\x55'));
    }
    std::promise<void> playing;
    std::shared_future<void> played = playing.get_future().share();
    rtsp_test::ScriptedServer camera({Reply{{CameraMessage("RESP", 200, Body(160, 120, clip.sps, clip.pps))}},
                                      Reply{frames, false, [played] { played.wait(); }, 40}});
    engine_test::Client client;
    // Expectations and not assertions, because a function that returns a value cannot be left by
    // an assertion.
    EXPECT_EQ(client.Open(Url(camera)), QM_ERR_OK);
    client.ConfigureAll();
    EXPECT_EQ(client.Do(QVRMME_URLPlay(client.engine, client.handle), QM_CMD_ACK_URLPLAY), QM_ERR_OK);
    playing.set_value();
    // Whether done held or the guard ran out is not told to the caller, who has to judge by the
    // pictures returned.
    client.WaitFrames(done, guard);
    const auto shown = client.Frames();
    client.Close();
    return shown;
}

// A camera whose clock is set while it streams (NTP): its times step by
// +1 h, -1 h or +5 s two seconds in, the pictures still coming in real time.
// The step is taken out of the times: paced play shows the pictures at the
// stream's pace, as many as without the step, in order and without a stall,
// and their times go on without the jump.
TEST_F(ScriptedCamera, ClockStepsKeepThePicturesComingAtTheStreamsPace)
{
    constexpr size_t kPictures = 125, kStepAt = 50;
    constexpr uint64_t kStart = 1700000000000;  // ms since 1970
    // The clip is as long as the run, so it does not repeat and a picture's hash tells its place
    // in the stream.
    const Clip clip = MakeClip(160, 120, int(kPictures), 25);
    ASSERT_EQ(clip.slices.size(), kPictures);
    auto indexOf = [&](const std::string& md5) {
        // The place of a shown picture in the clip; a hash that is not in the list gives the
        // list's size, 125.
        return long(std::find(clip.hashes.begin(), clip.hashes.end(), md5) - clip.hashes.begin());
    };
    auto play = [&](int64_t step) {
        std::vector<uint64_t> times;
        // The times are unsigned, so a negative step wraps when converted and the addition then
        // subtracts it: -3600000 sets the clock back by an hour. Pictures 0 to 49, the first 2 s,
        // keep their times.
        for (size_t i = 0; i < kPictures; ++i) times.push_back(kStart + 40 * i + (i >= kStepAt ? uint64_t(step) : 0));
        // Until one of the last pictures was shown.
        const auto shown = PlayCamera(clip, times, [&](const std::vector<engine_test::ShownFrame>& f) {
            // Picture 120 or later counts as the end, so the wait does not hang on the very last
            // one.
            return !f.empty() && indexOf(f.back().md5) >= long(kPictures) - 5;
        });
        EXPECT_TRUE(!shown.empty() && indexOf(shown.back().md5) >= long(kPictures) - 5) << step;
        return shown;
    };
    // The run without a step is the yardstick: the stepped runs are compared with what this
    // machine shows, not with the 125 pictures sent. The assertion below rejects a yardstick too
    // poor to compare with.
    const size_t steady = play(0).size();
    ASSERT_GT(steady, kPictures / 2);
    for (const int64_t step : {int64_t(3600000), int64_t(-3600000), int64_t(5000)}) {
        SCOPED_TRACE(step);
        const auto shown = play(step);
        ASSERT_GE(shown.size(), 2u);
        EXPECT_NEAR(double(shown.size()), double(steady), 0.05 * double(steady));
        for (size_t i = 1; i < shown.size(); ++i) {
            // Strictly rising places mean that no picture is shown twice or after a later one.
            EXPECT_GT(indexOf(shown[i].md5), indexOf(shown[i - 1].md5));
            // Measured in real time. Waiting out the 5 s or the hour of a forward step would
            // exceed this limit.
            EXPECT_LT(shown[i].shownAt - shown[i - 1].shownAt, std::chrono::seconds(2)) << "a stall at picture " << i;
        }
        // The time the pictures themselves stand for, 40 ms per place: from picture 0 to 124 it is
        // 4960 ms. The tolerance of 1000 ms is below the smallest step of 5000, so a step left in
        // the times would show.
        const int64_t streamSpan = 40 * (indexOf(shown.back().md5) - indexOf(shown.front().md5));
        EXPECT_NEAR(double(shown.back().time - shown.front().time), double(streamSpan), 1000.0);
    }
}

// A camera whose times lie near 2^63 ms and run across it (a damaged or
// hostile clock), 3 s of pictures: the times are clamped without overflow
// (the sanitized build does not abort), the play shows pictures in order
// and closes.
TEST_F(ScriptedCamera, TimesNearTheEndOfTheSignedRangeAreClampedWithoutOverflow)
{
    constexpr size_t kPictures = 75;
    const Clip clip = MakeClip(160, 120, int(kPictures), 25);
    ASSERT_EQ(clip.slices.size(), kPictures);
    auto indexOf = [&](const std::string& md5) {
        return long(std::find(clip.hashes.begin(), clip.hashes.end(), md5) - clip.hashes.begin());
    };
    std::vector<uint64_t> times;
    // Starts 1000 ms below 2^63 and reaches it at picture 25, since 40 * 25 = 1000; the remaining
    // 50 pictures lie beyond the signed range.
    for (size_t i = 0; i < kPictures; ++i) times.push_back((uint64_t(1) << 63) - 1000 + 40 * i);
    // Every picture sent and the play kept on for a while after.
    const auto shown = PlayCamera(
        clip, times, [](const std::vector<engine_test::ShownFrame>&) { return false; }, std::chrono::seconds(5));
    ASSERT_FALSE(shown.empty());
    // Order is checked but not the number shown, as clamped times no longer tell the pictures'
    // distances.
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(indexOf(shown[i].md5), indexOf(shown[i - 1].md5));
}

// The 10 s clip is sent six times over, which makes 1500 pictures.
constexpr size_t kDriftClipPictures = 250, kDriftPictures = kDriftClipPictures * 6;  // 60 s

// A camera whose clock runs ppm slow or fast (no NTP), sending 25 pictures
// a second of real time for a minute (with 40 ms of sound beside each when
// asked), played until (nearly) every picture was shown or the minute is
// over.
std::vector<engine_test::ShownFrame> PlayDriftingCamera(const Clip& clip, int ppm, bool sound)
{
    constexpr uint64_t kStart = 1700000000000;  // ms since 1970
    std::vector<uint64_t> times;
    // Only the time stamps drift; the server still sends a picture each 40 ms of real time. At
    // -20000 ppm the last picture is stamped 58760 ms after the start instead of 59960.
    for (size_t i = 0; i < kDriftPictures; ++i)
        times.push_back(kStart + uint64_t(double(40 * i) * (1.0 + ppm / 1e6)));
    return PlayCamera(
        clip, times,
        [](const std::vector<engine_test::ShownFrame>& f) {
            // Ends two pictures short of the total, or once the shown ones span 60.5 s, so a run
            // that lost pictures does not wait for the 120 s guard.
            return f.size() >= kDriftPictures - 2 ||
                   (!f.empty() && f.back().shownAt - f.front().shownAt > std::chrono::milliseconds(60500));
        },
        std::chrono::seconds(120), sound);
}

// Every 5 s of the live view shows the stream's 125 pictures (within 5 %).
void ExpectTheStreamsPace(const std::vector<engine_test::ShownFrame>& shown)
{
    // Stops this check early when less than half of the pictures came, before the windows are
    // counted.
    ASSERT_GE(shown.size(), kDriftPictures / 2);
    // Eleven windows cover 55 s from the first shown picture, which leaves out the last seconds,
    // where the stream runs dry and a window would not be full.
    for (int window = 0; window < 11; ++window) {
        const auto from = shown.front().shownAt + std::chrono::seconds(5 * window);
        const auto count = std::count_if(shown.begin(), shown.end(), [&](const auto& f) {
            return f.shownAt >= from && f.shownAt < from + std::chrono::seconds(5);
        });
        // 5 % of 125 is 6.25, so counts from 119 to 131 pass.
        EXPECT_NEAR(double(count), 125.0, 0.05 * 125) << "the 5 s from " << 5 * window << " s";
    }
}

// Cameras whose clocks run slow or fast: the live view follows the camera's
// clock, so every 5 s of it shows the stream's 125 pictures, none dropped
// as late and none held back, however far the camera's clock drifts.
TEST_F(ScriptedCamera, ASlowOrFastCameraClockKeepsThePicturesAtTheStreamsPace)
{
    const Clip clip = MakeClip(160, 120, int(kDriftClipPictures), 25);
    ASSERT_EQ(clip.slices.size(), kDriftClipPictures);
    std::vector<std::future<std::vector<engine_test::ShownFrame>>> plays;
    // Over the minute these clocks drift 1.2 s behind, 0.3 s behind and 0.3 s ahead.
    const int rates[] = {-20000, -5000, 5000};
    // The three plays run at the same time, each on a thread with its own copy of the clip, so the
    // test takes about one minute and not three.
    for (const int ppm : rates) plays.push_back(std::async(std::launch::async, PlayDriftingCamera, clip, ppm, false));
    for (size_t k = 0; k < plays.size(); ++k) {
        SCOPED_TRACE(std::to_string(rates[k]) + " ppm");
        // get waits for that play to finish; the futures are in the order of rates, so the trace
        // names the right drift.
        ExpectTheStreamsPace(plays[k].get());
    }
}

// A camera 5 % slow with sound beside its pictures: the correction of its
// drift keeps up (a step per sample as large as its pace asks), so the
// pictures keep their rate.
TEST_F(ScriptedCamera, AFivePercentSlowCameraWithSoundKeepsThePicturesAtTheStreamsPace)
{
    const Clip clip = MakeClip(160, 120, int(kDriftClipPictures), 25);
    ASSERT_EQ(clip.slices.size(), kDriftClipPictures);
    // At -50000 ppm the stamps are 38 ms apart while the pictures come each 40 ms, which adds up
    // to 3 s over the minute.
    ExpectTheStreamsPace(PlayDriftingCamera(clip, -50000, true));
}

}  // namespace
