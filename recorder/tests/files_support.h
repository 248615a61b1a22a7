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
// every 1000 ms, all stamped from `start_ms`.
class RingFeeder {
public:
    RingFeeder(const H264Fixture& video, const std::vector<std::vector<uint8_t>>& audio, uint64_t start_ms);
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
