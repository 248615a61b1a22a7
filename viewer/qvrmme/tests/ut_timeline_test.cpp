#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "UT_TIMELINE.h"

namespace {

constexpr int64_t kHour = 3600000;
constexpr int V = UT_TIMELINE_VIDEO, A = UT_TIMELINE_AUDIO;

std::vector<uint64_t> MapAll(UT_TIMELINE* t, int stream, const std::vector<int64_t>& own)
{
    std::vector<uint64_t> out;
    for (int64_t time : own) out.push_back(UT_TIMELINE_Map(t, stream, time));
    return out;
}

// 40 pictures 40 ms apart whose own times break after the 20th.
std::vector<int64_t> Broken(int64_t start, int64_t jump)
{
    std::vector<int64_t> own;
    for (int i = 0; i < 40; ++i) own.push_back(start + i * 40 + (i >= 20 ? jump : 0));
    return own;
}

struct BreakCase {
    const char* name;
    int64_t start;
    int64_t jump;
};

// Steps of a recorder's clock and a huge sample duration: the pictures go
// on at their pace, 40 ms apart.
TEST(UtTimeline, AStepOfTheOwnTimesGoesOnAtTheStreamsPace)
{
    const BreakCase cases[] = {
        {"back one hour", 10 * kHour, -kHour},
        {"ahead one hour", 0, kHour},
        {"ahead six seconds", 0, 6000},
        {"back below the start", 1000, -5000},
        {"ahead a day", 0, 24 * kHour},
    };
    for (const BreakCase& c : cases) {
        SCOPED_TRACE(c.name);
        UT_TIMELINE t;
        const std::vector<uint64_t> out = MapAll(&t, V, Broken(c.start, c.jump));
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], uint64_t(c.start + 40 * int64_t(i))) << i;
    }
}

TEST(UtTimeline, GapsAndReorderingWithinTheStreamsPaceAreKept)
{
    UT_TIMELINE t;
    // B-frames in decode order (presentation times 0, 160, 80, 40, 120, ...)
    // and a gap of 3 s: both are the stream's own.
    const std::vector<int64_t> own = {0, 160, 80, 40, 120, 320, 240, 200, 280, 3280, 3320};
    EXPECT_EQ(MapAll(&t, V, own), std::vector<uint64_t>(own.begin(), own.end()));
}

TEST(UtTimeline, OneDamagedTimeTakesThePaceAndTheStreamGoesOnWithItsOwnTimes)
{
    UT_TIMELINE t;
    std::vector<int64_t> own = Broken(0, 0);
    own[20] = 0x7FFFFFFF;
    const std::vector<uint64_t> out = MapAll(&t, V, own);
    EXPECT_EQ(out[20], 19 * 40u + 40);
    for (size_t i = 21; i < out.size(); ++i) EXPECT_EQ(out[i], 40 * i) << i;
}

// Sound and pictures that break at the same moment, met in file order with
// the sound a little ahead, stay together: the pictures lost 160 ms at the
// break (more than their pace), and the sound takes the same shift.
TEST(UtTimeline, BothStreamsTakeTheSameShiftAtABreak)
{
    UT_TIMELINE t;
    std::vector<uint64_t> video, audio;
    for (int i = 0; i < 100; ++i) {
        audio.push_back(UT_TIMELINE_Map(&t, A, 100 + i * 64 + (i >= 50 ? -kHour : 0)));
        video.push_back(UT_TIMELINE_Map(&t, V, i * 40 + (i >= 48 ? 160 - kHour : 0)));
    }
    EXPECT_EQ(video[48], 48 * 40u);  // one pace after the picture before it
    for (int i : {50, 60, 99}) EXPECT_EQ(int64_t(audio[i]) - int64_t(video[i]), 100 + i * 64 - (i * 40 + 160)) << i;
}

// Sound and pictures met in time order, one of them missing from 8 s for
// `hole` ms: the other stream's times confirm the jump, so both keep the
// file's times. The same jump in a stream with nothing beside it, or
// beyond where the other stream went, is a break.
TEST(UtTimeline, AHoleInOneStreamThatTheOtherGoesOnThroughIsKept)
{
    const struct {
        const char* name;
        int withHole;
        int64_t hole;
    } cases[] = {
        {"6 s without sound", A, 6000},
        {"60 s without sound", A, 60000},
        {"6 s without pictures", V, 6000},
        {"60 s without pictures", V, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UT_TIMELINE t;
        const int64_t end = 8000 + c.hole + 6000;
        int64_t video = 0, audio = 0;
        while (video < end || audio < end) {
            const bool videoNext = video <= audio;
            int64_t& own = videoNext ? video : audio;
            const int stream = videoNext ? V : A;
            const bool missing = stream == c.withHole && own >= 8000 && own < 8000 + c.hole;
            if (!missing) {
                ASSERT_EQ(UT_TIMELINE_Map(&t, stream, own), uint64_t(own)) << stream << " at " << own;
            }
            own += videoNext ? 40 : 64;
        }
        EXPECT_GE(UT_TIMELINE_Latest(&t, c.withHole, 0), uint64_t(end - 64));
    }
}

TEST(UtTimeline, AJumpAheadThatNothingConfirmsIsABreak)
{
    UT_TIMELINE t;
    for (int i = 0; i < 50; ++i) {
        UT_TIMELINE_Map(&t, V, i * 40);
        UT_TIMELINE_Map(&t, A, i * 40);
    }
    // The pictures jump an hour, the sound goes on: a break of the pictures.
    EXPECT_EQ(UT_TIMELINE_Map(&t, V, kHour + 2000), 2000u);
    // The sound jumps 6 s beyond where the pictures are: a break too.
    EXPECT_EQ(UT_TIMELINE_Map(&t, A, 2000 + 6000), 2000u);
}

// A stream whose first time lies far from where the other stream is (an
// hour ahead or behind) starts beside it, so that neither waits for the
// other nor comes too late.
TEST(UtTimeline, AStreamThatBeginsFarFromTheOtherStartsBesideIt)
{
    for (int64_t away : {kHour, -kHour / 2}) {
        SCOPED_TRACE(away);
        UT_TIMELINE t;
        for (int i = 0; i < 25; ++i) UT_TIMELINE_Map(&t, V, kHour + i * 40);
        EXPECT_EQ(UT_TIMELINE_Map(&t, A, kHour + away), uint64_t(kHour + 960));
        EXPECT_EQ(UT_TIMELINE_Map(&t, A, kHour + away + 64), uint64_t(kHour + 1024));
    }
    UT_TIMELINE t;
    UT_TIMELINE_Map(&t, V, 5000);
    EXPECT_EQ(UT_TIMELINE_Map(&t, A, 4000), 4000u);  // near: as it stands
}

// Times from a peer or a file anywhere in the 64-bit range: every mapping
// stays defined (no overflow) and the stream goes on at its pace.
TEST(UtTimeline, TimesAtTheEndsOfTheRangeAreTakenWithoutOverflow)
{
    for (int64_t extreme : {INT64_MAX, INT64_MAX - 40, INT64_MIN, int64_t(0x8000000000000000ull - 1)}) {
        SCOPED_TRACE(extreme);
        UT_TIMELINE t;
        uint64_t arrival = 1000;
        for (int i = 0; i < 10; ++i) UT_TIMELINE_MapLive(&t, V, 1000 + i * 40, arrival += 40);
        const uint64_t at = UT_TIMELINE_MapLive(&t, V, extreme, arrival += 40);
        EXPECT_EQ(at, 1400u);
        for (int i = 0; i < 5000; ++i) UT_TIMELINE_MapLive(&t, A, extreme > 0 ? extreme - i : extreme + i, arrival += 1);
        EXPECT_LE(UT_TIMELINE_Map(&t, A, extreme), uint64_t(1) << 60);
    }
}

TEST(UtTimeline, AResetTakesTheNextTimesAsTheyStand)
{
    UT_TIMELINE t;
    MapAll(&t, V, Broken(0, kHour));
    UT_TIMELINE_Reset(&t);
    EXPECT_EQ(UT_TIMELINE_Map(&t, V, kHour + 5000), uint64_t(kHour + 5000));
    EXPECT_EQ(UT_TIMELINE_Latest(&t, A, 77), 77u);
    EXPECT_EQ(UT_TIMELINE_Latest(&t, V, 77), uint64_t(kHour + 5000));
}

// A live stream whose sender's clock runs slow or fast by ppm, its samples
// arriving at real time with a jittered delay: the times given keep a
// steady distance to the arrivals (the play clock runs at real time), so
// none falls behind it or runs away from it.
TEST(UtTimeline, ALiveStreamFollowsItsSendersClock)
{
    for (int ppm : {-20000, -5000, 5000, 20000}) {
        SCOPED_TRACE(ppm);
        UT_TIMELINE t;
        int64_t least = INT64_MAX, most = INT64_MIN;
        for (int i = 0; i < 30 * 120; ++i) {  // 120 s at 30 pictures a second
            const int64_t real = i * 100 / 3;
            const int64_t own = 5000000 + real * (1000000 + ppm) / 1000000;
            const uint64_t arrival = uint64_t(1000 + real + 20 + (i * 7919) % 30);
            const int64_t delay = int64_t(arrival) - int64_t(UT_TIMELINE_MapLive(&t, V, own, arrival));
            if (i < 30 * 10) continue;  // settling
            least = std::min(least, delay);
            most = std::max(most, delay);
        }
        EXPECT_LT(most - least, 80);
    }
}

// A sender's clock 5 % slow or fast, 25 pictures a second: the correction
// keeps up with the drift, so the times stay as far from the arrivals as
// at the start, well within what the renderer drops as late (120 ms).
TEST(UtTimeline, ALiveStreamFivePercentSlowOrFastStaysBesideItsArrivals)
{
    for (int ppm : {-50000, 50000}) {
        SCOPED_TRACE(ppm);
        UT_TIMELINE t;
        int64_t start = INT64_MAX;
        for (int i = 0; i < 25 * 120; ++i) {
            const int64_t real = i * 40;
            const int64_t own = 5000000 + real * (1000000 + ppm) / 1000000;
            const uint64_t arrival = uint64_t(1000 + real + 20 + (i * 7919) % 30);
            const int64_t delay = int64_t(arrival) - int64_t(UT_TIMELINE_MapLive(&t, V, own, arrival));
            if (i < 25) start = std::min(start, delay);
            if (i < 25 * 10) continue;  // settling
            ASSERT_NEAR(double(delay), double(start), 100.0) << "at " << real << " ms";
        }
    }
}

TEST(UtTimeline, ALiveStreamKeepsAGapThatReallyPassedAndTakesOutAClockStep)
{
    UT_TIMELINE t;
    EXPECT_EQ(UT_TIMELINE_MapLive(&t, V, 1000, 500), 1000u);
    EXPECT_EQ(UT_TIMELINE_MapLive(&t, V, 1040, 540), 1040u);
    // Eight seconds without pictures (the network stalled): kept.
    EXPECT_EQ(UT_TIMELINE_MapLive(&t, V, 9040, 8540), 9040u);
    // The camera's clock set back an hour: the time that passed is taken.
    EXPECT_EQ(UT_TIMELINE_MapLive(&t, V, 9080 - kHour, 8600), 9100u);
    EXPECT_EQ(UT_TIMELINE_MapLive(&t, V, 9120 - kHour, 8640), 9140u);
}

}  // namespace
