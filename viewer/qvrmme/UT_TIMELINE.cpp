#include "UT_TIMELINE.h"

#include <algorithm>

namespace {

constexpr int64_t kDefaultPaceMs = 40;
constexpr int64_t kLongestPaceMs = 1000;
constexpr int64_t kReorderMs = 1000;
constexpr int64_t kGapMs = 5000;
constexpr int64_t kPaceSamples = 8;
constexpr uint64_t kDriftWindowMs = 2000;
constexpr int64_t kDriftStepMs = 2;
constexpr int64_t kDriftStepsPerPace = 8;

using Stream = UT_TIMELINE_STREAM;

int64_t Pace(const Stream& s)
{
    if (s.count < 2) return kDefaultPaceMs;
    return std::clamp<int64_t>(s.paced / int64_t(s.count - 1), 1, kLongestPaceMs);
}

int64_t ReorderAllowance(const Stream& s)
{
    return std::max(kReorderMs, kPaceSamples * Pace(s));
}

// Whether `time` goes on from what the stream gave so far; `passed` is the
// real time since its previous sample for a live stream, else 0.
bool Continues(const Stream& s, int64_t time, int64_t passed)
{
    const int64_t ahead = std::max({kGapMs, kPaceSamples * Pace(s), passed + kReorderMs});
    return time >= s.latest - ReorderAllowance(s) && time <= s.latest + ahead;
}

// How far `time` lies from where the stream's next sample is expected: one
// pace (live: at least the time that passed) after the latest.
int64_t Deviation(const Stream& s, int64_t time, int64_t passed)
{
    const int64_t expected = s.latest + std::max(Pace(s), passed);
    return time > expected ? time - expected : expected - time;
}

// Whether the other stream's times confirm a jump ahead to `time`: with the
// same shift they went on to it (or beyond), so the stream itself has a
// hole there.
bool Confirmed(const Stream& s, const Stream& other, int64_t time)
{
    return other.have && other.shift == s.shift && time > s.latest && time <= other.latest + ReorderAllowance(other);
}

// Whether `time` goes on from before the stream's last hole, within a
// reordering's length of samples after it.
bool BeforeHole(const Stream& s, int64_t time)
{
    return s.haveHole && s.count - s.holeAt < uint64_t(kPaceSamples) && time >= s.holeFrom - ReorderAllowance(s) &&
           time <= s.holeFrom + ReorderAllowance(s);
}

// The shift for the stream's next sample (see the header). The current
// shift stands while it continues the stream near where it is expected,
// goes on from before a hole just passed, or jumps ahead to where the other
// stream's times went on (a hole); otherwise the other stream's shift and
// the shift from before the last break are tried, the one nearest the
// expected time winning, and when none continues the stream a new shift
// puts the sample where it is expected.
void ChooseShift(Stream& s, const Stream& other, int64_t own, int64_t passed)
{
    const int64_t current = own + s.shift + s.drift;
    const bool continues = Continues(s, current, passed);
    if (continues && Deviation(s, current, passed) <= ReorderAllowance(s)) return;
    if (BeforeHole(s, current)) return;
    if (!continues && Confirmed(s, other, current)) {
        s.haveHole = true;
        s.holeFrom = s.latest;
        s.holeAt = s.count;
        return;
    }
    bool found = continues;
    int64_t best = s.shift;
    auto consider = [&](int64_t shift) {
        const int64_t time = own + shift + s.drift;
        if (!Continues(s, time, passed)) return;
        if (found && Deviation(s, time, passed) >= Deviation(s, own + best + s.drift, passed)) return;
        best = shift;
        found = true;
    };
    if (other.have) consider(other.shift);
    if (s.haveFormer) consider(s.formerShift);
    if (!found) best = s.latest + std::max(Pace(s), passed) - own - s.drift;
    if (best == s.shift) return;
    s.formerShift = s.shift;
    s.haveFormer = true;
    s.shift = best;
}

// Moves the correction for the sender's drift (see the header). The least
// delay of each window lies on the delays' lower edge, which jitter does not
// reach; the line through the last two such points says where that edge is
// now, so that a steady drift is followed without lagging a window behind.
void FollowSender(Stream& s, int64_t own, uint64_t arrival)
{
    const int64_t delay = int64_t(arrival) - (own + s.shift);
    if (s.windowStart == 0 || delay < s.windowDelay) {
        s.windowDelay = delay;
        s.windowDelayAt = arrival;
    }
    if (s.windowStart == 0) s.windowStart = std::max<uint64_t>(arrival, 1);
    if (arrival - s.windowStart >= kDriftWindowMs) {
        if (!s.haveReference) {
            s.referenceDelay = s.windowDelay;
        } else if (s.windowDelayAt > s.edgeAt) {
            s.edgeSlope = double(s.windowDelay - s.edgeDelay) / double(s.windowDelayAt - s.edgeAt);
        }
        s.haveReference = true;
        s.edgeDelay = s.windowDelay;
        s.edgeAt = s.windowDelayAt;
        s.windowStart = 0;
    }
    if (!s.haveReference) return;
    const double edge = double(s.edgeDelay) + s.edgeSlope * double(int64_t(arrival - s.edgeAt));
    const int64_t target = int64_t(edge) - s.referenceDelay;
    const int64_t step = std::max(kDriftStepMs, Pace(s) / kDriftStepsPerPace);
    s.drift += std::clamp(target - s.drift, -step, step);
}

// The shift of a stream's first sample: the other stream's, unless that
// puts it further from the other stream's latest time than a gap allows (a
// stream whose times begin far from the other's); it then starts there.
int64_t FirstShift(const Stream& other, int64_t own)
{
    if (!other.have) return 0;
    const int64_t time = own + other.shift;
    const int64_t far = std::max(kGapMs, kPaceSamples * Pace(other));
    if (time >= other.latest - far && time <= other.latest + far) return other.shift;
    return other.latest - own;
}

uint64_t Give(Stream& s, const Stream& other, int64_t own, bool live, uint64_t arrival)
{
    own = std::clamp(own, -UT_TIMELINE_OWN_LIMIT, UT_TIMELINE_OWN_LIMIT);
    const int64_t passed = live && s.have ? int64_t(arrival - std::min(arrival, s.lastArrival)) : 0;
    if (!s.have) s.shift = FirstShift(other, own);
    else ChooseShift(s, other, own, passed);
    if (live) FollowSender(s, own, arrival);
    const int64_t time = std::max<int64_t>(own + s.shift + s.drift, 0);
    if (!s.have) s.latest = time;
    // A gap does not count towards the pace.
    if (time > s.latest && time - s.latest <= kReorderMs) s.paced += time - s.latest;
    s.latest = std::max(s.latest, time);
    s.have = true;
    s.lastArrival = arrival;
    ++s.count;
    return uint64_t(time);
}

bool Valid(const UT_TIMELINE* timeline, int stream)
{
    return timeline && (stream == UT_TIMELINE_VIDEO || stream == UT_TIMELINE_AUDIO);
}

}  // namespace

void UT_TIMELINE_Reset(UT_TIMELINE* timeline)
{
    if (timeline) *timeline = UT_TIMELINE{};
}

uint64_t UT_TIMELINE_Map(UT_TIMELINE* timeline, int stream, int64_t own)
{
    if (!Valid(timeline, stream)) return uint64_t(std::max<int64_t>(own, 0));
    return Give(timeline->stream[stream], timeline->stream[1 - stream], own, false, 0);
}

uint64_t UT_TIMELINE_MapLive(UT_TIMELINE* timeline, int stream, int64_t own, uint64_t arrival)
{
    if (!Valid(timeline, stream)) return uint64_t(std::max<int64_t>(own, 0));
    return Give(timeline->stream[stream], timeline->stream[1 - stream], own, true, arrival);
}

uint64_t UT_TIMELINE_Latest(const UT_TIMELINE* timeline, int stream, uint64_t fallback)
{
    if (!Valid(timeline, stream) || !timeline->stream[stream].have) return fallback;
    return uint64_t(timeline->stream[stream].latest);
}
