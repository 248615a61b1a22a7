// Golden files of the engine's MP4 writing: the fixed sample list through
// the MP4 writer, through the record layer as an MP4 source delivers it
// (units behind 4-byte lengths) into each kind of file, and the repair of
// the writer's recording cut off by a power loss. The digests are those of
// the bytes the engine has always produced; the moov times the engine takes
// from the wall clock are masked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "IL.h"
#include "ML.h"
#include "ML_MP4.h"
#include "QVRMME.h"
#include "QVRMME_Types.h"
#include "SL_RecoverMP4.h"
#include "UT_BUFFER.h"
#include "UT_MSGQ.h"
#include "avi_test_support.h"
#include "golden_streams.h"
#include "mp4_golden.h"
#include "qvr_fixture.h"

namespace {

using mp4golden::Bytes;

constexpr uint16_t kVideoId = 1;
constexpr uint16_t kSoundId = 2;

// The URL of a source with the list's H.264 stream (units behind lengths of
// nalLengthSize bytes, 0 for start codes) and its AAC stream, and the
// record layer over it.
class Source {
public:
    explicit Source(uint8_t nalLengthSize)
    {
        QVRMME_Create(&engine_, nullptr, nullptr, nullptr);
        UT_MSGQ_Create(&queue_);
        url.info.handle = 1;
        url.info.pName = strdup("Golden");
        QVRMME_STREAM_INFO* v = GoldenVideoStream(kVideoId, nalLengthSize);
        QVRMME_STREAM_INFO* a = QM_NewStreamInfo();
        a->streamId = kSoundId;
        a->type = QM_STREAM_AUDIO;
        a->codec = QM_CODEC_AAC;
        a->sampleRate = 8000;
        a->channels = 1;
        a->bitsPerSample = 16;
        a->bitrate = 16000;
        QM_AddStreamConfigBlob(a, mp4golden::kAacConfig.data(), uint32_t(mp4golden::kAacConfig.size()));
        url.info.pStream[0] = v;
        url.info.pStream[1] = a;
        url.info.streamCount = 2;
        ML_Create(&ml, engine_, &url, queue_);
    }
    ~Source()
    {
        ML_Delete(ml);
        QM_FreeURLInfo(&url.info);
        UT_MSGQ_Delete(queue_);
        QVRMME_Delete(engine_);
    }
    void SetRecordPath(const std::string& path)
    {
        std::free(url.info.pRecordPath);
        url.info.pRecordPath = strdup(path.c_str());
        url.info.recordPathLen = uint32_t(path.size() + 1);
    }

    IL_URL_CTX url;
    ML_CTX* ml = nullptr;

private:
    QVRMME_CTX* engine_ = nullptr;
    UT_MSGQ* queue_ = nullptr;
};

UT_BUFFER_NODE Node(Bytes& data, uint64_t time)
{
    UT_BUFFER_NODE node{};
    node.pData = data.data();
    node.size = uint32_t(data.size());
    node.timestamp = time;
    return node;
}

// The list through the engine's MP4 writer, pictures behind start codes.
void WriteWithMp4Writer(const std::string& path)
{
    Source source(0);
    source.SetRecordPath(path);
    ML_MP4* w = nullptr;
    ASSERT_EQ(ML_MP4_Create(&w, nullptr, nullptr), 0u);
    ASSERT_EQ(ML_MP4_Open(w, &source.url.info), 0u);
    ASSERT_EQ(ML_MP4_SetStream(w, kVideoId, QM_CODEC_H264, mp4golden::kWidth, mp4golden::kHeight, 0, 0, 0, 1, 1, 0,
                               1000),
              0u);
    ASSERT_EQ(ML_MP4_SetStream(w, kSoundId, QM_CODEC_AAC, 0, 0, 8000, 1, 16, 1, 1, 0, 1000), 0u);
    for (const mp4golden::Sample& s : mp4golden::Samples()) {
        Bytes data = mp4golden::AnnexB(s);
        const UT_BUFFER_NODE node = Node(data, s.time);
        ASSERT_EQ(ML_MP4_PushSample(w, s.video ? kVideoId : kSoundId, &node), 0u);
    }
    EXPECT_EQ(ML_MP4_Close(w), 0u);
    ML_MP4_Delete(w);
}

// The list recorded by the record layer from a source that delivers its
// pictures as the MP4 file source does: units behind 4-byte lengths, the
// first length before the coded data.
void RecordFromMp4Source(const std::string& path)
{
    Source source(4);
    source.SetRecordPath(path);
    ASSERT_EQ(ML_Open(source.ml), 0u);
    for (const mp4golden::Sample& s : mp4golden::Samples()) {
        Bytes data = mp4golden::LengthPrefixed(s);
        UT_BUFFER_NODE node = Node(data, s.time);
        node.headerOffset = s.video ? 4 : 0;
        ASSERT_EQ(ML_PushSample(source.ml, s.video ? kVideoId : kSoundId, &node), 0u);
    }
    EXPECT_EQ(ML_Close(source.ml), 0u);
}

// The file as a power loss leaves it at `fraction` of its samples' bytes:
// nothing from there on and the mdat size still 0.
void CutShort(const std::string& path, double fraction)
{
    Bytes f = qvrfix::ReadFile(path);
    const size_t mdat = 24 + GetUINT32(&f[24]);
    ASSERT_EQ(std::memcmp(&f[mdat + 4], "mdat", 4), 0);
    const size_t moov = mdat + GetUINT32(&f[mdat]);
    f.resize(mdat + size_t(double(moov - mdat) * fraction));
    SetUINT32(&f[mdat], 0);
    qvrfix::WriteFile(path, f);
}

}  // namespace

TEST(Mp4Golden, WriterAndRecordLayerKeepTheirBytes)
{
    const std::string dir = avitest::ScratchDir("mp4_golden");
    WriteWithMp4Writer(dir + "/writer.mp4");
    EXPECT_EQ(mp4golden::Md5(mp4golden::MaskMoovTimes(qvrfix::ReadFile(dir + "/writer.mp4"))),
              "34af20353f6fc33e037bd8c3c4f4911f");
    const struct {
        const char* name;
        const char* md5;
    } recordings[] = {{"/layer.mp4", "34af20353f6fc33e037bd8c3c4f4911f"},
                      {"/layer.qvr", "84b1805f042145f782e6850529807916"},
                      {"/layer.avi", "cef6b7c29604a1ad5b37d4666a80bdab"}};
    for (const auto& r : recordings) {
        RecordFromMp4Source(dir + r.name);
        EXPECT_EQ(mp4golden::Md5(mp4golden::MaskMoovTimes(qvrfix::ReadFile(dir + r.name))), r.md5) << r.name;
    }
}

TEST(Mp4Golden, RepairOfACutRecordingKeepsItsBytes)
{
    const std::string dir = avitest::ScratchDir("mp4_golden_repair");
    const struct {
        double cut;
        const char* md5;
    } cases[] = {{0.3, "56eda4a0765c1c011e031efb3039e852"}, {0.77, "aa37aee8ea8ada58cf31f33f86554766"}};
    for (const auto& c : cases) {
        const std::string path = dir + "/cut" + std::to_string(int(c.cut * 100)) + ".mp4";
        WriteWithMp4Writer(path);
        CutShort(path, c.cut);
        ASSERT_EQ(MP4_RepairFile(path.c_str(), nullptr), 0u);
        EXPECT_EQ(mp4golden::Md5(mp4golden::MaskMoovTimes(qvrfix::ReadFile(path))), c.md5) << c.cut;
    }
}
