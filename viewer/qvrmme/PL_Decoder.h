#pragma once

#include <cstdint>

#include "QVRMME_Types.h"

// Platform decoders: one compressed sample in, one picture or one block of
// PCM out. H.264 through libavcodec, MPEG-4 Part 2 through xvidcore, AAC
// through FAAD2 and G.726 at 32 kbit/s through the common adapter.
//
// Pictures are contiguous planar 4:2:0 images of width x height x 3 / 2 bytes
// (luma, then Cb and Cr of width/2 x height/2, rows without padding). Sound is
// signed 16-bit little-endian PCM with interleaved channels.
//
// Every operation returns 1 on success and 0 on failure. A decoder record
// belongs to the one thread that created it.

struct PL_DEC_VIDEO;
struct PL_DEC_AUDIO;

// Input and output of one decode call, filled by the decode layer.
struct PL_DEC_IO {
    uint8_t* pInput;
    uint32_t inputLength;
    uint32_t consumed;  // bytes of input used (written by the G.726 path)
    uint8_t* pOutput;
    // In: room in pOutput in bytes (video: width x height x 3 / 2).
    // Out, audio: bytes of PCM written.
    uint32_t outputLength;
    uint32_t unused;
    // In: the sample's time. Out, H.264: the time of the sample whose
    // picture came out (pictures held back for reordering come out later).
    uint64_t timestamp;
    // Video: 0 when NAL units follow start codes, else the size (1, 2 or 4)
    // of the big-endian length before each NAL unit (MP4).
    uint8_t nalLengthSize;
    // Out, video: the size of the picture that came out, also when it did
    // not fit outputLength and was not written; 0 while none came out.
    uint16_t pictureWidth;
    uint16_t pictureHeight;
    // In, video: non-zero for a sample that is decoded, as the samples after
    // it may refer to it, but whose own picture is never given out (it lies
    // before the start of what the file presents).
    uint8_t decodeOnly;
};

// 1 for the codecs the engine decodes: MPEG-4, H.264, AAC and G.726-32.
uint8_t PL_IsSupportCodecType(uint32_t codec);

// config: the stream's two configuration blobs (null entries allowed); for
// H.264 the sequence and picture parameter sets without start codes.
uint8_t PL_DecVideoCreate(PL_DEC_VIDEO** outDecoder, uint32_t codec, QVRMME_BLOB* const* config,
                          uint16_t width, uint16_t height);
// MPEG-4 takes the new size; H.264 takes new parameter sets from the stream.
uint8_t PL_DecVideoConfig(PL_DEC_VIDEO* decoder, QVRMME_BLOB* const* config, uint16_t width,
                          uint16_t height);
// 1 when a picture was written to pOutput. The picture has the size the
// stream itself carries (pictureWidth x pictureHeight) and is written only
// when it fits outputLength.
// Input with 4-byte NAL lengths is rewritten in place: every length that lies
// inside the sample becomes the start code 00 00 00 01; input with 1- or
// 2-byte lengths is copied with start codes into the decoder's own buffer.
// An empty input (length 0) asks for a picture the decoder still holds back
// (B-frame reordering); call it at the end of a stream until it returns 0.
uint8_t PL_DecVideoDecode(PL_DEC_VIDEO* decoder, PL_DEC_IO* io);
// Drops the pictures the decoder holds back for reordering, for a stream
// that goes on elsewhere (a seek): none of them comes out after it. 1, or
// 0 for a null record.
uint8_t PL_DecVideoFlush(PL_DEC_VIDEO* decoder);
uint8_t PL_DecVideoRelease(PL_DEC_VIDEO* decoder);

// config[0]: the AAC AudioSpecificConfig (required for AAC).
uint8_t PL_DecAudioCreate(PL_DEC_AUDIO** outDecoder, uint32_t codec, QVRMME_BLOB* const* config,
                          uint32_t sampleRate, uint16_t channels, uint16_t bitsPerSample);
uint8_t PL_DecAudioConfig(PL_DEC_AUDIO* decoder, QVRMME_BLOB* const* config, uint32_t sampleRate,
                          uint16_t channels, uint16_t bitsPerSample);
// 1 when PCM was written: outputLength becomes its byte count, never more
// than the room given. AAC comes out with the stream's channel count (the
// library's stereo form of a mono stream is folded back). G.726 sets
// consumed to the input bytes decoded (4 output bytes per input byte).
uint8_t PL_DecAudioDecode(PL_DEC_AUDIO* decoder, PL_DEC_IO* io);
uint8_t PL_DecAudioRelease(PL_DEC_AUDIO* decoder);

// Where the decoders' diagnostic lines go ("DEC_ERROR:...", the stream's
// profile, "AACDec Errror"), for the decoders used on the calling thread.
// Without a sink (or with null) they are dropped: they never reach the
// program's standard error.
typedef void (*PL_DEC_MESSAGE_SINK)(const char* line, void* user);
void PL_DecSetMessageSink(PL_DEC_MESSAGE_SINK sink, void* user);
// Where the codec library's own lines (its warnings and errors about a
// stream) go, for the decoding done on the calling thread. From the first
// call on, the library writes to standard error no more: on a thread
// without a sink its lines are dropped.
void PL_DecSetLibrarySink(PL_DEC_MESSAGE_SINK sink, void* user);
