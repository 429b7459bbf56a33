// A release on the console: its timestamp as a UTC date and time with the number after it, the same on
// every system, and never more than the buffer holds.
#include "ReleaseTime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct ReleaseCase {
    long long timestamp;
    const char* shown;
};

void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << c.timestamp; }

class ReleaseShown : public testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseShown, AsItsUtcDateAndTimeThenItsNumber) {
    const ReleaseCase& c = GetParam();
    EXPECT_STREQ(releaseText(c.timestamp).text, c.shown);
}

INSTANTIATE_TEST_SUITE_P(Timestamps, ReleaseShown,
                         testing::Values(ReleaseCase{0, "1970-01-01 00:00:00 UTC (0)"},
                                         ReleaseCase{1798928204, "2027-01-02 22:16:44 UTC (1798928204)"},
                                         ReleaseCase{1798928203, "2027-01-02 22:16:43 UTC (1798928203)"},
                                         ReleaseCase{2000000000, "2033-05-18 03:33:20 UTC (2000000000)"},
                                         // Leap days: every fourth year, not 1900 or 2100, but 2000.
                                         ReleaseCase{68169600, "1972-02-29 00:00:00 UTC (68169600)"},
                                         ReleaseCase{951782400, "2000-02-29 00:00:00 UTC (951782400)"},
                                         ReleaseCase{1709251199, "2024-02-29 23:59:59 UTC (1709251199)"},
                                         ReleaseCase{4107542400, "2100-03-01 00:00:00 UTC (4107542400)"},
                                         ReleaseCase{1735689599, "2024-12-31 23:59:59 UTC (1735689599)"},
                                         // The last second with four digits of year, then the number alone.
                                         ReleaseCase{253402300799, "9999-12-31 23:59:59 UTC (253402300799)"},
                                         ReleaseCase{253402300800, "253402300800"},
                                         ReleaseCase{999999999999999999, "999999999999999999"}, ReleaseCase{-1, "-1"}));

TEST(ReleaseShown, NeverPastTheBuffer) {
    char text[24];
    std::memset(text, 'x', sizeof text);
    formatRelease(1798928204, text, 12);
    EXPECT_STREQ(text, "2027-01-02 ");
    EXPECT_EQ(text[12], 'x');
    formatRelease(1798928204, text, 1);
    EXPECT_STREQ(text, "");
    text[0] = 'x';
    formatRelease(1798928204, text, 0);
    EXPECT_EQ(text[0], 'x');
    formatRelease(1798928204, nullptr, 8);
    // The longest text fits the buffer of one console line.
    EXPECT_LT(std::strlen(releaseText(253402300799).text), sizeof(ReleaseText().text));
}

}  // namespace
