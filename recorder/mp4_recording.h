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

#include "ML_MP4_Tables.h"

struct RKFileFormat;

enum StreamID : uint16_t { VIDEO_STREAM = 0, AUDIO_STREAM = 1 };

// Layout sizes.
constexpr uint32_t MP4_META_BLOCK = 10240;
constexpr uint32_t MP4_MAX_RECORD_SECONDS = 610;

// The qvme table of the open file mapped into memory, shared with the file:
// an entry stored there is in the file's page cache at once, as a write
// would have put it, without a system call per sample. Locked in memory,
// so no store ever waits for the card to read a page back.
struct Mp4Unmap {
    size_t length = 0;
    void operator()(uint8_t* pages) const;
};

class Mp4MetaTableMap {
public:
    // Maps the bytes [offset, offset + size) of fd; false when the system
    // refuses (the entries are then written one by one).
    bool Map(int fd, uint32_t offset, uint32_t size);
    void Unmap();
    bool Mapped() const { return pages_ != nullptr; }
    // Where the byte at this file offset of the table lies in memory.
    uint8_t* At(uint32_t offset) const { return pages_.get() + (offset - first_); }

private:
    std::unique_ptr<uint8_t, Mp4Unmap> pages_;
    uint32_t first_ = 0;  // file offset of the first mapped byte (page aligned)
};

// MP4 part of the writer state. The boxes, the sample tables and the moov
// are the shared MP4 writer's, in the recorder's form.
struct Mp4WriterState {
    uint32_t unOffset = 0;           // file offset of the next sample
    uint32_t unMDATStartOffset = 0;  // file offset of the mdat box
    bool bFirstIFrame = false;       // the file's first IDR sample (and the header) was written
    uint16_t uwVideoStreamID = VIDEO_STREAM;
    uint16_t uwAudioStreamID = AUDIO_STREAM;
    uint8_t uiNalLengthSize = 0;  // of the pictures handed in; 0: behind start codes
    ML_MP4_MOOV moov;             // both tracks' tables and descriptions; its time base is the file's first sample
    uint32_t unMaxRecordTime = MP4_MAX_RECORD_SECONDS;
    uint32_t unMETADataSize = 0;
    uint32_t unMETAStartOffset = 0;
    uint32_t unMETACurOffset = 0;
    Mp4MetaTableMap metaTable;
    std::vector<uint8_t> sample;  // a picture rewritten behind 4-byte lengths
};

// The writer's MP4 set-up at its start: both tracks from the encoder.
void ML_MP4_Setup(RKFileFormat* ff);
// A new file is opened: nothing is written until its first IDR sample.
void ML_MP4_ResetFile(RKFileFormat* ff);
// Writes one sample (an access unit without its first start code, or a
// raw AAC frame); 0, or -1 after the failure was logged and classified.
int mp4_push_sample(RKFileFormat* ff, uint16_t stream_id, const uint8_t* data, uint32_t size, uint64_t time);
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
// The whole moov box for the tables gathered so far (empty when it cannot
// be built); creation_time in seconds since 1970.
std::vector<uint8_t> build_moov(const RKFileFormat* ff, uint64_t creation_time);
