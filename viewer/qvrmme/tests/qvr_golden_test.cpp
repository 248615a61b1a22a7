// Golden files of the engine's QVR writing: the fixed sample list (H.264
// pictures, some with a privacy mask, and G.726 sound) through the QVR
// writer, and the repair of that recording cut off by a power loss. The
// digests are those of the bytes the engine has always produced.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ML_QVR.h"
#include "QVRMME_Types.h"
#include "SL_RecoverQVR.h"
#include "UT_BUFFER.h"
#include "avi_test_support.h"
#include "golden_streams.h"
#include "mp4_golden.h"
#include "qvr_fixture.h"

namespace {

using mp4golden::Bytes;

constexpr uint16_t kVideoId = 1;
constexpr uint16_t kSoundId = 2;

// The URL of a recording with the list's H.264 stream and a G.726 stream
// of 32 kbit/s.
class Url {
public:
    explicit Url(const std::string& path)
    {
        info.pName = strdup("Golden");
        info.pSerial = strdup("313131000001");
        info.pRecordPath = strdup(path.c_str());
        info.recordPathLen = uint32_t(path.size() + 1);
        QVRMME_STREAM_INFO* v = GoldenVideoStream(kVideoId, 0);
        QVRMME_STREAM_INFO* a = QM_NewStreamInfo();
        a->streamId = kSoundId;
        a->type = QM_STREAM_AUDIO;
        a->codec = QM_CODEC_G726_32;
        a->sampleRate = 8000;
        a->channels = 1;
        info.pStream[0] = v;
        info.pStream[1] = a;
        info.streamCount = 2;
    }
    ~Url() { QM_FreeURLInfo(&info); }

    QVRMME_URL_INFO info{};
};

void WriteWithQvrWriter(const std::string& path)
{
    Url url(path);
    ML_QVR* w = nullptr;
    ASSERT_EQ(ML_QVR_Create(&w, nullptr, nullptr), 0u);
    ASSERT_EQ(ML_QVR_Open(w, &url.info), 0u);
    ASSERT_EQ(ML_QVR_SetStream(w, kVideoId, QM_CODEC_H264, mp4golden::kWidth, mp4golden::kHeight, 0, 0, 0, 1, 1, 0,
                               1000),
              0u);
    ASSERT_EQ(ML_QVR_SetStream(w, kSoundId, QM_CODEC_G726_32, 0, 0, 8000, 1, 4, 1, 1, 0, 1000), 0u);
    int picture = 0;
    for (const mp4golden::Sample& s : mp4golden::Samples()) {
        Bytes data = s.video ? mp4golden::AnnexB(s) : Bytes(128, uint8_t(s.units[0][1]));
        UT_BUFFER_NODE node{};
        node.pData = data.data();
        node.size = uint32_t(data.size());
        node.timestamp = s.time;
        if (s.video && ++picture % 10 == 0) {
            node.maskType = 1;
            node.maskCount = 2;
            for (int k = 0; k < 4; ++k) node.maskBlock[k] = 0x01020304u * uint32_t(k + picture);
        }
        ASSERT_EQ(ML_QVR_PushSample(w, s.video ? kVideoId : kSoundId, &node), 0u);
    }
    EXPECT_EQ(ML_QVR_Close(w), 0u);
    ML_QVR_Delete(w);
}

}  // namespace

TEST(QvrGolden, WriterKeepsItsBytes)
{
    const std::string path = avitest::ScratchDir("qvr_golden") + "/writer.qvr";
    WriteWithQvrWriter(path);
    EXPECT_EQ(mp4golden::Md5(qvrfix::ReadFile(path)), "e869d44a578aeff7fd85e8df3e48fcd4");
}

// A power loss leaves the file at `fraction` of its length: the repair
// keeps the complete records, indexes them and patches the header.
TEST(QvrGolden, RepairOfACutRecordingKeepsItsBytes)
{
    const std::string dir = avitest::ScratchDir("qvr_golden_repair");
    const struct {
        double cut;
        const char* md5;
    } cases[] = {{0.3, "7930be7296aa5226546473df03248d26"}, {0.77, "7bf4db3d6bfddf11b6607099595a49be"}};
    for (const auto& c : cases) {
        const std::string path = dir + "/cut" + std::to_string(int(c.cut * 100)) + ".qvr";
        WriteWithQvrWriter(path);
        Bytes f = qvrfix::ReadFile(path);
        f.resize(size_t(double(f.size()) * c.cut));
        qvrfix::WriteFile(path, f);
        ASSERT_EQ(QVR_RepairFile(path.c_str(), nullptr), 0u);
        EXPECT_EQ(mp4golden::Md5(qvrfix::ReadFile(path)), c.md5) << c.cut;
    }
}
