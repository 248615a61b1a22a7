#pragma once

// The play of a QVR recording: the own time of each record and the pass
// that learns the play's key frames and span at the open (SL_PlayIndex.h).
// The QVR file source and the AVI export share it, so that both see the
// times the play gives.

#include <cstdint>

#include "QVR_Reader.h"
#include "SL_PlayIndex.h"

// Own times of the records, per stream (UT_TIMELINE_VIDEO, _AUDIO). Record
// times are 32-bit milliseconds from the start time; a stream's record goes
// on from the stream's previous record by their difference taken as a
// signed 32-bit value, so that a wrap of the counter is no step and a
// recorder clock set back mid-file is a step back (which the timeline
// takes out, as it does a damaged time).
struct QVR_OWN_CLOCK {
    bool stamped[2] = {false, false};
    int64_t lastOwn[2] = {0, 0};
    uint32_t lastStamp[2] = {0, 0};

    int64_t Own(int kind, uint32_t stamp, uint64_t startTime) const;
    // The record was delivered at that own time.
    void Delivered(int kind, int64_t own, uint32_t stamp);
};

// Where the play of a key frame starts: its record and the own times before it.
struct QVR_PLAY_CURSOR {
    uint64_t offset = 0;
    QVR_OWN_CLOCK clock;
};
using QVR_PLAY_INDEX = SL_PLAY_INDEX<QVR_PLAY_CURSOR>;

// The records a play delivers: those of the stream ids fed (video, audio;
// 0 for none) with a payload of 1 to largest[kind] bytes.
struct QVR_PLAYED {
    uint16_t streamOf[2] = {0, 0};
    uint32_t largest[2] = {0, 0};

    int KindOf(uint16_t streamId) const;
    bool Delivers(int kind, uint32_t payload) const { return kind >= 0 && payload > 0 && payload <= largest[kind]; }
};

// The end of the DATA records: the INDX chunk's header, else DATA's end.
uint64_t QVR_DataLimit(const QVR_PARSE_RESULT& parse);

// Runs the records of DATA, in file order, through a timeline as the play
// does and notes every key frame the index lists. Stops where a record
// gives no way forward, as the play does.
void QVR_LearnPlay(QVR_INPUT* input, const QVR_PARSE_RESULT& parse, const QVR_PLAYED& played, QVR_PLAY_INDEX* index,
                   SL_PLAY_SPAN* span);
