#pragma once

// The recorder's MP4 recordings (H.264 video and AAC-LC sound): a fixed
// header whose maker boxes (`cprt`, `sttm`, `qvrc` with `qvvi`, `qvso` and
// the preallocated sample table `qvme`) sit in a top-level `free` box, the
// samples in `mdat` as they come, and `moov` at close. Every sample is also
// described at once by a 16-byte MetaEntry in `qvme`, so a file cut off by
// a power loss still tells where each of its samples lies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct RKFileFormat;

// Codec identifiers of the recorder's MP4 writer (its own numbering).
enum CODEC_TYPE : int {
    QM_CODEC_TYPE_MPEG4 = 0,
    QM_CODEC_TYPE_H263 = 1,
    QM_CODEC_TYPE_H264 = 2,
    QM_CODEC_TYPE_AAC = 3,
    QM_CODEC_TYPE_AMR_NB = 4,
    QM_CODEC_TYPE_EVRC = 5,
    QM_CODEC_TYPE_QCELP = 6,
};

enum StreamID : uint16_t { VIDEO_STREAM = 0, AUDIO_STREAM = 1 };

// Layout sizes.
constexpr uint32_t MP4_FTYP_SIZE = 24;
constexpr uint32_t MP4_META_ENTRY_SIZE = 16;
constexpr uint32_t MP4_META_BLOCK = 10240;
constexpr uint32_t MP4_MAX_RECORD_SECONDS = 610;

// Sample tables of one track, held as they will stand in the file
// (big-endian entries), allocated once per run and rewound per file.
struct ML_MP4_TRAK {
    uint32_t unPrevTimestamp = 0;       // time of the previous sample
    uint32_t unExpectedNextOffset = 0;  // file offset right after this track's previous sample
    uint32_t unSampleNumber = 0;
    uint32_t unSTTS_SampleCount = 0;  // samples in the open run
    uint32_t unSTTS_SampleDelta = 0;
    bool bSTTS_HasDelta = false;  // the open run has seen its second sample
    std::vector<uint8_t> STTS_Buffer;
    std::vector<uint8_t> STSZ_Buffer;
    uint32_t unSTSC_FirstChunk = 0;  // number of the open chunk, 0 before the first sample
    uint32_t unSTSC_SamplesPerChunk = 0;
    std::vector<uint8_t> STSC_Buffer;
    std::vector<uint8_t> STCO_Buffer;
    std::vector<uint8_t> STSS_Buffer;  // video only
    uint32_t unDuration = 0;           // time of the latest sample
    uint32_t unNominalDelta = 0;       // duration of a sample when only one was written
};

// MP4 part of the writer state.
struct Mp4WriterState {
    uint32_t unOffset = 0;           // file offset of the next sample
    uint32_t unMDATStartOffset = 0;  // file offset of the mdat box
    bool bFirstIFrame = false;       // the file's first IDR sample (and the header) was written
    uint16_t uwVideoStreamID = VIDEO_STREAM;
    uint16_t uwAudioStreamID = AUDIO_STREAM;
    uint16_t uwWidth = 0;
    uint16_t uwHeight = 0;
    uint8_t uiVideoProfile = 0;
    uint8_t uiVideoLevel = 0;
    uint8_t uiNalLengthSize = 0;  // 0: the writer puts a 4-byte length before each NAL unit
    uint32_t unSamplingRate = 0;
    uint16_t uwChannelCount = 0;
    uint16_t uwBitPerSample = 0;
    std::unique_ptr<ML_MP4_TRAK> pVideoTrak;
    std::unique_ptr<ML_MP4_TRAK> pAudioTrak;
    uint64_t ulRecordStartTime = 0;  // time of the file's first sample
    uint32_t unMaxRecordTime = MP4_MAX_RECORD_SECONDS;
    uint32_t unMETADataSize = 0;
    uint32_t unMETAStartOffset = 0;
    uint32_t unMETACurOffset = 0;
    std::vector<uint8_t> sample;  // the video sample being written
};

// Declares a track: codec 2 the video track, codec 3 the audio track.
int ML_MP4_SetStream(RKFileFormat* ff, uint16_t stream_id, CODEC_TYPE codec, uint16_t width, uint16_t height,
                     uint32_t sample_rate, uint16_t channels, uint16_t bits_per_sample, uint8_t profile,
                     uint8_t level, uint8_t nal_length_size, uint32_t frequency);
// The writer's MP4 set-up at its start: both tracks from the encoder.
void ML_MP4_Setup(RKFileFormat* ff);
// A new file is opened: nothing is written until its first IDR sample.
void ML_MP4_ResetFile(RKFileFormat* ff);
// Writes one sample (an access unit without its first start code, or a
// raw AAC frame); 0, or -1 after the failure was logged and classified.
int ML_MP4_PushSample(RKFileFormat* ff, uint16_t stream_id, const uint8_t* data, uint32_t size, uint64_t time);
// Writes `moov` behind the last sample and patches the mdat size; 0 or -1.
int WriteMoovBox(RKFileFormat* ff);
// Rewinds both tracks' tables for the next file.
void ResetFixedSizeTrakMemory(RKFileFormat* ff);

// Pieces, for tests.
// Size of the qvme table for a number of seconds (10240-byte blocks).
uint32_t mp4_meta_table_size(uint32_t seconds);
// The header from ftyp up to and including the qvme box header.
std::vector<uint8_t> build_mp4_header(const RKFileFormat* ff, uint64_t start_local_ms);
// An access unit as an MP4 sample: every NAL unit behind a 4-byte length.
void mp4_video_sample(const uint8_t* au, size_t size, std::vector<uint8_t>& out);
int PushMoovData(RKFileFormat* ff, uint16_t stream_id, uint32_t offset, uint32_t size, uint64_t time, bool key);
// The whole moov box for the tables gathered so far.
std::vector<uint8_t> build_moov(RKFileFormat* ff, uint32_t creation_time);
