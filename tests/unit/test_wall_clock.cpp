// The system's clock as the updater reads it (platform/), against the C library's: the bound on
// signatures dated ahead of the clock depends on both counting seconds from 1970 alike.
#include "Platform.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(WallClock, SecondsSince1970) {
    long long before = static_cast<long long>(std::time(nullptr));
    long long clock = platformWallClockSeconds();
    long long after = static_cast<long long>(std::time(nullptr));
    // A second either way: the C library may read a coarser clock that lags by a tick.
    EXPECT_GE(clock, before - 1);
    EXPECT_LE(clock, after + 1);
    EXPECT_GT(clock, 1700000000LL);  // later than 2023: the conversion from the system's epoch holds
}

}  // namespace
