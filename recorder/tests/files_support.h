#pragma once

// Test support for the recording writer: fixture media cut into ring
// samples, a producer that fills the capture rings the way the capture
// side does, the QVR checker tool and ffmpeg runs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace files_test {

std::vector<uint8_t> read_file(const std::string& path);
std::string fixture(const std::string& name);

// One encoded frame as the encoder hands it to the ring: the access unit
// without its first start code.
struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool idr;
};

struct H264Fixture {
    std::vector<AccessUnit> frames;
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
};
H264Fixture load_h264(const std::string& path);

// G.726 fixture cut into 256-byte frames (64 ms each).
std::vector<std::vector<uint8_t>> load_g726_frames(const std::string& path);
// ADTS AAC fixture cut into raw frames (1024 samples, 128 ms at 8000 Hz).
std::vector<std::vector<uint8_t>> load_aac_frames(const std::string& path);
constexpr uint64_t kG726StepMs = 64;
constexpr uint64_t kAacStepMs = 128;

// Boxes of an MP4 file: a box's header offset, size and type.
struct Mp4Box {
    size_t at = 0;
    uint32_t size = 0;  // 0: not found
    std::string type;
    size_t end() const { return at + size; }
};
// The boxes inside `parent` (the whole file for a default box), in order.
std::vector<Mp4Box> mp4_children(const std::vector<uint8_t>& file, const Mp4Box& parent);
// The box at a path of types such as "moov/trak[1]/mdia" ([n]: the n-th box
// of that type, from 0); size 0 when there is none.
Mp4Box mp4_find(const std::vector<uint8_t>& file, const std::string& path);
// The u32 entries of a table box (stco, stss) or pairs of stts.
std::vector<uint32_t> mp4_table(const std::vector<uint8_t>& file, const Mp4Box& box, size_t header_words);
// One MetaEntry of an MP4 recording's qvme table.
struct Mp4Meta {
    uint16_t stream_type;  // 1 video, 2 audio
    uint16_t key;
    uint32_t time;
    uint32_t size;
    uint32_t offset;
};
// The qvme entries up to the first empty one.
std::vector<Mp4Meta> mp4_meta_entries(const std::vector<uint8_t>& file);
// Checks a recording's maker boxes against the layout ("" when they hold)
// and gives the device name, start time and parameter sets they carry.
struct Mp4Maker {
    std::string name;
    uint64_t start_local_ms = 0;
    std::vector<uint8_t> sps, pps;
};
std::string mp4_maker_fault(const std::vector<uint8_t>& file, Mp4Maker* maker);
// Checks that every qvme entry points at a whole sample inside mdat (video
// samples made of length-prefixed NAL units); "" when they do.
std::string mp4_samples_fault(const std::vector<uint8_t>& file, const std::vector<Mp4Meta>& entries);
// Checks a finished recording's moov against its qvme entries and the
// layout's fixed sizes; "" when they agree.
std::string mp4_moov_fault(const std::vector<uint8_t>& file, const Mp4Maker& maker);

// A recording decoded whole by ffmpeg: pictures and sound frames, or -1
// each when ffmpeg reports anything.
struct DecodedFrames {
    long pictures = -1;
    long sound = -1;
    std::string output;
};
DecodedFrames decode_mp4(const std::string& file);
// The video and audio MetaEntries of a recording.
long count_entries(const std::vector<Mp4Meta>& entries, uint16_t stream_type);

// ffprobe -v warning reading the file and its streams: its output ("" when
// it has nothing to say) or the failure.
std::string ffprobe_warnings(const std::string& file);

// Runs a command line through the shell; gives its exit status and output.
struct RunResult {
    int status;
    std::string output;
};
RunResult run(const std::string& command);

// qvrcheck on a file, with its summary parsed into key/value pairs.
struct QvrCheck {
    int status;
    std::map<std::string, std::string> fields;
    std::string output;
    long num(const std::string& key) const;
};
QvrCheck qvrcheck(const std::string& file, const std::string& extra_args = "");

// Decoded frame count of an H.264 elementary stream, or -1 on a decode error.
long decoded_h264_frames(const std::string& h264);
// Samples ffmpeg decodes from a G.726-32 stream, or -1 when it fails.
long g726_decoded_samples(const std::string& g726);

// Checks a recording's side files: ".3gf" whole 10-byte records with times
// from 0 at least 100 ms apart, ".gps" lines of "[" + 13 digits + "]" and
// an NMEA sentence in time order. Gives "" when they hold, else the fault.
// `need_content` also asks for at least one record in each.
std::string side_file_fault(const std::string& stem, bool need_content);

// A fresh empty folder under the test's temporary directory.
std::string make_temp_dir(const std::string& tag);

// Lists "<dir>" entries with the given suffix, sorted.
std::vector<std::string> list_files(const std::string& dir, const std::string& suffix);

// Fills the capture rings like the capture side: video at 30 frames/s,
// G.726 sound every 64 ms, a G-sensor sample every 100 ms and a GPS block
// every 1000 ms, all stamped from `start_ms`; wakes the writer after each
// slot it fills.
class RingFeeder {
public:
    // `audio_step_ms`: the time one audio frame covers (G.726 or AAC).
    RingFeeder(const H264Fixture& video, const std::vector<std::vector<uint8_t>>& audio, uint64_t start_ms,
               uint64_t audio_step_ms = kG726StepMs);
    ~RingFeeder();
    RingFeeder(const RingFeeder&) = delete;
    RingFeeder& operator=(const RingFeeder&) = delete;

    // Produces every sample stamped before `until_ms`, in time order. Calls
    // `drain` whenever the next slot of a ring is still busy and after each
    // video frame.
    template <typename Drain>
    void produce_until(uint64_t until_ms, Drain drain) {
        while (true) {
            uint64_t next = next_time();
            if (next >= until_ms) {
                return;
            }
            while (!produce_next()) {
                drain();
            }
            if (last_was_video_) {
                drain();
            }
        }
    }

    // Produces every sample stamped before `until_ms`, each when the
    // recorder's clock reaches its time, as the capture side does on its own
    // thread; a busy video or audio slot is tried again 10 clock ms later.
    void produce_in_time(uint64_t until_ms);

    uint64_t video_time(long frame) const;
    uint64_t now_ms() const { return next_time(); }
    long video_frames() const { return video_count_; }
    uint64_t start_ms() const { return start_; }

private:
    uint64_t next_time() const;
    bool produce_next();
    bool produce_video();
    bool produce_audio();
    bool produce_3g();
    bool produce_gps();

    const H264Fixture& video_;
    const std::vector<std::vector<uint8_t>>& audio_;
    uint64_t start_;
    uint64_t audio_step_;
    long video_count_ = 0;
    long audio_count_ = 0;
    long sen3g_count_ = 0;
    long gps_count_ = 0;
    long video_pos_ = 0;
    long audio_pos_ = 0;
    long sen3g_pos_ = 0;
    long gps_pos_ = 0;
    bool last_was_video_ = false;
    std::vector<std::vector<uint8_t>> video_blocks_;
    std::vector<std::vector<uint8_t>> audio_blocks_;
};

// Resets the rings, flags and writer state of the process.
void reset_recorder_state(const std::string& board_root, uint32_t video_slots);

}  // namespace files_test
