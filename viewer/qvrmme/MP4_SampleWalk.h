#pragma once

// MP4 sample walk and seek: one cursor per playable sample description of
// a complete track (a track state), advanced sample by sample, in decode
// order, through the stts, ctts, stsc, stco and stsz tables, whose entries
// are read from the file on demand (bounded by each table's entry count
// and box), with the track's edit list applied to the times. A seek
// positions the tracks from the sync-sample table; what a walk learns on
// the way (the cursor at each sync sample, and every 64th sample) is kept,
// so that later seeks do not walk from the start again.

#include <cstdint>
#include <memory>
#include <vector>

#include "MP4_Parser.h"

// One sample: its 1-based number, presentation time, file offset and size.
// The time is in ms from the start of the presentation, never below 0: the
// decode time plus the composition offset, less the first media edit's
// start (both in the track's time scale), plus the empty edits before that
// edit (in the movie's), cut to whole ms. A sample whose composition time
// lies before the edit's start is left out by the edit but still needed to
// decode those after it: it is decodeOnly and its time is the edit's start.
// Without an edit a composition time before 0 (signed offsets) counts as 0.
// A media edit that starts at or past the end of its track's media would
// leave out every sample: it is passed over (MP4_WALK::ignoredEdits).
struct MP4_SAMPLE {
    uint32_t number = 0;
    uint64_t time = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
    bool decodeOnly = false;  // decoded for the samples after it, never shown
    bool sync = false;        // listed in the sync-sample table
    int32_t compositionOffset = 0;  // ms from its decode time to its composition time
};

struct MP4_TRACK_STATE;

// A media edit passed over: it started at or past its track's last sample.
struct MP4_IGNORED_EDIT {
    uint32_t trackId = 0;
    int64_t mediaTime = 0;  // track time scale
};

struct MP4_WALK {
    QVR_INPUT* input = nullptr;
    uint32_t movieTimescale = 0;
    std::vector<std::unique_ptr<MP4_TRACK_STATE>> states;  // at most 16
    std::vector<MP4_IGNORED_EDIT> ignoredEdits;
    MP4_WALK();
    ~MP4_WALK();
};

struct MP4_SEEK_REQUEST {
    uint64_t target = 0;   // presentation time (ms)
    uint64_t reached = 0;  // out: presentation time of the video sync sample reached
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
// Positions the track so that its next sample is the one numbered `next`
// (1-based; past the last: the track has none left). 0; 2 for an unknown
// track or a number 0; 4 when a table entry cannot be read.
uint32_t MP4P_PositionTrack(MP4_WALK* walk, uint32_t trackId, uint32_t next);
// 0, or 2 without a video track with sync samples (or with a sync-sample
// table that cannot be read); the tracks are unchanged then.
uint32_t MP4P_Seek(MP4_WALK* walk, MP4_SEEK_REQUEST* request);
