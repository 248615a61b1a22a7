#pragma once

// The play of a file, learnt at its open: a pass over the samples in the
// order a source delivers them (no decoding) maps each sample's own time
// through a timeline exactly as the play does. It notes, at every key
// frame, the play time, where the source stands (the format's cursor) and
// the timeline's state just before the key frame, and it measures the
// play's span. A seek to a play time then starts at the key frame at or
// before it with the timeline the play had there, so that every time after
// it is the one the play from the start gives, whatever the file's own
// times do (steps back or ahead, wraps, jumps: own times may even repeat).

#include <algorithm>
#include <cstdint>
#include <vector>

#include "UT_TIMELINE.h"

// The span of the play: per stream its earliest and latest play time and
// mean step.
class SL_PLAY_SPAN {
public:
    void Add(int stream, uint64_t play)
    {
        Stream& s = stream_[stream == UT_TIMELINE_AUDIO ? 1 : 0];
        s.first = s.count == 0 ? play : std::min(s.first, play);
        s.last = std::max(s.last, play);
        ++s.count;
    }
    bool Empty() const { return stream_[0].count == 0 && stream_[1].count == 0; }
    // The earliest play time over both streams.
    uint64_t First() const
    {
        uint64_t first = UINT64_MAX;
        for (const Stream& s : stream_)
            if (s.count) first = std::min(first, s.first);
        return first;
    }
    // One mean step past the latest play time, over both streams.
    uint64_t End() const
    {
        uint64_t end = 0;
        for (const Stream& s : stream_)
            if (s.count) end = std::max(end, s.last + (s.count > 1 ? (s.last - s.first) / (s.count - 1) : 0));
        return end;
    }
    // Where positions in the play count from: the file's start time, or
    // the play's earliest time when the play begins before it.
    uint64_t Origin(uint64_t startTime) const { return Empty() ? startTime : std::min(startTime, First()); }
    // The play's length from the origin. The container's own duration
    // stands while it agrees with it within a second (it also counts the
    // last sample's length, which no time tells); one that does not (times
    // that jump, or a duration taken from times that wrap or step) is not
    // the play's.
    uint64_t Duration(uint64_t startTime, uint64_t containerMs) const
    {
        if (Empty()) return containerMs;
        const uint64_t origin = Origin(startTime);
        const uint64_t play = End() > origin ? End() - origin : 0;
        const uint64_t apart = play > containerMs ? play - containerMs : containerMs - play;
        return apart <= kAgreeMs ? containerMs : play;
    }

private:
    static constexpr uint64_t kAgreeMs = 1000;
    struct Stream {
        uint64_t first = 0, last = 0, count = 0;
    };
    Stream stream_[2];
};

// Key frames of the play in delivery order, each with the format's cursor
// (where the source reads it) and the timeline before it was mapped.
template <class Cursor>
class SL_PLAY_INDEX {
public:
    struct Entry {
        uint64_t playTime;
        Cursor cursor;
        UT_TIMELINE timeline;
    };

    void Clear() { entries_.clear(); }
    void Note(uint64_t playTime, const Cursor& cursor, const UT_TIMELINE& before)
    {
        entries_.push_back(Entry{playTime, cursor, before});
    }
    // The last key frame whose play time is at or before target (the
    // first when all lie after it); null without key frames.
    const Entry* Find(uint64_t target) const
    {
        if (entries_.empty()) return nullptr;
        const Entry* found = &entries_.front();
        for (const Entry& e : entries_)
            if (e.playTime <= target) found = &e;
        return found;
    }

private:
    std::vector<Entry> entries_;
};
