#pragma once

#include <cstdint>
#include <string>

// The simulated board's sound: a microphone that delivers signed 16-bit
// mono 8000 Hz chunks paced by the recorder's clock (one chunk of N frames
// becomes ready N / 8000 s after the one before), and the private ALSA
// configuration under which the prompts play into a file.
//
// The source is chosen by "<root>/sim/microphone" when the capture opens:
//   "silence" | "tone HZ AMPLITUDE" | "wav PATH" (16-bit mono 8000 Hz WAVE,
// looped); without the file a 440 Hz tone. While "<root>/sim/microphone_stall"
// holds "1" no chunk becomes ready, as with a microphone that stopped.

struct MicrophoneSource {
    enum class Kind { Silence, Tone, Wave } kind = Kind::Tone;
    double tone_hz = 440.0;
    int amplitude = 8000;
    std::string wave_path;
};

// Reads a source line; false when it names no source.
bool microphone_parse_source(const std::string& line, MicrophoneSource& source);

// 0, or -1 when the source cannot be set up (a WAVE file that cannot be used).
int microphone_open();
// Waits on the clock for the next chunk of `frames` frames, at most 10
// waits of 10 ms: the frames, or -1 when none was ready in time.
// `*timestamp` gets the wall time before the wait.
int microphone_read(int16_t* data, int frames, uint64_t* timestamp);
void microphone_close();

// Writes "<root>/home/.asoundrc", mapping the PCM "default" to a file
// plugin over "null" for playback (the samples land in
// "<root>/sim/played.raw") and to "null" for capture. Gives the folder the
// recorder must get as HOME, or "" when it cannot be written.
std::string sim_sound_prepare(const std::string& root);
