#pragma once

// MP4 sample walk and seek: one cursor per playable sample description of
// a complete track (a track state), advanced sample by sample through the
// stts, stsc, stco and stsz tables, whose entries are read from the file
// on demand (bounded by each table's entry count and box), with the
// track's empty edits applied to the times. A seek positions the tracks
// from the sync-sample table; what a walk learns on the way (the cursor at
// each sync sample, and every 64th sample) is kept, so that later seeks do
// not walk from the start again.

#include <cstdint>
#include <memory>
#include <vector>

#include "MP4_Parser.h"

// One sample: its 1-based number, time (ms from the track's first sample,
// edits applied), file offset and size.
struct MP4_SAMPLE {
    uint32_t number = 0;
    uint64_t time = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
};

struct MP4_TRACK_STATE;

struct MP4_WALK {
    QVR_INPUT* input = nullptr;
    uint32_t movieTimescale = 0;
    std::vector<std::unique_ptr<MP4_TRACK_STATE>> states;  // at most 16
    MP4_WALK();
    ~MP4_WALK();
};

struct MP4_SEEK_REQUEST {
    uint64_t target = 0;   // ms from the first sample
    uint64_t reached = 0;  // out: time of the video sync sample reached
    uint32_t mode = 0;     // 0: the sync sample before the first at or after the target; 1: that first one
};

// One state per known sample entry of each complete track; 0, 5, or 7 when
// more than 16 would be needed.
uint32_t MP4P_AddAllTrakState(const MP4_PARSE_RESULT* result, QVR_INPUT* input, MP4_WALK* walk);
uint32_t MP4P_FreeAllTrakState(MP4_WALK* walk);
MP4_TRACK_STATE* MP4P_FindTrackState(MP4_WALK* walk, uint32_t trackId);

uint32_t MP4P_GetTotalSampleCount(MP4_WALK* walk, uint32_t trackId, uint32_t* count);
// The next sample of the track (after a seek or a rewind: the sample it
// positioned). 0; 2 for an unknown track or past the last sample; 4 when a
// table entry cannot be read.
uint32_t MP4P_GetNextSample(MP4_WALK* walk, MP4_SAMPLE* sample, uint32_t trackId);
// Every track back before its first sample.
void MP4P_Rewind(MP4_WALK* walk);
// 0, or 2 without a video track with sync samples (or with a sync-sample
// table that cannot be read); the tracks are unchanged then.
uint32_t MP4P_Seek(MP4_WALK* walk, MP4_SEEK_REQUEST* request);
