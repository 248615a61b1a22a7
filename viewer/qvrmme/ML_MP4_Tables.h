#pragma once

// Sample tables of an MP4 file and the `moov` box built from them. The
// engine's MP4 writer and the repair of an unfinished MP4 recording keep one
// `ML_MP4_TRAK` per track, add one entry per sample with PushMoovData and
// finally build the same box tree; the few values in which the two differ
// follow the form the moov is built for.
//
// Every sample lasts until the next sample of its track; the last sample
// lasts as long as the one before it (a lone sample gets the track's nominal
// duration). A track whose first sample lies after the time base gets an
// empty edit of that length, so that players keep it in step.

#include <cstdint>
#include <vector>

// One node holding a table's entries, already big-endian.
struct ML_MP4_BOX_NODE {
    uint8_t* pData = nullptr;
    uint32_t unOffset = 0;  // bytes used
};

struct ML_MP4_BOX_BUFFER {
    ML_MP4_BOX_NODE* pHead = nullptr;
    ML_MP4_BOX_NODE* pTail = nullptr;
    uint32_t unBufferSize = 0;  // capacity in bytes
};

struct ML_MP4_TRAK {
    uint32_t unPrevTimestamp = 0;       // ms from the time base
    uint32_t unExpectedNextOffset = 0;  // behind the previous sample; 0 before the first
    uint32_t unSampleNumber = 0;
    uint32_t unSTTS_EntryCount = 0;  // flushed runs
    uint32_t unSTTS_SampleCount = 0;  // samples whose duration is in the open run
    uint32_t unSTTS_SampleDelta = 0;
    ML_MP4_BOX_BUFFER STTS_Buffer;
    uint32_t unSTSZ_SampleSize = 0;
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
    uint32_t unDuration = 0;        // time of the last sample, ms from the time base
    uint32_t unFirstTimestamp = 0;  // time of the first sample, ms from the time base
    uint32_t unNominalDelta = 0;    // duration of a lone sample, ms
};

// What the moov is built for.
enum ML_MP4_MOOV_FORM : uint32_t {
    ML_MP4_FOR_WRITER = 0,  // the engine's own recordings
    ML_MP4_FOR_REPAIR = 1,  // a repaired recording
};

struct ML_MP4_VIDEO_DESC {
    uint32_t codec = 0;  // engine codec id: 3 H.264 ("avc1"), 1 MPEG-4 Part 2 ("mp4v")
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<std::vector<uint8_t>> config;  // H.264: SPS then PPS; MPEG-4: the VOL header
    uint8_t level = 1;          // avcC level when the SPS is too short to give one
    uint8_t nalLengthSize = 4;  // 0 counts as 4
    uint32_t timescale = 1000;
};

struct ML_MP4_AUDIO_DESC {
    uint16_t channels = 1;
    uint32_t sampleRate = 8000;
    uint32_t timescale = 1000;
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

// Allocates the track's tables for seconds x samplesPerSecond samples (with
// a sync table when asked); 0, or 5 with nothing left allocated. Tables
// that fill up grow, so a push never writes past them.
uint32_t CreateFixedSizeTrakMemory(ML_MP4_TRAK* track, uint32_t seconds, uint32_t samplesPerSecond, bool syncTable);
void DeleteBufferMemory(ML_MP4_BOX_BUFFER* buffer);
// Frees every table of the track and clears it.
void DeleteTrakMemory(ML_MP4_TRAK* track);
bool TrakHasTable(const ML_MP4_TRAK* track);

// Time-to-sample rule for a sample at rel ms from the time base.
uint32_t PushSTTSData(ML_MP4_TRAK* track, uint32_t rel);
// Chunk rule: a sample continues the open chunk when it starts exactly
// behind the previous sample of its track.
uint32_t PushSTCOData(ML_MP4_TRAK* track, uint32_t offset, uint32_t size, bool* newChunk);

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

// ISO/IEC 14496-3 sampling-frequency index of an AAC rate; 15 for any other
// rate. The MP4 esds and the AVI audio format both carry it.
uint8_t ML_AacFrequencyIndex(uint32_t rate);
