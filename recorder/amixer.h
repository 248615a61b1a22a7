#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Mixer control writes: a command line such as "-c 0 cset numid=11 63" sets
// one control element of a sound card through the ALSA control interface
// and prints the element afterwards. Failures are printed on standard error
// and give a non-zero result; the recorder goes on regardless.

// Splits `args` at single blanks (at most 9 words of at most 99 characters)
// and runs amixer_main on "amixer" and those words. 0 on success.
int amixer(char* args);
// Options ("-c N": card "hw:N", N in 0..31; without it the card "default"),
// then the command word; only "cset" is known.
int amixer_main(int argc, char** argv);
// Sets the element named by argv[0] on `card` to the value(s) in argv[1].
// 0 or a negative ALSA error code.
int cset(int argc, char** argv, const char* card);

// The prompt-volume level for the configured alert volume 0..100: the
// volume x 1.27 with the fraction cut off (0..127).
int prompt_volume_level(int32_t alert_sound_volume);

// What an element looks like to the value parser.
enum class MixerElemType { Boolean, Integer, Enumerated, Bytes, Integer64 };
struct MixerElem {
    MixerElemType type;
    unsigned count;                    // channels (values) of the element
    long long min, max;                // integer range
    std::vector<std::string> items;    // names of an enumerated element
    std::vector<long long> current;    // present values, one per channel
};

// Turns the value word (comma-separated values, one for every channel when
// only one is given) into the element's new values: integers as numbers
// (fraction dropped) or "N%" of the range rounded up, clamped to the range;
// booleans "on"/"up"/"yes"/"toggle"/number; enumerated item names or
// clamped indices; bytes clamped to 0..255. Channels without a value keep
// theirs. False when a value cannot be read.
bool mixer_parse_values(const MixerElem& elem, const std::string& text, std::vector<long long>& values);
