// Source strings, source-type detection and the frame-type helpers.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "CL.h"
#include "SL.h"
#include "qvr_fixture.h"
#include "engine_client.h"

namespace {

std::string Text(const char* s) { return s ? s : "(null)"; }

TEST(EngineSource, ParsesSourceStrings)
{
    const struct {
        const char* source;
        uint32_t rc, kind;
        const char *user, *password, *host;
        uint32_t port;
        const char* path;
    } cases[] = {
        {"/card/Record/20240101_120000_N.qvr", 0, 1, nullptr, nullptr, nullptr, 0, nullptr},
        {"rtsp://ann:secret@10.0.0.5:554/live/ch1", 0, 2, "ann", "secret", "10.0.0.5", 554, "live/ch1"},
        {"rtsp://ann@10.0.0.5:554/x", 2, 0, nullptr, nullptr, nullptr, 0, nullptr},  // credentials without ':'
        {"rtsp://10.0.0.5/live", 2, 0, nullptr, nullptr, nullptr, 0, nullptr},       // no port
        {"http://10.0.0.5:80/", 2, 0, nullptr, nullptr, nullptr, 0, nullptr},
        {"ipca://CAM0001@192.168.1.9:9000", 0, 3, "CAM0001", nullptr, "192.168.1.9", 9000, nullptr},
        {"ipca://192.168.1.9:9000/", 0, 3, nullptr, nullptr, "192.168.1.9", 9000, nullptr},  // lone '/'
        {"rtsp://h:4294985896/x", 0, 2, nullptr, nullptr, "h", 0xFFFFFFFF, "x"},  // stays past any port, no wrap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        UT_URL url{};
        ASSERT_EQ(UT_URLParse(c.source, &url), c.rc);
        EXPECT_EQ(url.kind, c.kind);
        EXPECT_EQ(Text(url.user), Text(c.user));
        EXPECT_EQ(Text(url.password), Text(c.password));
        EXPECT_EQ(Text(url.host), Text(c.host));
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(Text(url.path), Text(c.path));
        UT_URLFree(&url);
        EXPECT_EQ(url.kind, 0u);
    }
}

// Type detection by the file's first bytes; only QVR files play in this
// build, the other recognised types are refused with 7 as well.
TEST(EngineSource, DetectsTheFileType)
{
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("engine_source_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    auto bytes = [](const char* s, size_t n) { return qvrfix::Bytes(s, s + n); };
    const struct {
        const char* name;
        qvrfix::Bytes content;
        uint32_t expected;
    } cases[] = {
        {"eight bytes", bytes("QVR1\0\0\0\0", 8), QM_ERR_NOT_SUPPORTED},
        {"riff not avi", bytes("RIFF\0\0\0\0WAVEfmt ", 16), QM_ERR_NOT_SUPPORTED},
        // "ftyp" at offset 4 wins over "QVR1": the MP4 parser finds no movie.
        {"ftyp before QVR1", bytes("QVR1ftypmp42\0\0\0\0", 16), QM_ERR_INVALID_DATA},
        {"qvr without data", bytes("QVR1\0\0\0\x08INFO", 12), QM_ERR_INVALID_DATA},
        {"qvr recording", qvrfix::MakeRecording().file, QM_ERR_OK},
    };
    engine_test::Client c;
    for (const auto& k : cases) {
        const std::string path = dir + "/file.bin";
        qvrfix::WriteFile(path, k.content);
        EXPECT_EQ(c.Open(path), k.expected) << k.name;
        EXPECT_EQ(c.Close(), QM_ERR_OK);
    }
    uint16_t handle = 0;
    const char* rtsp = "rtsp://ann:pw@127.0.0.1:554/x";
    ASSERT_EQ(QVRMME_URLOpen(c.engine, 2, rtsp, uint32_t(std::strlen(rtsp) + 1), &handle, nullptr), QM_ERR_OK);
    engine_test::Ack a;
    ASSERT_TRUE(c.Wait(QM_CMD_ACK_URLOPEN, &a));
    EXPECT_EQ(a.result, QM_ERR_NOT_SUPPORTED);  // only mode 1 is accepted
    c.handle = handle;
    EXPECT_EQ(c.Close(), QM_ERR_OK);
    std::filesystem::remove_all(dir);
}

TEST(EngineSource, FrameTypes)
{
    const uint8_t idr[] = {0, 0, 0, 1, 0x65}, p[] = {0, 0, 0, 1, 0x41}, sei[] = {0, 0, 0, 1, 0x06};
    EXPECT_EQ(UT_GetH264FrameType(idr, 4), UT_H264_FRAME_IDR);
    EXPECT_EQ(UT_GetH264FrameType(p, 4), UT_H264_FRAME_P);
    EXPECT_EQ(UT_GetH264FrameType(sei, 4), UT_FRAME_UNKNOWN);
    const uint8_t vopI[] = {0, 0, 1, 0xB6, 0x10}, vopP[] = {0, 0, 1, 0xB6, 0x50};
    EXPECT_EQ(UT_GetMPEG4FrameType(vopI, 5), UT_MPEG4_FRAME_I);
    EXPECT_EQ(UT_GetMPEG4FrameType(vopP, 5), UT_MPEG4_FRAME_P);
    EXPECT_EQ(UT_GetMPEG4FrameType(vopI, 4), UT_FRAME_UNKNOWN);
}

// The picture size in an MPEG-4 video object layer header, through the
// header's optional parts; only a rectangular layer has one.
TEST(EngineSource, Mpeg4LayerHeaderGivesThePictureSize)
{
    struct Vol {
        bool layerId = false;
        uint32_t aspect = 1;
        bool control = false, bufferModel = false;
        uint32_t shape = 0, resolution = 25;
        bool fixedRate = false;
        uint32_t width = 352, height = 288;
    };
    auto header = [](const Vol& v) {
        std::vector<bool> bits;
        auto put = [&](uint32_t value, int count) {
            for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
        };
        put(0, 1), put(1, 8), put(v.layerId, 1);
        if (v.layerId) put(2, 4), put(1, 3);
        put(v.aspect, 4);
        if (v.aspect == 15) put(12, 8), put(11, 8);
        put(v.control, 1);
        if (v.control) put(1, 2), put(1, 1), put(v.bufferModel, 1);
        if (v.bufferModel) put(0x7FFF, 79 - 64), put(~0u, 32), put(~0u, 32);
        put(v.shape, 2);
        if (v.shape == 3) put(0, 4);  // shape extension (layer version 2)
        put(1, 1), put(v.resolution, 16), put(1, 1), put(v.fixedRate, 1);
        if (v.fixedRate) put(1000, v.resolution > 16384 ? 15 : 5);
        put(1, 1), put(v.width, 13), put(1, 1), put(v.height, 13), put(1, 1);
        std::vector<uint8_t> bytes = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0x20};  // profile, then the layer
        bytes.resize(bytes.size() + (bits.size() + 7) / 8);
        for (size_t i = 0; i < bits.size(); ++i) bytes[9 + i / 8] |= uint8_t(bits[i] << (7 - i % 8));
        return bytes;
    };
    Vol extended;
    extended.layerId = true, extended.aspect = 15, extended.control = true, extended.bufferModel = true;
    extended.resolution = 30000, extended.fixedRate = true, extended.width = 1280, extended.height = 720;
    Vol rated;
    rated.fixedRate = true, rated.width = 176, rated.height = 144;
    Vol gray;
    gray.layerId = true, gray.shape = 3;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool found;
        uint16_t width, height;
    } cases[] = {
        {"plain", header(Vol{}), true, 352, 288},
        {"every optional part", header(extended), true, 1280, 720},
        {"fixed rate of 25", header(rated), true, 176, 144},
        {"grayscale shape", header(gray), false, 0, 0},
        {"cut short", [&] { auto b = header(Vol{}); b.resize(b.size() - 3); return b; }(), false, 0, 0},
        {"picture before the layer", [&] {
             auto b = header(Vol{});
             b.insert(b.begin(), {0, 0, 1, 0xB6, 0x10});
             return b;
         }(), false, 0, 0},
        {"no layer", {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9}, false, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        uint16_t width = 0, height = 0;
        EXPECT_EQ(UT_GetMPEG4SamplePictureSize(k.bytes.data(), uint32_t(k.bytes.size()), &width, &height), k.found);
        EXPECT_EQ(width, k.width);
        EXPECT_EQ(height, k.height);
    }
}

// Samples from files and networks: the slice may follow an access-unit
// delimiter, SEI or parameter sets, behind start codes or lengths. QVR
// records hold the first NAL unit at byte 0, without its start code, the
// others behind start codes of three or four bytes.
TEST(EngineSource, H264SampleAndRecordTypesWalkTheNalUnits)
{
    using Bytes = std::vector<uint8_t>;
    constexpr int kRecord = -1;  // in place of a length size: a QVR record
    struct Case {
        const char* name;
        Bytes sample;
        int lengthSize;
        uint32_t type;
    } cases[] = {
        {"start code, IDR", {0, 0, 0, 1, 0x65, 0x88}, 0, UT_H264_FRAME_IDR},
        {"AUD, SEI, P behind start codes", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 5, 0, 0, 0, 1, 0x41, 0x9A}, 0,
         UT_H264_FRAME_P},
        {"SPS, PPS, IDR with 4-byte lengths", {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 0, 2, 0x65, 0x88}, 4,
         UT_H264_FRAME_IDR},
        {"AUD then P with 2-byte lengths", {0, 2, 0x09, 0xF0, 0, 2, 0x41, 0x9A}, 2, UT_H264_FRAME_P},
        {"SEI then IDR with 1-byte lengths", {2, 0x06, 5, 2, 0x65, 0x88}, 1, UT_H264_FRAME_IDR},
        {"parameter sets only", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}, 0, UT_H264_FRAME_SPS},
        {"length past the sample", {0, 0, 0, 9, 0x65}, 4, UT_FRAME_UNKNOWN},
        {"length size 3 is not a size", {0, 0, 1, 0x65}, 3, UT_FRAME_UNKNOWN},
        {"empty", {}, 4, UT_FRAME_UNKNOWN},
        {"record: IDR", {0x65, 0x88}, kRecord, UT_H264_FRAME_IDR},
        {"record: P, second slice behind a 4-byte start code", {0x41, 0x9A, 0, 0, 0, 1, 0x41, 0x9B}, kRecord,
         UT_H264_FRAME_P},
        {"record: SEI, IDR behind a 3-byte start code", {0x06, 5, 0x80, 0, 0, 1, 0x65, 0x88}, kRecord,
         UT_H264_FRAME_IDR},
        {"record: SPS, PPS, IDR behind 4-byte start codes", {0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65},
         kRecord, UT_H264_FRAME_IDR},
        {"record: AUD, P", {0x09, 0xF0, 0, 0, 1, 0x41}, kRecord, UT_H264_FRAME_P},
        {"record opening with its start code", {0, 0, 0, 1, 0x65, 0x88}, kRecord, UT_H264_FRAME_IDR},
        {"record: SEI alone", {0x06, 5, 0x80}, kRecord, UT_FRAME_UNKNOWN},
        {"empty record", {}, kRecord, UT_FRAME_UNKNOWN},
    };
    for (const Case& c : cases) {
        const uint8_t* bytes = c.sample.data();
        const uint32_t length = uint32_t(c.sample.size());
        const uint32_t type = c.lengthSize == kRecord ? UT_GetH264RecordType(bytes, length)
                                                      : UT_GetH264SampleType(bytes, length, uint8_t(c.lengthSize));
        EXPECT_EQ(type, c.type) << c.name;
    }
}

// Of each type one stream is fed (the first or, for QVR, the last decodable
// one); the others are marked undecodable, so that the control layer makes
// decoders for exactly the fed streams.
TEST(EngineSource, OneFedStreamOfEachType)
{
    struct Stream {
        QM_STREAM_TYPE type;
        uint8_t decodable;
    };
    struct Case {
        const char* name;
        std::vector<Stream> streams;
        bool lastOfType;
        uint16_t video, audio;
        std::vector<uint8_t> decodable;
    } cases[] = {
        {"first of each type", {{QM_STREAM_VIDEO, 1}, {QM_STREAM_AUDIO, 1}, {QM_STREAM_AUDIO, 1}}, false, 1, 2, {1, 1, 0}},
        {"last of each type", {{QM_STREAM_VIDEO, 1}, {QM_STREAM_AUDIO, 1}, {QM_STREAM_AUDIO, 1}}, true, 1, 3, {1, 0, 1}},
        {"undecodable passed over", {{QM_STREAM_VIDEO, 0}, {QM_STREAM_VIDEO, 1}, {QM_STREAM_AUDIO, 0}}, false, 2, 0, {0, 1, 0}},
        {"two videos, last wins", {{QM_STREAM_VIDEO, 1}, {QM_STREAM_VIDEO, 1}}, true, 2, 0, {0, 1}},
    };
    for (const Case& c : cases) {
        QVRMME_URL_INFO info{};
        for (const Stream& s : c.streams) {
            QVRMME_STREAM_INFO* stream = QM_NewStreamInfo();
            stream->type = s.type;
            stream->decodable = s.decodable;
            stream->streamId = uint16_t(info.streamCount + 1);
            info.pStream[info.streamCount++] = stream;
        }
        uint16_t video = 99, audio = 99;
        SL_ChooseFedStreams(&info, c.lastOfType, &video, &audio);
        EXPECT_EQ(video, c.video) << c.name;
        EXPECT_EQ(audio, c.audio) << c.name;
        for (size_t i = 0; i < c.decodable.size(); ++i) EXPECT_EQ(info.pStream[i]->decodable, c.decodable[i]) << c.name << i;
        QM_FreeURLInfo(&info);
    }
}

}  // namespace
