#pragma once

#include <cstdint>

// AAC-LC encoder of the recorder's sound track: 8000 Hz mono, 16-bit input,
// raw frames (no ADTS header) of 1024 samples each, TNS on, no mid/side,
// at the encoder's own constant bit rate. The handle carries its settings
// the way the recorder configures them; the coding itself is libavcodec's
// native AAC encoder.

constexpr int kAACSampleRate = 8000;
constexpr int kAACChannels = 1;
constexpr int kAACFrameSamples = 1024;
// An AAC frame never holds more than 6144 bits per channel.
constexpr int kAACMaxFrameBytes = 768;
// The encoder's constant rate for 8000 Hz mono, and the band it codes.
constexpr int kAACOwnBitRate = 13786;
constexpr int kAACBandwidth = 3628;

// The AudioSpecificConfig of the recorder's track (LC, 8000 Hz, mono).
constexpr uint8_t kAACAudioSpecificConfig[2] = {0x15, 0x88};

// One silent raw frame (a single-channel element with no coded bands),
// what the track carries when no encoder could be opened.
constexpr uint8_t kAACSilentFrame[4] = {0x00, 0x00, 0x00, 0x07};

// Settings of an encoder handle, in the encoder's own numbering:
// outputFormat 0 raw / 1 ADTS, inputFormat 4 = 16-bit integers,
// aacObjectType 1 = low complexity, mpegVersion 0 = MPEG-4.
struct AACEncConfiguration {
    int useTns;
    unsigned long bitRate;
    int outputFormat;
    int inputFormat;
    int aacObjectType;
    int mpegVersion;
    int shortctl;
    int useLfe;
    int allowMidside;
    long quantqual;
    int bandWidth;
};

struct AACEncHandle;

struct PCMFileInfo {
    void* f;
    int channels;
    int samplebytes;
    int samplerate;
    int samples_per_frame;
    int framepersec;
    int bigendian;
};

struct AACEncoder {
    AACEncHandle* hEncoder;
    PCMFileInfo pcmfileInfo;
    int16_t pcmbuf[2 * kAACFrameSamples];
    uint8_t bitbuf[1536];
    uint64_t totalBytesWritten;
    uint32_t frame;
    uint64_t time;
};

// Opens an encoder for 8000 Hz mono with TNS and the encoder's own rate;
// nullptr when the record or the encoder cannot be made.
AACEncoder* InitAACEnc();

// Applies TNS and the bit rate (non-zero: the encoder's own constant rate)
// with the recorder's fixed format settings; 0, or 1 when refused.
int SetConfigAACEnc(AACEncoder* encoder, int useTns, unsigned long bitRate);

// Encodes one frame of up to 1024 samples (fewer are completed with
// silence) into `output`, which must hold kAACMaxFrameBytes. Gives the bytes
// written: 0 for no samples and while the encoder still fills its one-frame
// delay (the first call), -1 on an encoder error.
int EncodeAAC(AACEncHandle* hEncoder, const int16_t* samples, int count, uint8_t* output);

void ReleaseAACEnc(AACEncoder* encoder);
