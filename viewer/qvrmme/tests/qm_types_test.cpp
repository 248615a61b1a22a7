/*
 * Builds a filled URL record with one video and one audio stream, then checks what the QM copy and
 * free functions hand over to a client. The whole-record copy must duplicate strings, streams and
 * config blobs, yet leave engine-only fields at zero or null. The single-stream copy takes plain
 * fields without the blobs. Each test makes its own record and releases it with QM_FreeURLInfo.
 * The last test needs no record: it pins the packing of acknowledgement words and the set of
 * decodable codecs.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "PL_File.h"
#include "QVRMME_Types.h"

namespace {

// The extra byte holds the terminating NUL. The caller owns the result; here it goes into a record
// that QM_FreeURLInfo later releases.
char* HeapText(const char* text)
{
    char* copy = static_cast<char*>(PL_MemAlloc(PL_Strlen(text) + 1));
    PL_Strcpy(copy, text);
    return copy;
}

// An engine-side URL record as the sources fill it.
QVRMME_URL_INFO MakeEngineRecord()
{
    QVRMME_URL_INFO info{};
    info.pURL = HeapText("/card/20240101_120000_N.qvr");
    // Lengths count the terminating NUL: this 27-character path gives 28.
    info.urlLen = PL_Strlen(info.pURL) + 1;
    info.handle = 3;
    info.streamCount = 2;
    info.duration = 60000;
    info.state = QM_URL_STATE_OPENED;
    info.videoFillPercent = 40;
    info.pRecordPath = HeapText("/tmp/out.qvr");
    info.recordPathLen = PL_Strlen(info.pRecordPath) + 1;
    info.pUserAgent = HeapText("Halvion");
    info.pModel = HeapText("Q1");

    QVRMME_STREAM_INFO* video = QM_NewStreamInfo();
    video->streamId = 1;
    video->type = QM_STREAM_VIDEO;
    video->codec = QM_CODEC_H264;
    video->width = 720;
    video->height = 480;
    video->nalLengthSize = 4;
    video->lateToleranceMs = 120;
    video->config.pRenderTarget = &info;
    // The low five bits of the first byte give the H.264 NAL type: 0x67 is 7 (SPS), 0x68 is 8
    // (PPS). The differing sizes, 4 and 2 bytes, let the copy test tell the slots apart.
    const uint8_t sps[] = {0x67, 0x42, 0x00, 0x1E};
    const uint8_t pps[] = {0x68, 0xCE};
    EXPECT_EQ(QM_AddStreamConfigBlob(video, sps, sizeof(sps)), QM_ERR_OK);
    EXPECT_EQ(QM_AddStreamConfigBlob(video, pps, sizeof(pps)), QM_ERR_OK);
    EXPECT_EQ(QM_AddStreamConfigBlob(video, pps, sizeof(pps)), QM_ERR_INVALID_ARG);  // two slots only

    QVRMME_STREAM_INFO* audio = QM_NewStreamInfo();
    audio->streamId = 2;
    audio->type = QM_STREAM_AUDIO;
    audio->codec = QM_CODEC_G726_32;
    audio->sampleRate = 8000;
    // From here the record owns both streams, so freeing it is enough.
    info.pStream[0] = video;
    info.pStream[1] = audio;
    return info;
}

TEST(QmTypes, ClientCopyIsDeepAndLeavesEngineFieldsOut)
{
    QVRMME_URL_INFO engine = MakeEngineRecord();
    QVRMME_URL_INFO copy;
    // Garbage in the destination shows that the copy sets even the fields it leaves out: a skipped
    // pointer would read 0xCDCD... instead of null.
    std::memset(&copy, 0xCD, sizeof(copy));
    ASSERT_EQ(QM_CopyURLInfo(&copy, &engine), QM_ERR_OK);

    EXPECT_NE(copy.pURL, engine.pURL);
    EXPECT_STREQ(copy.pURL, engine.pURL);
    EXPECT_EQ(copy.urlLen, engine.urlLen);
    EXPECT_EQ(copy.handle, 3);
    EXPECT_EQ(copy.duration, 60000u);
    EXPECT_STREQ(copy.pUserAgent, "Halvion");
    EXPECT_STREQ(copy.pModel, "Q1");
    EXPECT_EQ(copy.pName, nullptr);
    EXPECT_EQ(copy.pRecordPath, nullptr);  // not handed to clients
    EXPECT_EQ(copy.recordPathLen, 0u);
    EXPECT_EQ(copy.videoFillPercent, 0);

    const QVRMME_STREAM_INFO* video = copy.pStream[0];
    ASSERT_NE(video, nullptr);
    EXPECT_NE(video, engine.pStream[0]);
    EXPECT_EQ(video->streamId, 1);
    EXPECT_EQ(video->width, 720);
    EXPECT_EQ(video->configCount, 2u);
    // Distinct blob and data pointers matter because a shared one would be released twice, once
    // with each record.
    ASSERT_NE(video->pConfig[0], engine.pStream[0]->pConfig[0]);
    EXPECT_NE(video->pConfig[0]->data, engine.pStream[0]->pConfig[0]->data);
    EXPECT_EQ(video->pConfig[1]->length, 2u);
    EXPECT_EQ(video->pConfig[1]->data[0], 0x68);
    EXPECT_EQ(video->nalLengthSize, 0);  // engine-only fields stay out
    EXPECT_EQ(video->lateToleranceMs, 0u);
    EXPECT_EQ(video->config.pRenderTarget, nullptr);
    EXPECT_EQ(copy.pStream[1]->codec, QM_CODEC_G726_32);
    EXPECT_EQ(copy.pStream[2], nullptr);

    // Freeing the copy never touches the engine's records.
    QM_FreeURLInfo(&copy);
    EXPECT_EQ(copy.pURL, nullptr);
    EXPECT_EQ(copy.pStream[0], nullptr);
    // Reads the engine's SPS after the copy is gone, so it must still be intact.
    EXPECT_EQ(engine.pStream[0]->pConfig[0]->data[0], 0x67);
    QM_FreeURLInfo(&engine);
    QM_FreeURLInfo(nullptr);
}

TEST(QmTypes, StreamCopyTakesOnlyClientFields)
{
    QVRMME_URL_INFO engine = MakeEngineRecord();
    QVRMME_STREAM_INFO out{};
    out.streamId = 1;
    QM_CopyStreamInfo(&out, engine.pStream[0]);
    EXPECT_EQ(out.codec, QM_CODEC_H264);
    EXPECT_EQ(out.height, 480);
    // The source holds two blobs, but this call leaves count and slots at their initial zero.
    EXPECT_EQ(out.configCount, 0u);
    EXPECT_EQ(out.pConfig[0], nullptr);
    EXPECT_EQ(out.nalLengthSize, 0);
    QM_FreeURLInfo(&engine);
}

TEST(QmTypes, AcknowledgementWordsAndDecodableCodecs)
{
    EXPECT_EQ(QM_ACK_CODE(QM_CMD_ACK_URLSEEK, QM_ERR_INVALID_DATA), 0x0A000004u);
    // The first argument fills the high 16 bits, the second the low 16: 3 and 0 give 0x00030000.
    EXPECT_EQ(QM_ACK_PARAM(3, 0), 0x00030000u);
    EXPECT_EQ(QM_ACK_PARAM(0xFFFF, 2), 0xFFFF0002u);
    for (uint32_t codec : {1u, 3u, 101u, 114u}) EXPECT_TRUE(QM_IsDecodableCodec(codec)) << codec;
    // Includes direct neighbours of accepted values, such as 102 beside 101 and 113 and 115 around
    // 114, so a loose range check would fail.
    for (uint32_t codec : {0u, 2u, 13u, 102u, 106u, 112u, 113u, 115u}) EXPECT_FALSE(QM_IsDecodableCodec(codec)) << codec;
}

}  // namespace
