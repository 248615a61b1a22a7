#pragma once

#include <atomic>
#include <cstdint>

// Platform sound output: a ring of buffers in front of a sound device. Each
// block is scaled by the client's volume level (NoiseReduction), or dropped
// while the client has muted the stream, and handed to the device without
// waiting for it. Blocks are signed 16-bit little-endian PCM with
// interleaved channels.
//
// The device is one of three backends, chosen once per process:
// - ALSA: the "default" device (or another named one), non-blocking, the
//   start threshold at one block, recovering from underruns;
// - null: plays nothing and only counts (for headless runs and tests);
// - WAV file: appends every block to a .wav file.
// Unless PL_SoundSetBackend chose one, the environment variable
// QVRMME_AUDIO decides at the first open: "alsa", "alsa:DEVICE", "null" or
// "wav:PATH". Without it ALSA is used when its "default" device opens, and
// the null sink quietly takes over when it does not (no sound card).

// Client's settings for one audio stream, owned by the client (the render
// target of the stream's configuration). The client may change mute and
// level at any time; each is read once per block.
struct PL_SOUND_PARAM {
    std::atomic<uint32_t> mute{0};        // 1: every block is dropped
    std::atomic<int32_t> lastSample{0};   // written by the engine: last scaled sample
    std::atomic<int32_t> level{100};      // percent: 100 unchanged, 0 silent, >100 louder
};

enum PL_SOUND_BACKEND : uint32_t {
    PL_SOUND_BACKEND_AUTO = 0,  // ALSA when its device opens, else null
    PL_SOUND_BACKEND_ALSA = 1,
    PL_SOUND_BACKEND_NULL = 2,
    PL_SOUND_BACKEND_WAV = 3,
};

// Wave format handed to the device, as a WAV file's "fmt " chunk holds it.
// Up to two channels plain PCM (tag 1); more channels the extensible form
// (tag 0xFFFE, 22 extra bytes, channel mask 3, PCM sub-format).
struct PL_WAVE_FORMAT {
    uint16_t formatTag;
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint16_t extraSize;
    uint16_t validBitsPerSample;
    uint32_t channelMask;
};

struct PL_SOUND_BUFFER {
    uint8_t* data;
    uint32_t length;  // bytes of the block it holds, at most the buffer size
    uint32_t user;    // its index in the ring
};

struct PL_SOUND_DEVICE;  // the backend's own state

struct PL_SOUND {
    uint16_t urlHandle;
    uint16_t streamId;
    uint16_t channels;
    uint32_t sampleRate;
    uint16_t bitsPerSample;
    uint32_t bufferCount;
    uint32_t bufferSize;
    uint8_t* block;             // bufferCount x bufferSize bytes
    PL_SOUND_DEVICE* device;
    PL_SOUND_BUFFER* buffers;   // one per ring slot
    uint32_t nextBuffer;
    PL_SOUND_PARAM* param;
    PL_WAVE_FORMAT format;
    // Counts of what was handed to the device, for diagnostics and tests.
    uint64_t blocksPlayed;
    uint64_t bytesPlayed;
    uint64_t blocksDropped;  // the device had no room (never waited for)
};

// Opens the process's sound device for the format and prepares the ring;
// 1 and the record, or 0 with nothing left open or allocated.
uint8_t PL_SoundOpen(PL_SOUND** outSound, PL_SOUND_PARAM* param, uint16_t urlHandle,
                     uint16_t streamId, uint16_t channels, uint32_t sampleRate,
                     uint16_t bitsPerSample, uint32_t bufferCount, uint32_t bufferSize);
// Scales the block in place (the caller's bytes change) or drops it when
// muted, copies at most one buffer's worth into the next ring buffer and
// hands that to the device. A null record is ignored; a null parameter
// record plays the block unscaled.
void PL_SoundOut(PL_SOUND* sound, uint8_t* block, uint32_t length);
// Stops the device, drops what it still holds and frees the record; 1, or 0
// for null or when the device refuses to close (then nothing is freed).
uint8_t PL_SoundClose(PL_SOUND* sound);

// 1 once the device has started playing: with ALSA as soon as it holds one
// block, so that sound keeps pace with the pictures.
uint8_t PL_SoundIsPlaying(PL_SOUND* sound);

// Scales length / 2 samples in place by level x 0.01, truncating toward
// zero and saturating to 16 bits; the last scaled sample goes to
// lastSample (which first takes the block's first sample when it is 0).
void NoiseReduction(PL_SOUND_PARAM* param, uint8_t* block, uint32_t length);

// Chooses the backend for every later open. target: the ALSA device name
// (null: "default"; with AUTO, the device tried before falling back) or the
// WAV file path (required for WAV). Meant for start-up and tests, while no
// sound output is open.
void PL_SoundSetBackend(PL_SOUND_BACKEND backend, const char* target);
// The backend the next open uses; AUTO is resolved (ALSA or null) by the
// first call that needs it, once.
PL_SOUND_BACKEND PL_SoundGetBackend();

// Observer of every block handed to the device (after scaling), whatever
// the backend; called on the render thread, under the lock that
// PL_SoundSetTap takes (so the tap must not call it). Null removes it.
typedef void (*PL_SOUND_TAP)(const PL_SOUND* sound, const uint8_t* block, uint32_t length,
                             void* user);
void PL_SoundSetTap(PL_SOUND_TAP tap, void* user);
