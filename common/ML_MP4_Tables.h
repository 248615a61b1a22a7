#pragma once

// The one MP4 box writer of both programs: the recorder's MP4 recordings,
// the engine's MP4 writer and the repair of an unfinished MP4 recording all
// build their files here.
//
// - The file's start: ftyp, then a top-level `free` box with the maker's
//   boxes `cprt`, `sttm` and either `qvrc` (`qvvi`, `qvso` and the `qvme`
//   table of one 16-byte MetaEntry per sample, the recorder's) or `qvrh`
//   (`qvvi`, `qvso`, with a 16-byte recovery header before every sample in
//   mdat, the engine's), then the mdat header.
// - The samples as MP4 stores them: H.264 units behind 4-byte lengths.
// - The sample tables: one `ML_MP4_TRAK` per track, one entry per sample
//   added by PushMoovData, and the `moov` box built from them. The few
//   values in which the recorder, the engine's writer and the repair differ
//   follow the form the moov is built for.
//
// Samples are added in decode order with their presentation times. While
// these increase they are the decode times; a track whose times go back
// (B-frames) is decoded at its times sorted, a ctts box gives each sample
// the difference (raised so that none is below 0) and the edit list starts
// the presentation that much into the media.
//
// Every sample lasts until the next sample of its track. The recorder's
// first sample lasts as long as the second; in the engine's files the last
// sample lasts as long as the one before it, and a track whose first sample
// lies after the time base gets an empty edit of that length, so that
// players keep it in step. A lone sample gets the track's nominal duration.
//
// Results are numbered as the engine's result codes, which the engine hands
// on as they are.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec_ids.h"

constexpr uint32_t ML_MP4_OK = 0;
constexpr uint32_t ML_MP4_INVALID_ARG = 2;   // no record, or a stream type other than 1 (video) and 2 (audio)
constexpr uint32_t ML_MP4_NO_TABLE = 3;      // the track has no tables
constexpr uint32_t ML_MP4_INVALID_DATA = 4;  // nothing to describe, or a description that cannot be written
constexpr uint32_t ML_MP4_NO_MEMORY = 5;

// One table's entries, already big-endian as they stand in the file, in
// memory made once for the track's capacity; a table that fills up grows,
// so an entry is never lost.
struct ML_MP4_BOX_BUFFER {
    std::unique_ptr<uint8_t[]> pData;
    uint32_t unOffset = 0;      // bytes used
    uint32_t unBufferSize = 0;  // capacity in bytes
};

struct ML_MP4_TRAK {
    uint32_t unPrevTimestamp = 0;       // ms from the time base
    uint32_t unExpectedNextOffset = 0;  // behind the previous sample; 0 before the first
    uint32_t unSampleNumber = 0;
    uint32_t unSTTS_EntryCount = 0;   // flushed runs
    uint32_t unSTTS_SampleCount = 0;  // samples whose duration is in the open run
    uint32_t unSTTS_SampleDelta = 0;
    ML_MP4_BOX_BUFFER STTS_Buffer;
    uint32_t unSTSZ_SampleCount = 0;
    ML_MP4_BOX_BUFFER STSZ_Buffer;
    uint32_t unSTSC_EntryCount = 0;
    uint32_t unSTSC_FirstChunk = 0;  // number of the open chunk
    uint32_t unSTSC_SamplesPerChunk = 0;
    ML_MP4_BOX_BUFFER STSC_Buffer;
    uint32_t unSTCO_EntryCount = 0;
    ML_MP4_BOX_BUFFER STCO_Buffer;
    uint32_t unSTSS_EntryCount = 0;
    ML_MP4_BOX_BUFFER STSS_Buffer;  // video only
    uint32_t unDuration = 0;        // time of the latest sample, ms from the time base
    uint32_t unFirstTimestamp = 0;  // time of the earliest sample, ms from the time base
    uint32_t unNominalDelta = 0;    // duration of a lone sample, ms
    // Every sample's time in the order added; a time that went back (B-frames:
    // presentation times in decode order) makes the track reordered.
    ML_MP4_BOX_BUFFER TIME_Buffer;
    bool reordered = false;
};

// What the moov is built for.
enum ML_MP4_MOOV_FORM : uint32_t {
    ML_MP4_FOR_WRITER = 0,    // the engine's own recordings
    ML_MP4_FOR_REPAIR = 1,    // a repaired recording
    ML_MP4_FOR_RECORDER = 2,  // the recorder's recordings
};

struct ML_MP4_VIDEO_DESC {
    uint32_t codec = 0;  // QM_CODEC_H264 ("avc1") or QM_CODEC_MPEG4 ("mp4v")
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<std::vector<uint8_t>> config;  // H.264: SPS then PPS; MPEG-4: the VOL header
    uint8_t level = 1;  // avcC level when the SPS is too short to give one
    uint32_t timescale = 1000;
};

struct ML_MP4_AUDIO_DESC {
    uint16_t channels = 1;
    uint16_t bitsPerSample = 16;
    uint32_t sampleRate = 8000;
    uint32_t timescale = 1000;
    std::vector<std::vector<uint8_t>> config;  // the records `qvso` carries
};

// Both tracks of one file with their time base.
struct ML_MP4_MOOV {
    ML_MP4_MOOV_FORM form = ML_MP4_FOR_WRITER;
    ML_MP4_TRAK video;
    ML_MP4_TRAK audio;
    ML_MP4_VIDEO_DESC videoDesc;
    ML_MP4_AUDIO_DESC audioDesc;
    uint64_t timeBase = 0;  // stream time of the file's first sample
};

// ---- the file's start ----

// The maker box in `free`.
enum ML_MP4_MAKER_BOX : uint32_t {
    ML_MP4_QVRC = 0,  // qvvi, qvso and the qvme table
    ML_MP4_QVRH = 1,  // qvvi, qvso; a recovery header before each sample
};

struct ML_MP4_HEADER_FIELDS {
    ML_MP4_MAKER_BOX maker = ML_MP4_QVRH;
    std::string name;            // behind the maker in cprt
    uint64_t startTime = 0;      // sttm, ms
    uint32_t metaTableSize = 0;  // qvme: bytes of the table (qvrc only)
};

struct ML_MP4_HEADER {
    std::vector<uint8_t> bytes;  // ftyp up to and including the mdat header (a qvme table zero-filled)
    uint32_t metaTableOffset = 0;  // of the first MetaEntry (qvrc only)
    uint32_t mdatOffset = 0;       // of the mdat header, whose size stays 0 until the file is finished
};

// ftyp, free {cprt, sttm, qvrc or qvrh} and the mdat header, for the video
// description of moov and its audio description when it has an audio track.
ML_MP4_HEADER BuildMp4Header(const ML_MP4_MOOV* moov, const ML_MP4_HEADER_FIELDS& fields);

// ---- the samples ----

// A MetaEntry of qvme and a recovery header are 16 bytes alike: stream type
// (1 video, 2 audio), key flag, time from the time base, size, then the
// sample's file offset (MetaEntry) or the bytes between header and sample
// (recovery header, 0 when written).
constexpr uint32_t ML_MP4_SAMPLE_ENTRY_SIZE = 16;
struct ML_MP4_SAMPLE_ENTRY {
    uint16_t type = 0;
    uint16_t key = 0;
    uint32_t time = 0;
    uint32_t size = 0;
    uint32_t last = 0;  // MetaEntry: sample offset; recovery header: padding
};
void SetSampleEntry(uint8_t* out, const ML_MP4_SAMPLE_ENTRY& entry);
ML_MP4_SAMPLE_ENTRY GetSampleEntry(const uint8_t* bytes);

// An H.264 sample as MP4 stores it: every NAL unit behind a 4-byte length.
// The units come behind start codes (nalLengthSize 0; a first unit may do
// without one) or behind big-endian lengths of 1, 2 or 4 bytes. A sample
// already in the stored form is given back as it is; any other is written
// into scratch: empty units are left out, and a unit that runs past the
// sample ends it.
struct ML_MP4_STORED {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
};
ML_MP4_STORED ML_MP4_StoredSample(const uint8_t* bytes, uint32_t size, uint8_t nalLengthSize,
                                  std::vector<uint8_t>* scratch);

// ---- the sample tables and moov ----

// Makes the track's tables for seconds x samplesPerSecond samples (with a
// sync table when asked); 0, or 5 with nothing left allocated.
uint32_t CreateFixedSizeTrakMemory(ML_MP4_TRAK* track, uint32_t seconds, uint32_t samplesPerSecond, bool syncTable);
// Empties the track's tables for the next file; their memory stays.
void ResetFixedSizeTrakMemory(ML_MP4_TRAK* track);
bool TrakHasTable(const ML_MP4_TRAK* track);

// Adds one sample of stream type 1 (video) or 2 (audio): 0; 2 for another
// type; 3 when that track has no table; 5 when a table cannot grow.
uint32_t PushMoovData(ML_MP4_MOOV* moov, uint16_t streamType, uint32_t offset, uint32_t size, uint64_t time,
                      bool keyFrame);

// Builds the whole moov box into out (replacing its content); creationTime
// is in seconds since 1970. 0; 4 when neither track has a table, or when an
// H.264 track lacks its two parameter sets.
uint32_t WriteMoovBox(const ML_MP4_MOOV* moov, uint64_t creationTime, std::vector<uint8_t>* out);

// Frees both tracks' tables.
void DeleteMoovTables(ML_MP4_MOOV* moov);

// ---- AAC ----

// ISO/IEC 14496-3 sampling-frequency index of an AAC rate; 15 for any other
// rate. The MP4 esds and the AVI audio format both carry it.
uint8_t ML_AacFrequencyIndex(uint32_t rate);
// The rate of an index of that table; 0 for an index past it.
uint32_t ML_AacSamplingRate(uint32_t index);
// Whole ms one AAC frame of 1024 samples lasts at a rate (0 for rate 0).
uint32_t ML_AacFrameDuration(uint32_t rate);
