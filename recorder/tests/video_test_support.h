#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Helpers of the video tests: a gentle synthetic picture and a strict
// H.264 decoder that fails on any stream error.

struct DecodedFrame {
    int width = 0;
    int height = 0;
    bool key = false;
    std::vector<uint8_t> y;  // luma, width x height
};

// I420 frame of a soft moving gradient over a flat band at the bottom.
std::vector<uint8_t> synthetic_i420(int width, int height, int frame_no);

class StrictH264Decoder {
public:
    StrictH264Decoder();
    ~StrictH264Decoder();
    StrictH264Decoder(const StrictH264Decoder&) = delete;
    StrictH264Decoder& operator=(const StrictH264Decoder&) = delete;

    // Decodes one access unit (Annex B); the stream header may be prepended.
    // Returns false on a decoding error.
    bool decode(const uint8_t* data, size_t size, DecodedFrame* out);
    std::string error;

private:
    struct Impl;
    Impl* impl_;
};

// Reads the 5x8 cells of a stamp at (left, top) from a decoded luma plane
// and returns the characters whose glyphs match ('?' for no match).
std::string read_stamp(const DecodedFrame& frame, int left, int top, int max_chars);
