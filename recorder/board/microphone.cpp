/*
 * Simulates a capture device by generating samples from silence, a sine tone or a looped WAVE file
 * and releasing them only once the recorder's clock says they are due. Opening picks the source
 * and marks the start time; each read then works out when its chunk is ready, sleeps in short
 * steps until then, and fills the caller's buffer. All state sits in one global microphone without
 * a lock, so open, read and close must not overlap. A separate helper writes the sound
 * configuration for playback.
 */
#include "microphone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <vector>

#include "aplay.h"
#include "board_paths.h"
#include "clock.h"

namespace {

constexpr int kRate = 8000;
constexpr int kMaxWaits = 10;
constexpr uint64_t kWaitMs = 10;
// The device buffer: chunks further behind than this are lost, as in an
// overrun of a real capture.
constexpr uint64_t kBufferMs = 500;

// `frames_delivered` is the position on the clock's timeline and also jumps over lost chunks,
// while `sample_index` counts generated samples only. A tone or wave therefore continues without a
// break in phase after an overrun.
struct Microphone {
    bool open = false;
    MicrophoneSource source;
    std::vector<int16_t> wave;
    uint64_t sample_index = 0;
    uint64_t start_ms = 0;
    uint64_t frames_delivered = 0;
};

Microphone mic;

// The file is opened anew on each poll, so a stall can be switched on and off while a read waits.
// A missing or empty file means no stall.
bool stalled() {
    const int fd = open(sim_path("microphone_stall").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char byte = 0;
    const bool stall = pread(fd, &byte, 1, 0) == 1 && byte == '1';
    close(fd);
    return stall;
}

// Counts from the start, so rounding does not build up over chunks. With start 1000 ms, 800 frames
// delivered and 400 wanted, the chunk is ready at 1000 + 1200 * 1000 / 8000 = 1150 ms.
uint64_t ready_ms(uint64_t frames) { return mic.start_ms + (mic.frames_delivered + frames) * 1000 / kRate; }

bool load_wave(const std::string& path, std::vector<int16_t>& samples) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    WavLayout layout{};
    // At least 2 data bytes means at least one sample, which keeps the modulo in fill() from
    // dividing by zero.
    bool ok = wav_layout(fd, layout) == WavKind::Wave && layout.format == PcmSampleFormat::S16_LE &&
              layout.channels == 1 && layout.rate == kRate && layout.data_bytes >= 2;
    if (ok) {
        samples.resize(layout.data_bytes / 2);
        const auto bytes = static_cast<ssize_t>(samples.size() * 2);
        ok = pread(fd, samples.data(), static_cast<size_t>(bytes), static_cast<off_t>(layout.data_offset)) == bytes;
    }
    close(fd);
    return ok;
}

void fill(int16_t* data, int frames) {
    for (int i = 0; i < frames; ++i, ++mic.sample_index) {
        switch (mic.source.kind) {
            case MicrophoneSource::Kind::Silence:
                data[i] = 0;
                break;
            case MicrophoneSource::Kind::Tone:
                // The parser limits the amplitude to 32767, so the product fits 16 bits.
                data[i] = static_cast<int16_t>(
                    mic.source.amplitude *
                    std::sin(2 * std::numbers::pi * mic.source.tone_hz * static_cast<double>(mic.sample_index) / kRate));
                break;
            case MicrophoneSource::Kind::Wave:
                data[i] = mic.wave[mic.sample_index % mic.wave.size()];
                break;
        }
    }
}

// A reader that fell further behind than the device buffer loses the
// chunks in between and goes on from the present.
void drop_overrun(uint64_t now, uint64_t frames) {
    const uint64_t due = ready_ms(frames);
    if (now <= due + kBufferMs) {
        return;
    }
    std::fprintf(stderr, "overrun!!! (at least %.3f ms long)\n", static_cast<double>(now - due));
    // Places the timeline so that this chunk ends at the present. With start 0, nothing delivered
    // and 800 frames wanted, the chunk was due at 100 ms; a read at 700 ms is past the 600 ms
    // limit and sets the count to 5600 - 800 = 4800.
    mic.frames_delivered = (now - mic.start_ms) * kRate / 1000 - frames;
}

std::string alsa_quoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

bool microphone_parse_source(const std::string& line, MicrophoneSource& source) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    // Parsing fills a local copy, so a rejected line leaves the caller's source untouched.
    MicrophoneSource parsed;
    if (kind == "silence") {
        parsed.kind = MicrophoneSource::Kind::Silence;
    } else if (kind == "tone") {
        parsed.kind = MicrophoneSource::Kind::Tone;
        if (!(in >> parsed.tone_hz >> parsed.amplitude) || parsed.tone_hz <= 0 || parsed.amplitude < 0 ||
            parsed.amplitude > 32767) {
            return false;
        }
    } else if (kind == "wav") {
        parsed.kind = MicrophoneSource::Kind::Wave;
        // Takes the rest of the line, so a path may contain blanks.
        std::getline(in >> std::ws, parsed.wave_path);
        if (parsed.wave_path.empty()) {
            return false;
        }
    } else {
        return false;
    }
    source = parsed;
    return true;
}

int microphone_open() {
    mic = Microphone{};
    std::ifstream settings(sim_path("microphone"));
    std::string line;
    // A missing or empty settings file fails the getline and keeps the default tone.
    if (std::getline(settings, line) && !microphone_parse_source(line, mic.source)) {
        std::fprintf(stderr, "microphone: unknown source '%s'\n", line.c_str());
        return -1;
    }
    if (mic.source.kind == MicrophoneSource::Kind::Wave && !load_wave(mic.source.wave_path, mic.wave)) {
        std::fprintf(stderr, "microphone: %s is no 16-bit mono 8000 Hz WAVE file\n", mic.source.wave_path.c_str());
        return -1;
    }
    mic.start_ms = clock_mono_ms();
    // Set last, so reads after a failed open are refused.
    mic.open = true;
    return 0;
}

int microphone_read(int16_t* data, int frames, uint64_t* timestamp) {
    if (!mic.open || frames <= 0) {
        return -1;
    }
    *timestamp = clock_now_ms();
    for (int waits = 0;;) {
        const uint64_t now = clock_mono_ms();
        const bool stall = stalled();
        if (!stall && now >= ready_ms(static_cast<uint64_t>(frames))) {
            drop_overrun(now, static_cast<uint64_t>(frames));
            break;
        }
        // During a stall the ready time may already have passed, and the unsigned subtraction
        // would wrap; hence the fixed wait. Otherwise the chunk is still ahead and the difference
        // is positive.
        const uint64_t wait = stall ? kWaitMs : std::min(kWaitMs, ready_ms(static_cast<uint64_t>(frames)) - now);
        clock_sleep_ms(static_cast<uint32_t>(wait));
        if (++waits > kMaxWaits) {
            // The timeline has not moved, so the next call waits for the same chunk.
            return -1;
        }
    }
    fill(data, frames);
    mic.frames_delivered += static_cast<uint64_t>(frames);
    return frames;
}

void microphone_close() { mic = Microphone{}; }

std::string sim_sound_prepare(const std::string& root) {
    const std::string home = root + "/home";
    // The result is not checked because the folder may exist already; if it cannot be made,
    // writing the file below fails.
    mkdir(home.c_str(), 0755);
    mkdir((root + "/sim").c_str(), 0755);
    std::ofstream rc(home + "/.asoundrc", std::ios::trunc);
    rc << "pcm.!default {\n"
          "  type asym\n"
          "  playback.pcm {\n"
          "    type file\n"
          "    slave.pcm \"null\"\n"
          "    file "
       << alsa_quoted(root + "/sim/played.raw")
       << "\n"
          "    format \"raw\"\n"
          "  }\n"
          "  capture.pcm \"null\"\n"
          "}\n";
    rc.close();
    // Tested after the close, so an error while flushing also gives the empty string.
    return rc ? home : std::string();
}
