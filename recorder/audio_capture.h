#pragma once

#include <cstdint>

// The audio thread: reads the microphone in chunks of 512 samples, encodes
// them and puts every encoded frame with its time into the audio ring.
// Type 1 (MP4 recordings) gives AAC frames of 1024 samples (128 ms), any
// other type G.726 frames of 512 samples (64 ms, 256 bytes). Silence is
// encoded while a prompt plays, while audio is switched off, and when the
// microphone or the encoder fails, so the audio stream never has gaps and
// video recording goes on.

// Starts the audio thread with the recording type handed over by value.
int audio_start(int type);
void* audio_main(void* arg);
// Sets up the ring's payload blocks and opens the capture: 0, or -1 when
// the blocks cannot be allocated. A capture that cannot be opened is
// logged and leaves the thread recording silence.
int audio_init(int type);
// Frees the payload blocks and closes the capture once the thread has
// ended (end path): 0, or -1 when the thread did not end within 3 s.
int audio_stop();

// 256 bytes of this are what the G.726 encoder makes of silence.
inline constexpr uint8_t G726_SILENT_CODE_BYTE = 0xFF;
