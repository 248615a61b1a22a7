/*
 * Checks the mixer command in two layers. The table-driven tests build mixer elements in memory,
 * hand them with a text to mixer_parse_values and compare the resulting channel values, so they
 * touch no card. The command tests pass whole lines to amixer and look at its return value and at
 * what it writes to stderr. Prompt volumes link to the first layer through prompt_volume_level,
 * whose number is fed to the parser as plain text.
 */
#include "amixer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using Values = std::vector<long long>;

// The two channels start at 5, which matters for texts that leave a channel out: "10," gives 10
// and the kept 5. The channel count follows the length of `current`.
MixerElem integer(long long min, long long max, Values current = {5, 5}) {
    return {MixerElemType::Integer, static_cast<unsigned>(current.size()), min, max, {}, current};
}
// The current value is what "toggle" turns over, so the toggle cases depend on it.
MixerElem boolean(long long current) { return {MixerElemType::Boolean, 1, 0, 1, {}, {current}}; }
MixerElem enumerated() { return {MixerElemType::Enumerated, 1, 0, 0, {"Mic", "Line", "Mix"}, {0}}; }
MixerElem bytes() { return {MixerElemType::Bytes, 2, 0, 255, {}, {1, 2}}; }
// The range goes past 32 bits, so a value cut down on the way would show. The case's 1099511627000
// is just under the maximum of 1099511627776.
MixerElem integer64() {
    return {MixerElemType::Integer64, 1, -(1LL << 40), 1LL << 40, {}, {0}};
}

struct ValueCase {
    const char* name;
    MixerElem elem;
    std::string text;
    bool ok;
    Values expected;
};

// Gives the level as a plain number, not a percentage. For 50 the product 63.5 is cut to 63, while
// the text "50%" on the same 0 to 127 range rounds up to 64.
std::string volume(int percent) { return std::to_string(prompt_volume_level(percent)); }

class MixerValues : public testing::TestWithParam<ValueCase> {};

TEST_P(MixerValues, ParsesEachValueForm) {
    const ValueCase& c = GetParam();
    Values values;
    ASSERT_EQ(mixer_parse_values(c.elem, c.text, values), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(values, c.expected) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, MixerValues,
    testing::Values(
        ValueCase{"IntegerToEveryChannel", integer(0, 127), "63", true, {63, 63}},
        ValueCase{"FractionDropped", integer(0, 127), "63.9", true, {63, 63}},
        ValueCase{"PerChannel", integer(0, 127), "10,20", true, {10, 20}},
        ValueCase{"MissingChannelKept", integer(0, 127), "10,", true, {10, 5}},
        ValueCase{"AboveMaximumClamped", integer(0, 127), "200", true, {127, 127}},
        ValueCase{"BelowMinimumClamped", integer(0, 127), "-5", true, {0, 0}},
        ValueCase{"ZeroPercentIsMinimum", integer(-40, 10), "0%", true, {-40, -40}},
        ValueCase{"HalfPercentRoundsUp", integer(0, 127), "50%", true, {64, 64}},
        ValueCase{"FullPercent", integer(0, 127), "100%", true, {127, 127}},
        ValueCase{"PercentOverClamped", integer(0, 127), "150%", true, {127, 127}},
        ValueCase{"NotANumber", integer(0, 127), "loud", false, {}},
        ValueCase{"TrailingJunk", integer(0, 127), "12dB", false, {}},
        ValueCase{"Volume100", integer(0, 127), volume(100), true, {127, 127}},
        ValueCase{"Volume50", integer(0, 127), volume(50), true, {63, 63}},
        ValueCase{"Volume1", integer(0, 127), volume(1), true, {1, 1}},
        ValueCase{"Volume0", integer(0, 127), volume(0), true, {0, 0}},
        ValueCase{"VolumeOutOfRangeClamped", integer(0, 127), volume(250), true, {127, 127}},
        ValueCase{"BooleanOn", boolean(0), "on", true, {1}},
        ValueCase{"BooleanUp", boolean(0), "up", true, {1}},
        ValueCase{"BooleanYesAnyCase", boolean(0), "YES", true, {1}},
        ValueCase{"BooleanToggleOn", boolean(1), "toggle", true, {0}},
        ValueCase{"BooleanToggleOff", boolean(0), "toggle", true, {1}},
        ValueCase{"BooleanPositive", boolean(0), "3", true, {1}},
        ValueCase{"BooleanZero", boolean(1), "0", true, {0}},
        ValueCase{"BooleanOtherIsOff", boolean(1), "maybe", true, {0}},
        ValueCase{"EnumByName", enumerated(), "Line", true, {1}},
        ValueCase{"EnumIndexClamped", enumerated(), "7", true, {2}},
        ValueCase{"EnumUnknownName", enumerated(), "Aux", false, {}},
        ValueCase{"BytesClamped", bytes(), "300,-1", true, {255, 0}},
        ValueCase{"Integer64", integer64(), "1099511627000", true, {1099511627000LL}}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST(SoundAmixer, VolumeLevelIsTheCutProduct) {
    for (int v = 0; v <= 100; ++v) {
        EXPECT_EQ(prompt_volume_level(v), static_cast<int>(v * 1.27)) << v;
    }
}

struct CommandCase {
    std::string line;
    std::string message;
};

// Commands that must fail before or at the card, whatever the machine has.
TEST(SoundAmixer, BadCommandsFailWithTheirMessage) {
    // Two cases are too long in different ways: one has too many words, the other a single value
    // of 100 digits.
    const std::vector<CommandCase> cases = {
        {"-c 32 cset numid=11 1", "Invalid card number."},
        {"-c x cset numid=11 1", "Invalid card number."},
        {"-c 0 cset numid=0 1", "Invalid numid 0"},
        {"-c 0 cset numid=abc 1", "Wrong control identifier: numid=abc"},
        {"-c 0 cset numid=11", "cset needs"},
        {"-c 0 sset Master 1", "Unknown command 'sset'"},
        {"-q cset numid=11 1", "Unknown option '-q'"},
        {"-c 0 cset numid=11 1 a b c d e f", "too long"},
        {"-c 0 cset numid=11 " + std::string(100, '1'), "too long"},
    };
    for (const CommandCase& c : cases) {
        // amixer takes a writable line, so it gets a copy and the failure message can still print
        // the table's text.
        std::string line = c.line;
        testing::internal::CaptureStderr();
        EXPECT_NE(amixer(line.data()), 0) << c.line;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.line;
    }
}

TEST(SoundAmixer, MissingCardIsReportedNotFatal) {
    struct stat st {};
    // On a machine with a card the command would set a real control to 0%, so the test goes on
    // just where /dev/snd is absent.
    if (stat("/dev/snd", &st) == 0) {
        GTEST_SKIP() << "this machine has a sound card; its mixer is left alone";
    }
    char line[] = "-c 0 cset numid=29 0%";
    testing::internal::CaptureStderr();
    EXPECT_NE(amixer(line), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("amixer: Control hw:0 open error"), std::string::npos);
}

}  // namespace
