// Golden files of the recorder's MP4 recordings: the fixed sample list
// through the writer gives a finished recording and one a power loss cut
// off (no moov, a sample half written), and the viewer's repair finishes
// the cut one. The digests are those of the bytes these writers have
// always produced; a change that moves a single byte shows here.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "clock.h"
#include "file_format.h"
#include "files_support.h"
#include "mp4_golden.h"

using namespace files_test;

namespace {

// The recorder's clock stands still (the moov's creation time) and local
// time is UTC (the sttm start time) while a test runs.
class FixedClockAndZone {
public:
    FixedClockAndZone()
    {
        const char* zone = std::getenv("TZ");
        if (zone) saved_ = zone;
        had_zone_ = zone != nullptr;
        setenv("TZ", "UTC0", 1);
        tzset();
        ScaledClockParams still;
        still.scale = 0;
        still.epoch_ms = int64_t(mp4golden::kStart) + 60000;
        clock_use_scaled(still);
    }
    ~FixedClockAndZone()
    {
        clock_use_real();
        if (had_zone_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_zone_ = false;
};

// The first `count` samples of the list written by the recorder's MP4
// writer into path, finished with its moov or left as a power loss leaves
// it.
void write_recording(const std::string& path, size_t count, bool finish)
{
    RKFileFormat ff;
    ff.device_name = "golden-2.011";
    ff.sps_data = mp4golden::kSps;
    ff.pps_data = mp4golden::kPps;
    ff.vid_width = mp4golden::kWidth;
    ff.vid_height = mp4golden::kHeight;
    ff.vid_fps = 30;
    ML_MP4_Setup(&ff);
    ff.curr_fp = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(ff.curr_fp, 0);
    ML_MP4_ResetFile(&ff);
    ff.video_start_time = mp4golden::kStart;
    for (size_t i = 0; i < count; ++i) {
        const mp4golden::Sample& s = mp4golden::Samples()[i];
        // The encoder's ring slot holds the access unit without its first start code.
        const mp4golden::Bytes data = mp4golden::AnnexB(s, false);
        ASSERT_EQ(mp4_push_sample(&ff, s.video ? VIDEO_STREAM : AUDIO_STREAM, data.data(), uint32_t(data.size()),
                                    s.time),
                  0);
    }
    if (finish) {
        EXPECT_EQ(WriteMoovBox(&ff), 0);
        ResetFixedSizeTrakMemory(&ff);
    }
    ::close(ff.curr_fp);
}

}  // namespace

TEST(FilesMp4Golden, FinishedCutAndRepairedRecordingsKeepTheirBytes)
{
    FixedClockAndZone fixed;
    const std::string dir = make_temp_dir("mp4_golden");
    const std::string finished = dir + "/finished.mp4";
    write_recording(finished, mp4golden::Samples().size(), true);
    Mp4Maker maker;
    ASSERT_EQ(mp4_maker_fault(read_file(finished), &maker), "");
    EXPECT_EQ(mp4_moov_fault(read_file(finished), maker), "");
    EXPECT_EQ(mp4golden::Md5(read_file(finished)), "d55a22b256160138b83aa282cf2595cb");

    const std::string cut = dir + "/cut.mp4";
    write_recording(cut, 70, false);
    {
        std::FILE* f = std::fopen(cut.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        const mp4golden::Bytes half(300, 0x41);  // the next picture, cut short
        std::fwrite(half.data(), 1, half.size(), f);
        std::fclose(f);
    }
    EXPECT_EQ(mp4golden::Md5(read_file(cut)), "64718e25e400d737c4f8e32e6a8a2b7b");

    const RunResult repair = run(std::string(BIN_DIR) + "/qvrplay '" + cut + "' --repair");
    EXPECT_NE(repair.output.find("repair=0 QM_ERR_OK"), std::string::npos) << repair.output;
    EXPECT_EQ(mp4golden::Md5(mp4golden::MaskMoovTimes(read_file(cut))), "bf4be6e94be16f35b94c47cf9adeb677");
}
