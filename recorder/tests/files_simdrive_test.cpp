// The recorder on the simulated board: a drive with one-minute normal
// segments leaves finished QVR recordings named from the local time of
// their first frame, each with its side files; with the factory default
// it records MP4 with AAC sound that standard tools read and play.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>

#include "file_format.h"
#include "drive_speed.h"
#include "files_support.h"
#include "rk_config.h"
#include "sound_support.h"

namespace fs = std::filesystem;
using namespace files_test;

namespace {

std::string write_config(const std::string& dir) {
    RKConfig cfg{};
    default_config(&cfg);
    cfg.recording_type = 0;  // QVR with G.726 sound
    cfg.normal_recording = 0;
    cfg.normal_recording_filesize = 1;
    const std::string path = dir + "/config.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&cfg), sizeof cfg);
    return path;
}

// Name stamp of a local wall-clock time counted as UTC (the header's start).
std::string stamp_of(uint64_t local_ms) {
    const time_t secs = static_cast<time_t>(local_ms / 1000);
    struct tm t {};
    gmtime_r(&secs, &t);
    char name[32];
    strftime(name, sizeof name, "%Y%m%d_%H%M%S_N.qvr", &t);
    return name;
}

class FilesSimDrive : public ::testing::TestWithParam<const char*> {};

TEST_P(FilesSimDrive, OneMinuteSegmentsWithSideFiles) {
    const std::string root = make_temp_dir("simdrive");
    const std::string config = write_config(root);
    // simdrive names the day log it watches from its own zone: give it the recorder's.
    RunResult drive = run("TZ=" + std::string(GetParam()) + " " + BIN_DIR + "/simdrive --root '" + root + "/board' --seconds 190 " + drive_scale_arg(10) + " " +
                          "--config '" + config + "' --tz " + GetParam());
    ASSERT_EQ(drive.status, 0) << drive.output;

    const std::string record = root + "/board/mnt/mmc/Quorvane/Record";
    const std::vector<std::string> files = list_files(record, ".qvr");
    ASSERT_GE(files.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::string stem = files[i].substr(0, files[i].size() - 4);
        const std::string dir = make_temp_dir("extract");
        QvrCheck c = qvrcheck(files[i], "--extract-h264 " + dir + "/v.h264 --extract-g726 " + dir + "/a.g726");
        ASSERT_EQ(c.status, 0) << c.output;
        EXPECT_EQ(fs::path(files[i]).filename().string(), stamp_of(std::stoull(c.fields["start_ms"])));
        // Their content comes with the G-sensor and GPS modules of the board.
        EXPECT_EQ(side_file_fault(stem, false), "");
        if (i == 0) {
            EXPECT_GE(c.num("duration"), 60000);
            EXPECT_EQ(decoded_h264_frames(dir + "/v.h264"), c.num("video_records"));
            EXPECT_GT(c.num("audio_records"), 0);
            EXPECT_EQ(g726_decoded_samples(dir + "/a.g726"), c.num("audio_records") * 512);
        }
        fs::remove_all(dir);
    }
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(TwoZones, FilesSimDrive, ::testing::Values("Asia/Seoul", "Europe/Berlin"));

// Decodes a recording's sound to 8000 Hz mono samples with ffmpeg.
std::vector<float> decoded_sound(const std::string& mp4, const std::string& dir) {
    const std::string pcm = dir + "/sound.s16";
    RunResult r = run(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -y -i '" + mp4 +
                      "' -map 0:a -f s16le -ac 1 -ar 8000 '" + pcm + "'");
    std::vector<float> samples;
    if (r.status != 0) return samples;
    const std::vector<uint8_t> bytes = read_file(pcm);
    for (size_t at = 0; at + 1 < bytes.size(); at += 2) samples.push_back(int16_t(bytes[at] | bytes[at + 1] << 8) / 32768.0f);
    return samples;
}

// The MD5 of every picture in a framemd5 listing of stream 0.
std::vector<std::string> picture_hashes(const std::string& listing) {
    std::vector<std::string> hashes;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0,", 0) == 0) hashes.push_back(line.substr(line.rfind(' ') + 1));
    return hashes;
}

// Times of the video frames the recorder stored in its ring ("trace" in the
// camera script), in the ring's clock (milliseconds since 1970, UTC).
std::vector<uint64_t> ring_frame_times(const std::string& board) {
    std::vector<uint64_t> times;
    std::ifstream lines(board + "/sim/video_ring.log");
    std::string slot, first_byte;
    uint64_t time = 0, size = 0;
    while (lines >> slot >> time >> size >> first_byte)
        if (size > 0) times.push_back(time);
    return times;
}

TEST(FilesSimDriveMp4, MinuteRecordingsAndAnEventWithSoundThatToolsPlay) {
    const std::string root = make_temp_dir("simdrive_mp4");
    RKConfig cfg{};
    default_config(&cfg);  // MP4 with AAC sound
    cfg.normal_recording_filesize = 1;
    cfg.g3_event_recording_filesize = 1;
    const std::string config = root + "/config.bin";
    std::ofstream(config, std::ios::binary).write(reinterpret_cast<const char*>(&cfg), sizeof cfg);
    std::ofstream(root + "/camera.txt") << "trace\n";
    RunResult drive = run("TZ=Asia/Seoul " + std::string(BIN_DIR) + "/simdrive --root '" + root + "/board' --seconds 150 " +
                          drive_scale_arg(10) + " --shock-at 100 --speed-kmh 50 --tz Asia/Seoul --config '" + config +
                          "' --camera '" + root + "/camera.txt'");
    ASSERT_EQ(drive.status, 0) << drive.output;

    const std::string record = root + "/board/mnt/mmc/Quorvane/Record";
    EXPECT_TRUE(list_files(record, ".qvr").empty());
    const std::vector<std::string> normal = list_files(record, "_N.mp4");
    const std::vector<std::string> event = list_files(record, "_E.mp4");
    ASSERT_GE(normal.size(), 2u) << testing::PrintToString(list_files(record, ""));
    ASSERT_EQ(event.size(), 1u) << testing::PrintToString(list_files(record, ""));
    std::vector<std::string> files = normal;
    files.push_back(event[0]);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::vector<uint8_t> file = read_file(files[i]);
        Mp4Maker maker;
        EXPECT_EQ(mp4_maker_fault(file, &maker), "");
        const std::vector<Mp4Meta> entries = mp4_meta_entries(file);
        EXPECT_EQ(mp4_samples_fault(file, entries), "");
        EXPECT_EQ(mp4_moov_fault(file, maker), "");
        EXPECT_EQ(maker.name, std::string(cfg.name, strnlen(cfg.name, sizeof cfg.name)));
        EXPECT_EQ(fs::path(files[i]).filename().string().substr(0, 15), stamp_of(maker.start_local_ms).substr(0, 15));
        EXPECT_EQ(side_file_fault(files[i].substr(0, files[i].size() - 4), true), "");
        EXPECT_EQ(ffprobe_warnings(files[i]), "");
        // Every picture and sound frame decodes; H.264 with AAC at 8000 Hz mono.
        const DecodedFrames decoded = decode_mp4(files[i]);
        EXPECT_EQ(decoded.pictures, count_entries(entries, 1)) << decoded.output;
        EXPECT_EQ(decoded.sound, count_entries(entries, 2));
        RunResult streams = run(std::string(FFPROBE_EXECUTABLE) + " -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" + files[i] + "'");
        EXPECT_EQ(streams.output, "h264\naac,8000,1\n");
    }
    // The viewer's engine shows exactly ffmpeg's pictures of the event recording.
    RunResult played = run(std::string(BIN_DIR) + "/qvrplay '" + event[0] + "' --free-run --framemd5");
    ASSERT_EQ(played.status, 0) << played.output;
    RunResult reference = run(std::string(FFMPEG_EXECUTABLE) + " -v error -threads 1 -i '" + event[0] + "' -map 0:v -vsync passthrough -f framemd5 -");
    const std::vector<std::string> pictures = picture_hashes(reference.output);
    EXPECT_EQ(picture_hashes(played.output), pictures);
    // The event holds every frame the ring got from its first frame to its
    // last, and reaches from before the knock to the drive's end (a slow or
    // loaded machine captures fewer frames, but loses none of those).
    const std::vector<uint8_t> event_file = read_file(event[0]);
    Mp4Maker event_maker;
    ASSERT_EQ(mp4_maker_fault(event_file, &event_maker), "");
    std::vector<uint64_t> event_times;
    constexpr uint64_t kSeoulOffsetMs = 9 * 3600 * 1000;  // no daylight saving
    for (const Mp4Meta& m : mp4_meta_entries(event_file))
        if (m.stream_type == 1) event_times.push_back(event_maker.start_local_ms - kSeoulOffsetMs + m.time);
    ASSERT_FALSE(event_times.empty());
    std::vector<uint64_t> ring_span;
    for (uint64_t t : ring_frame_times(root + "/board"))
        if (t >= event_times.front() && t <= event_times.back()) ring_span.push_back(t);
    EXPECT_EQ(event_times, ring_span);
    EXPECT_EQ(pictures.size(), event_times.size());
    EXPECT_GE(event_times.back() - event_times.front(), 40000u);
    // The first minute is a whole minute, and the microphone's tone is in it
    // (in each second: on a loaded machine the simulated microphone may lose
    // a chunk to an overrun, as a real one does, which jumps the tone's phase).
    const std::vector<Mp4Meta> first = mp4_meta_entries(read_file(normal[0]));
    EXPECT_GE(first.back().time, 60000u);
    const std::string dir = make_temp_dir("sound");
    const std::vector<float> sound = decoded_sound(normal[0], dir);
    ASSERT_GT(sound.size(), 8000u * 50);
    EXPECT_GT(sound_test::median_second_tone_snr_db(sound, 440, 8000, sound.size() - 8000), 20.0);
    fs::remove_all(dir);
    fs::remove_all(root);
}

}  // namespace
