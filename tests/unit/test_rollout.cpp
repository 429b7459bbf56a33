// A phased rollout: the period a maker signs, the operator's setting, places spread evenly over the
// period, the turn against a moved clock, and the line of a server that waits.
#include "Rollout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const long long kHour = 3600;
const long long kDay = 24 * kHour;

TEST(Rollout, PeriodsInWholeHoursOrDays) {
    const struct {
        const char* text;
        bool valid;
        long long seconds;
    } cases[] = {
        {"72h", true, 72 * kHour},
        {"1h", true, kHour},
        {"3d", true, 3 * kDay},
        {"365d", true, 365 * kDay},
        {"8760h", true, 8760 * kHour},
        {"366d", false, 0},
        {"8761h", false, 0},
        {"0h", false, 0},
        {"0d", false, 0},
        {"072h", false, 0},
        {"72", false, 0},
        {"h", false, 0},
        {"72m", false, 0},
        {"72H", false, 0},
        {"-3d", false, 0},
        {" 3d", false, 0},
        {"3d ", false, 0},
        {"99999d", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        long long seconds = -1;
        EXPECT_EQ(parseRolloutPeriod(c.text, &seconds), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(Rollout, FieldOfTheTrustedComment) {
    const struct {
        const char* comment;
        RolloutField field;
        long long seconds;
    } cases[] = {
        {"timestamp:1798928204\tfile:zubplugin_i486.so\thashed", ROLLOUT_NONE, 0},
        {"timestamp:1798928204\tfile:zubplugin_i486.so\thashed\trollout:72h", ROLLOUT_PERIOD, 72 * kHour},
        {"rollout:3d\ttimestamp:1798928204", ROLLOUT_PERIOD, 3 * kDay},
        {"timestamp:1\trollout:72h\trollout:72h", ROLLOUT_MALFORMED, 0},
        {"timestamp:1\trollout:", ROLLOUT_MALFORMED, 0},
        {"timestamp:1\trollout:soon", ROLLOUT_MALFORMED, 0},
        {"timestamp:1\trollout:72hhhhhhhhhhhhhhhhh", ROLLOUT_MALFORMED, 0},
        {"timestamp:1\trollouts:72h\tnorollout:3d", ROLLOUT_NONE, 0},
        {"", ROLLOUT_NONE, 0},
    };
    for (const auto& c : cases) {
        long long seconds = -1;
        EXPECT_EQ(rolloutOfTrustedComment(c.comment, &seconds), c.field) << c.comment;
        EXPECT_EQ(seconds, c.seconds) << c.comment;
    }
}

TEST(Rollout, OperatorsSettingOverTheDrawnPlace) {
    const struct {
        const char* setting;
        RolloutChoice choice;
        long long place;
    } cases[] = {
        {nullptr, ROLLOUT_DRAWN, 123456},     {"", ROLLOUT_DRAWN, 123456},        {"front", ROLLOUT_FRONT, 0},
        {"back", ROLLOUT_LAST, kRolloutBack}, {"FRONT", ROLLOUT_UNKNOWN, 123456}, {"canary", ROLLOUT_UNKNOWN, 123456},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rolloutChoiceOf(c.setting), c.choice) << (c.setting ? c.setting : "(unset)");
        EXPECT_EQ(effectiveRolloutPlace(rolloutChoiceOf(c.setting), 123456), c.place);
    }
    // No place of its own: never ahead of the others.
    EXPECT_EQ(effectiveRolloutPlace(ROLLOUT_DRAWN, kNoRolloutPlace), kRolloutBack);
    char line[160];
    formatUnknownRolloutChoice("can\nary", line, sizeof line);
    EXPECT_STREQ(line, "ZUB_ROLLOUT=can?ary is neither front nor back: this server keeps its own place in the rollout");
    formatUnknownRolloutChoice(std::string(100, 'x').c_str(), line, sizeof line);
    EXPECT_NE(std::strstr(line, (std::string(40, 'x') + "... is neither").c_str()), nullptr) << line;
}

TEST(Rollout, PlacesSpreadEvenlyOverThePeriod) {
    // 10,000 draws into 10 buckets: each near 1,000 (a fair draw leaves one outside 800..1200 about
    // once in 10^10 runs), all within range, and more than a few distinct.
    const int kDraws = 10000, kBuckets = 10;
    int buckets[kBuckets] = {};
    long long lowest = kRolloutPlaces, highest = -1;
    for (int i = 0; i < kDraws; ++i) {
        long long place = drawRolloutPlace();
        ASSERT_GE(place, 0);
        ASSERT_LT(place, kRolloutPlaces);
        ++buckets[place * kBuckets / kRolloutPlaces];
        if (place < lowest) lowest = place;
        if (place > highest) highest = place;
    }
    for (int b = 0; b < kBuckets; ++b) {
        EXPECT_GT(buckets[b], 800) << "bucket " << b;
        EXPECT_LT(buckets[b], 1200) << "bucket " << b;
    }
    EXPECT_LT(lowest, kRolloutPlaces / 100);
    EXPECT_GT(highest, kRolloutPlaces - kRolloutPlaces / 100);
}

TEST(Rollout, TurnAgainstAMovedClock) {
    const long long T = 1800000000, P = 72 * kHour;
    const long long third = kRolloutPlaces / 3;  // 333333: its turn 23 h 59 min 59 s after T
    const long long thirdTurn = T + P * third / kRolloutPlaces;
    const struct {
        const char* name;
        long long period, place, now;
        bool installed, waits;
    } cases[] = {
        {"before its turn", P, third, thirdTurn - 1, true, true},
        {"at its turn", P, third, thirdTurn, true, false},
        {"after its turn", P, third, thirdTurn + kHour, true, false},
        {"clock behind the release", P, third, T - 60, true, true},
        {"front: at once", P, 0, T, true, false},
        {"front: at once, release a little ahead of the clock", P, 0, T - 60, true, false},
        {"back: a second before the period ends", P, kRolloutBack, T + P - 1, true, true},
        {"back: when the period ends", P, kRolloutBack, T + P, true, false},
        {"last drawn place: just before the end", P, kRolloutPlaces - 1, T + P - 1, true, false},
        {"shortest period, middle place, half an hour in", kHour, kRolloutPlaces / 2, T + 1799, true, true},
        {"shortest period, middle place, at half an hour", kHour, kRolloutPlaces / 2, T + 1800, true, false},
        {"longest period, back, a day before its end", kMaxRolloutSeconds, kRolloutBack, T + kMaxRolloutSeconds - kDay,
         true, true},
        {"no period: at once", 0, kRolloutBack, T, true, false},
        {"nothing verified installed: at once", P, kRolloutBack, T, false, false},
        {"clock unknown: at once", P, kRolloutBack, 0, true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(rolloutWaits(T, c.period, c.place, c.now, c.installed), c.waits) << c.name;
    EXPECT_EQ(rolloutTurn(T, P, kRolloutBack), T + P);
    EXPECT_EQ(rolloutTurn(T, P, 0), T);
    EXPECT_EQ(thirdTurn, T + 24 * kHour - 1);
}

TEST(Rollout, TheLineOfAServerThatWaits) {
    const long long T = 1798928204;  // 2027-01-02 22:16:44 UTC
    const struct {
        long long period, place, now;
        const char* line;
    } cases[] = {
        {72 * kHour, kRolloutBack, T + 3600,
         "Release 2027-01-02 22:16:44 UTC (1798928204) reaches this server in 71 h 0 min (rollout over 72 h, at "
         "2027-01-05 22:16:44 UTC); loading the installed release"},
        {72 * kHour, kRolloutPlaces / 2, T + 36 * kHour - 1,
         "Release 2027-01-02 22:16:44 UTC (1798928204) reaches this server in 0 h 1 min (rollout over 72 h, at "
         "2027-01-04 10:16:44 UTC); loading the installed release"},
        {14 * kDay, kRolloutBack, T,
         "Release 2027-01-02 22:16:44 UTC (1798928204) reaches this server in 336 h 0 min (rollout over 14 d, at "
         "2027-01-16 22:16:44 UTC); loading the installed release"},
    };
    for (const auto& c : cases) {
        char line[256];
        formatRolloutWait(T, c.period, c.place, c.now, line, sizeof line);
        EXPECT_STREQ(line, c.line);
    }
    char small[16];
    formatRolloutWait(T, 72 * kHour, kRolloutBack, T, small, sizeof small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

}  // namespace
