#pragma once

#include <cstdint>

// Presentation timeline of the samples one source feeds.
//
// The times a file or a stream carries cannot be trusted as they stand: a
// recorder whose clock was set back or ahead while it recorded, a damaged
// record header, one sample that lasts an hour, times that wrap, a camera
// clock that steps (NTP) or runs slow or fast. Every source hands each
// sample's own time (already a presentation time: composition times,
// unwrapped counters) to its timeline and queues the time it gives back.
// Those times go on at the stream's own pace through every break, so the
// play clock, the decoders' sound-to-picture order, the positions shown to
// the client and a recording made while playing all see one continuous
// timeline, and every play reaches its end at the pace of its pictures.
//
// The rule, per stream (video and audio):
// - A time continues the stream when it lies no further back than a
//   reordering allows (B-frames come in decode order: up to 1 s, or 8
//   samples of the stream's pace when that is longer) and no further ahead
//   than a gap allows (5 s or 8 samples; for a live stream also the time
//   that really passed since its previous sample).
// - A time further ahead is a hole in the stream, kept as it stands, when
//   the other stream's times (under the same shift) already went on to it:
//   the other stream confirms the jump (silence, or the last picture held,
//   over the hole). For a reordering's length after it, a time that goes on
//   from before the hole (a B-frame shown before it) is kept too.
// - Otherwise, or when it lies further than a reordering allows from where
//   the stream's next sample is expected (one pace after the latest time
//   given), the times broke. Of the other stream's shift (both streams broke
//   at the same moment: sound and pictures stay together) and the stream's
//   own shift from before the last break (a single damaged time), the one
//   that continues the stream nearest where it is expected is taken; when
//   none does, a new shift puts the sample one pace (live: at least the time
//   that really passed) after the latest time the stream gave.
// - A stream's first time takes the other stream's shift, unless that puts
//   it further than a gap from the other stream's latest time (a stream
//   whose times begin far from the other's): it then starts there.
// - The pace is the stream's mean step since the last reset, from the times
//   given, leaving out gaps of more than 1 s (and so breaks); 40 ms before
//   two samples were seen.
// - A live stream follows the clock of its sender: the least delay between
//   a sample's arrival and its time in each 2 s of arrivals (the delay that
//   network jitter does not add to) is compared with that of the first 2 s;
//   the difference, followed along the line through the last two such
//   least delays, is how far the sender's clock ran slow or fast meanwhile,
//   and is added to the stream's times, at most 2 ms or an eighth of the
//   pace per sample (whichever is more), so that
//   the stream neither falls behind the play clock nor runs ahead of it.
//
// Own times are taken within UT_TIMELINE_OWN_LIMIT of 0 (2^53 ms, some
// 285,000 years), so that no time from a file or a peer makes a sum
// overflow.
//
// A timeline belongs to the one thread that feeds its source's queues.

enum : int { UT_TIMELINE_VIDEO = 0, UT_TIMELINE_AUDIO = 1 };

constexpr int64_t UT_TIMELINE_OWN_LIMIT = int64_t(1) << 53;

struct UT_TIMELINE_STREAM {
    bool have = false;
    int64_t shift = 0;          // added to the own times
    int64_t formerShift = 0;    // the shift before the last break
    bool haveFormer = false;
    int64_t paced = 0;          // advances of the latest time, gaps left out
    int64_t latest = 0;         // latest time given
    uint64_t count = 0;
    // The latest time before the last hole, and the count of the sample
    // that went on after it (samples still due before the hole may follow).
    bool haveHole = false;
    int64_t holeFrom = 0;
    uint64_t holeAt = 0;
    // Live streams: arrival of the previous sample and the sender's drift.
    uint64_t lastArrival = 0;
    uint64_t windowStart = 0;    // arrival that began the running window
    int64_t windowDelay = 0;     // least arrival delay of the running window
    uint64_t windowDelayAt = 0;  // and when it arrived
    bool haveReference = false;
    int64_t referenceDelay = 0;  // least arrival delay of the first window
    int64_t edgeDelay = 0;       // least delay of the last whole window
    uint64_t edgeAt = 0;
    double edgeSlope = 0;        // of the delays' lower edge, ms per ms
    int64_t drift = 0;           // added to the times
};

struct UT_TIMELINE {
    UT_TIMELINE_STREAM stream[2];
};

// Forgets every stream: the next sample of each is taken as it stands
// (after a seek, a rewind, or the start of a live session).
void UT_TIMELINE_Reset(UT_TIMELINE* timeline);
// The time at which a file's sample is played, from its own time.
uint64_t UT_TIMELINE_Map(UT_TIMELINE* timeline, int stream, int64_t own);
// The same for a live stream's sample that arrived at `arrival`
// (PL_GetClock milliseconds).
uint64_t UT_TIMELINE_MapLive(UT_TIMELINE* timeline, int stream, int64_t own, uint64_t arrival);
// The latest time given for the stream (its end marker's time), or
// `fallback` when it gave none since the reset.
uint64_t UT_TIMELINE_Latest(const UT_TIMELINE* timeline, int stream, uint64_t fallback);
