#pragma once

// The fixed input of the golden checks of the MP4 writers (the recorder's,
// the engine's and the repair's): H.264 and AAC samples made by a seeded
// generator rather than an encoder, so the bytes the writers produce depend
// on the writers alone. Pictures come 1000/30 ms apart with one late
// picture, a key picture every 30 (an SEI and an IDR slice) and every
// seventh picture in two slices; AAC frames of 1024 samples at 8000 Hz
// start 20 ms after the first key picture. A P picture and an AAC frame
// come before that key picture, which the writers leave out. Also the
// digest the checks compare and the masking of the moov times a writer
// takes from the wall clock.

extern "C" {
#include <libavutil/md5.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bytes_be.h"

namespace mp4golden {

using Bytes = std::vector<uint8_t>;

inline const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xF6, 0x40};  // baseline, 640x480
inline const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
inline const Bytes kAacConfig = {0x15, 0x88};  // AAC LC, 8000 Hz, mono
constexpr uint64_t kStart = 1700000000000ull;  // the first key picture, ms since 1970
constexpr uint16_t kWidth = 640;
constexpr uint16_t kHeight = 480;

struct Sample {
    bool video = true;
    bool key = false;
    uint64_t time = 0;
    std::vector<Bytes> units;  // video: the NAL units; sound: one raw frame
};

// Bytes 1..255: no start code can appear inside a unit.
class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed) {}
    uint32_t Next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    Bytes Unit(uint8_t header, size_t size)
    {
        Bytes b{header};
        while (b.size() < size) b.push_back(uint8_t(1 + Next() % 255));
        return b;
    }

private:
    uint32_t state_;
};

inline Sample Picture(Noise& noise, int k)
{
    Sample s;
    s.key = k >= 0 && k % 30 == 0;
    s.time = kStart + int64_t(k) * 1000 / 30 + (k == 45 ? 12 : 0);
    if (s.key) {
        s.units = {noise.Unit(0x06, 12), noise.Unit(0x65, 2500 + noise.Next() % 700)};
    } else {
        s.units = {noise.Unit(0x41, 150 + noise.Next() % 900)};
        if (k % 7 == 3) s.units.push_back(noise.Unit(0x41, 60 + noise.Next() % 200));
    }
    return s;
}

inline Sample SoundFrame(Noise& noise, int k)
{
    Sample s;
    s.video = false;
    s.time = kStart + 20 + int64_t(k) * 128;
    s.units = {noise.Unit(0x21, 18 + noise.Next() % 40)};
    return s;
}

// Three seconds of pictures and sound in time order (pictures first at
// equal times).
inline const std::vector<Sample>& Samples()
{
    static const std::vector<Sample> samples = [] {
        Noise noise(20240611);
        std::vector<Sample> pictures, sound;
        for (int k = -1; k < 90; ++k) pictures.push_back(Picture(noise, k));
        for (int k = -1; k < 23; ++k) sound.push_back(SoundFrame(noise, k));
        std::vector<Sample> all;
        std::merge(pictures.begin(), pictures.end(), sound.begin(), sound.end(), std::back_inserter(all),
                   [](const Sample& a, const Sample& b) { return a.time < b.time || (a.time == b.time && a.video > b.video); });
        return all;
    }();
    return samples;
}

// A picture as an encoder hands it over: the units behind start codes, the
// first one 4 bytes long, the others 3 and 4 bytes in turn. Sound: the frame.
inline Bytes AnnexB(const Sample& s, bool firstStartCode = true)
{
    if (!s.video) return s.units[0];
    Bytes out;
    for (size_t i = 0; i < s.units.size(); ++i) {
        if (i > 0 || firstStartCode) {
            if (i % 2 == 0) out.push_back(0);
            out.insert(out.end(), {0, 0, 1});
        }
        out.insert(out.end(), s.units[i].begin(), s.units[i].end());
    }
    return out;
}

// A picture as an MP4 source delivers it: each unit behind its 4-byte length.
inline Bytes LengthPrefixed(const Sample& s)
{
    if (!s.video) return s.units[0];
    Bytes out;
    for (const Bytes& unit : s.units) {
        uint8_t length[4];
        SetUINT32(length, uint32_t(unit.size()));
        out.insert(out.end(), length, length + 4);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

inline void MaskTimesIn(Bytes& f, size_t from, size_t to)
{
    for (size_t at = from; at + 8 <= to;) {
        const uint32_t size = GetUINT32(&f[at]);
        if (size < 8 || at + size > to) return;
        const std::string type(reinterpret_cast<const char*>(&f[at + 4]), 4);
        if (type == "moov" || type == "trak" || type == "mdia") MaskTimesIn(f, at + 8, at + size);
        if ((type == "mvhd" || type == "tkhd" || type == "mdhd") && size >= 20)
            std::fill_n(f.begin() + long(at + 12), 8, 0);
        at += size;
    }
}

// The file with the creation and modification times of its mvhd, tkhd and
// mdhd boxes set to 0: the engine's writer and the repair stamp them with
// the time they run.
inline Bytes MaskMoovTimes(Bytes f)
{
    MaskTimesIn(f, 0, f.size());
    return f;
}

inline std::string Md5(const Bytes& b)
{
    uint8_t digest[16];
    av_md5_sum(digest, b.data(), b.size());
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

}  // namespace mp4golden
