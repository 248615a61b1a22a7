#pragma once

#include <atomic>
#include <cstdint>

// Voice prompts, WAV playback and microphone capture on the PCM device
// "default". One prompt plays at a time; while a muted prompt plays the
// capture delivers no samples, so prompts stay out of the recordings.

// Prompt indices (the argument of audio_play).
enum : uint32_t {
    AUDIO_NORMAL_RECORD = 1,
    AUDIO_START = 2,
    AUDIO_NORMAL_RECORD_OFF = 3,
    AUDIO_EXCEPTION_POWER_OFF = 4,
    AUDIO_EXCEPTION_STORAGE = 6,
    AUDIO_KEY_SET_MOTION_OFF = 9,
    AUDIO_KEY_SET_MOTION_ON = 10,
    AUDIO_TOGGLE_PARKING = 13,
    AUDIO_VERSION_MISS = 16,
    AUDIO_CHECK_SD = 18,
    AUDIO_EVENT_BEEP = 20,
    AUDIO_RESET_TIME = 21,
};

// The prompt being handled (0 = none) and whether a muted prompt plays.
extern std::atomic<uint32_t> Audio_flag;
extern std::atomic<uint8_t> bplaying;

// Starts one detached prompt thread for the index and returns 0 at once.
int audio_play(uint32_t audio_index);

// Plays one WAV file (anything else as unsigned 8-bit mono 8000 Hz) on the
// calling thread; `bcapturing` 1 mutes the capture meanwhile. A failure
// ends only this playback.
void play_wav(const char* file_name, uint8_t bcapturing);

// Capture of signed 16-bit mono 8000 Hz in chunks of this many frames.
inline constexpr int CAPTURE_CHUNK_FRAMES = 512;

// Opens the capture: the chunk in frames, 0 when already open, 1 when the
// device cannot be opened.
int capture_init();
// Reads one chunk (at most `count` frames, never more than a chunk) into
// `data`: the frames read, 0 while a muted prompt plays, -1 when no full
// chunk came within the bounded waits or the device failed.
// `*timestamp` gets the device time (ms since 1970) taken before the read.
int capture_buffer(void* data, int32_t count, uint64_t* timestamp);
// Closes the capture: 0, or -1 when closing failed.
int capture_stop();

// Layout of a file to play: where the samples are and how they look.
enum class PcmSampleFormat { U8, S16_LE, S24_3LE, S24_LE, S32_LE };
struct WavLayout {
    PcmSampleFormat format;
    unsigned channels;
    unsigned rate;
    uint64_t data_offset;
    uint64_t data_bytes;
};
enum class WavKind {
    Wave,        // a PCM WAVE file, layout from its "fmt " and "data" chunks
    Raw,         // played whole as unsigned 8-bit mono 8000 Hz
    Unreadable,  // shorter than a WAVE header, or a read error: not played
};
// Walks the file's chunks. Chunk sizes are checked against the file: a
// chunk reaching past the end makes the file Raw ("data" excepted, which
// is cut at the end of the file).
WavKind wav_layout(int fd, WavLayout& layout);
