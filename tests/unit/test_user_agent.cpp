// The User-Agent that the maker's access logs show: its fixed form for each state a server can be
// in, and nothing sent when it does not fit.
#include "UserAgent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One row is the state's inputs and the exact text expected. An installed timestamp of 0 means no
// release, and a 0 in the withdrawn list means no entry.
struct AgentCase {
    const char* name;
    long long installed;
    bool onTrial;
    long long withdrawn[2];
    const char* expected;
};

// A withdrawn release shows only if it is newer than the installed one, and the newest such one
// wins: over 2000000000, with 2000000200 and 2000000100 withdrawn, the text names 2000000200,
// while 1900000000 under 2000000100 leaves it healthy. With nothing installed the word is
// "withdrawn" instead of "rolled-back".
TEST(UserAgent, SaysReleaseAndStateInItsFixedForm) {
    const AgentCase cases[] = {
        {"nothing installed", 0, false, {0, 0}, "zub-updater/1.2 (linux-i686; release=none; state=healthy)"},
        {"healthy", 2000000100, false, {0, 0}, "zub-updater/1.2 (linux-i686; release=2000000100; state=healthy)"},
        {"on trial", 2000000100, true, {0, 0}, "zub-updater/1.2 (linux-i686; release=2000000100; state=trial)"},
        {"rolled back from the newest withdrawn above it",
         2000000000,
         false,
         {2000000200, 2000000100},
         "zub-updater/1.2 (linux-i686; release=2000000000; state=rolled-back:2000000200)"},
        {"an older withdrawn release is history",
         2000000100,
         false,
         {1900000000, 0},
         "zub-updater/1.2 (linux-i686; release=2000000100; state=healthy)"},
        {"a first release withdrawn",
         0,
         false,
         {2000000100, 0},
         "zub-updater/1.2 (linux-i686; release=none; state=withdrawn:2000000100)"},
    };
    for (const AgentCase& c : cases) {
        UpdateState state;
        clearUpdateState(&state);
        state.installed.timestamp = c.installed;
        state.onTrial = c.onTrial;
        // Zeros only fill up the row's array and must not get into the state as releases.
        for (long long withdrawn : c.withdrawn)
            if (withdrawn) withdrawRelease(&state, withdrawn);
        char agent[128];
        ASSERT_TRUE(formatUpdaterUserAgent("1.2", "linux-i686", state, agent, sizeof agent)) << c.name;
        EXPECT_STREQ(agent, c.expected) << c.name;
    }
}

// A newer release waiting for this server's turn, unless a rollback says more or it is withdrawn.
TEST(UserAgent, WaitingForItsTurnInARollout) {
    // Precedence, row by row: a newer waiting release is shown; a withdrawn release above the
    // installed one is shown instead of it, also when it is the waiting one itself; a waiting
    // release equal to the installed one is no wait at all.
    const struct {
        long long installed, waiting, withdrawn;
        const char* state;
    } cases[] = {
        {2000000100, 2000000200, 0, "state=waiting:2000000200"},
        {2000000100, 2000000200, 2000000150, "state=rolled-back:2000000150"},
        {2000000100, 2000000200, 2000000200, "state=rolled-back:2000000200"},
        {2000000200, 2000000200, 0, "state=healthy"},
    };
    for (const auto& c : cases) {
        UpdateState state;
        clearUpdateState(&state);
        state.installed.timestamp = c.installed;
        state.waitingRelease = c.waiting;
        if (c.withdrawn) withdrawRelease(&state, c.withdrawn);
        char agent[128];
        ASSERT_TRUE(formatUpdaterUserAgent("1.2", "linux-i686", state, agent, sizeof agent));
        EXPECT_NE(std::strstr(agent, c.state), nullptr) << agent;
    }
}

TEST(UserAgent, TheLongestFitsTheRequestFieldAndLongerIsNotSent) {
    UpdateState state;
    clearUpdateState(&state);
    // Twelve digits here and nineteen for the withdrawn release give the long "rolled-back" form:
    // 114 characters with the 24-character version and the target below, so 115 bytes with the
    // NUL, within the 128.
    state.installed.timestamp = 999999999999LL;
    withdrawRelease(&state, 9223372036854775807LL);
    char agent[128];
    // The longest version the build takes (24 characters) and the longest target.
    ASSERT_TRUE(formatUpdaterUserAgent("123456789012345678901234", "windows-x86_64", state, agent, sizeof agent));
    char small[40];
    // Filled with a character that is not NUL, so the empty string found afterwards must have been
    // written by the refused call.
    std::memset(small, 'x', sizeof small);
    EXPECT_FALSE(formatUpdaterUserAgent("1.2", "windows-x86_64", state, small, sizeof small));
    EXPECT_STREQ(small, "");
}

}  // namespace
