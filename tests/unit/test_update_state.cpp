// The updater's state file: what it writes reads back the same, and anything damaged, cut short or
// of another version is refused, so that the updater rebuilds it.
#include "UpdateState.h"

#include "Rollout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Nearly full state that the round-trip and event tests start from: the installed release
// 2000000100 is newer than the previous 2000000000 and on trial, with one failed start. The
// pending step is left as clearUpdateState sets it, so a test that needs one sets it itself.
UpdateState sampleState() {
    UpdateState state;
    // This has to come before the memsets below: they fill only the kSignatureDigestChars
    // characters of each digest, and the byte that ends the string is the one this call leaves
    // there.
    clearUpdateState(&state);
    state.floor = 2000000100;
    state.installed.timestamp = 2000000100;
    std::memset(state.installed.signatureDigest, 'a', kSignatureDigestChars);
    state.previous.timestamp = 2000000000;
    std::memset(state.previous.signatureDigest, '0', kSignatureDigestChars);
    state.previousHealthy = true;
    state.onTrial = true;
    state.failedStarts = 1;
    // Both withdrawn timestamps lie below the previous release, so neither the installed nor the
    // previous release counts as withdrawn, and two entries make the written list need its comma.
    withdrawRelease(&state, 1900000000);
    withdrawRelease(&state, 1950000000);
    // A place must lie in 0 to 999999; the damaged-text cases refuse 1000000.
    state.rolloutPlace = 333333;
    state.waitingRelease = 2000000300;
    // 259200 seconds are three days, far below the period of 31536001 that the parser refuses.
    state.waitingPeriod = 259200;
    return state;
}

// Formats into a fixed buffer and copies it up to its first NUL, so it relies on the formatter
// ending the text. The check is an EXPECT because gtest's ASSERT macros return without a value and
// do not compile in a function that returns one.
std::string formatted(const UpdateState& state) {
    char text[4096];
    EXPECT_TRUE(formatUpdateState(state, text, sizeof text));
    return text;
}

// Each pending kind goes state to text to state to text. Equal texts show that the parser lost
// nothing the text holds; a field the formatter left out would be missing from both texts, which
// is why single fields are compared with the original state as well.
TEST(UpdateState, WhatIsWrittenReadsBackTheSame) {
    UpdateState written = sampleState();
    // The same state serves every round, so the release and file names set for PENDING_INSTALL are
    // still in it during the PENDING_ROLLBACK and PENDING_RESTORE rounds.
    for (PendingKind pending : {PENDING_NONE, PENDING_INSTALL, PENDING_ROLLBACK, PENDING_RESTORE, PENDING_REPLACE}) {
        written.pending = pending;
        // These two kinds name files that wait in the folder; the parser refuses them when the
        // file names are missing.
        if (pending == PENDING_INSTALL || pending == PENDING_REPLACE) {
            written.pendingRelease.timestamp = 2000000200;
            std::memset(written.pendingRelease.signatureDigest, 'b', kSignatureDigestChars);
            // Plain names without a slash or a leading "..": the parser refuses a pending file
            // that could lie outside the folder.
            std::strcpy(written.pendingModule, "zubplugin_i486.so.tmp-12-1-5");
            std::strcpy(written.pendingSignature, "zubplugin_i486.so.tmp-12-2-5");
        }
        std::string text = formatted(written);
        UpdateState read;
        // ASSERT ends the test here, because nothing in the state may be relied on after a refused
        // parse.
        ASSERT_TRUE(parseUpdateState(text.data(), text.size(), &read)) << text;
        EXPECT_EQ(formatted(read), text);
        EXPECT_EQ(read.floor, written.floor);
        EXPECT_EQ(read.pending, pending);
        EXPECT_TRUE(read.previousHealthy);
        EXPECT_TRUE(isWithdrawn(read, 1950000000));
        // The installed release is not in the list; without this check an isWithdrawn that says
        // yes to everything would pass.
        EXPECT_FALSE(isWithdrawn(read, 2000000100));
        EXPECT_EQ(read.rolloutPlace, 333333);
        EXPECT_EQ(read.waitingRelease, 2000000300);
        EXPECT_EQ(read.waitingPeriod, 259200);
    }
}

// Files as earlier updaters wrote them: read, and written again byte for byte, as older updaters
// and peers on the same folder read them.
TEST(UpdateState, StoredFileIsWrittenAgainByteForByte) {
    // The comment line is part of what is compared, so changing its wording in the formatter makes
    // this test fail although the parser would not mind.
    const std::string header =
        "# ZUB Updater state. Written by the updater; delete it to have it rebuilt from the installed module.\n"
        "version=1\n";
    const std::string a(64, 'a'), b(64, 'b');
    // Three states: nothing installed, a rollback pending, and a replace pending with its files.
    // None has a rollout line, so the formatter must leave the rollout place and the wait out
    // while they are unset; writing them with empty or zero values would break the byte
    // comparison. The module fingerprint must come back exactly as read, or empty.
    const std::string stored[] = {
        header +
            "floor=0\ninstalled_timestamp=0\ninstalled_signature=\ninstalled_module_fingerprint=\n"
            "previous_timestamp=0\nprevious_signature=\nprevious_healthy=no\non_trial=no\nfailed_starts=0\n"
            "withdrawn=\npending=none\n",
        header + "floor=2000000100\ninstalled_timestamp=2000000100\ninstalled_signature=" + a +
            "\ninstalled_module_fingerprint=2049:131077.1700000000123456789.4096\nprevious_timestamp=2000000000\n"
            "previous_signature=" +
            b +
            "\nprevious_healthy=yes\non_trial=yes\nfailed_starts=2\nwithdrawn=1900000000,1950000000\n"
            "pending=rollback\n",
        header + "floor=2000000100\ninstalled_timestamp=2000000100\ninstalled_signature=" + a +
            "\ninstalled_module_fingerprint=\nprevious_timestamp=0\nprevious_signature=\nprevious_healthy=no\n"
            "on_trial=no\nfailed_starts=0\nwithdrawn=1\npending=replace\npending_timestamp=2000000200\n"
            "pending_signature=" +
            b +
            "\npending_module=zubplugin_i486.so.tmp-12-1-5\npending_module_signature=zubplugin_i486.so.tmp-12-2-5\n",
    };
    for (const std::string& text : stored) {
        UpdateState read;
        ASSERT_TRUE(parseUpdateState(text.data(), text.size(), &read)) << text;
        EXPECT_EQ(formatted(read), text);
    }
}

TEST(UpdateState, DamagedTextIsRefused) {
    // The cuts are made from a text that parses whole. Dropping 3 characters removes the final
    // line end and two characters before it. The first 20 characters are just "# ZUB Updater
    // state.", which ends inside the comment line, before any version.
    const std::string good = formatted(sampleState());
    struct Case {
        const char* what;
        // A std::string with its length, because one case holds a NUL: "version=1\nfloor=1" is 17
        // characters, the NUL and the last line end make 19. Built from a plain literal, the text
        // would end at the NUL and the damage would be lost.
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"cut inside a line", good.substr(0, good.size() - 3)},
        {"cut before the version", good.substr(0, 20)},
        {"another version", "version=2\nfloor=1\n"},
        {"no version line", "floor=1\n"},
        {"unknown key", "version=1\nfloor=1\ncolour=blue\n"},
        {"number with a sign", "version=1\nfloor=-1\n"},
        {"number too long", "version=1\nfloor=1234567890123456789\n"},
        {"short digest", "version=1\ninstalled_signature=abc\n"},
        {"upper-case digest", "version=1\ninstalled_signature=" + std::string(64, 'A') + "\n"},
        {"trial neither yes nor no", "version=1\non_trial=maybe\n"},
        {"withdrawn with a trailing comma", "version=1\nwithdrawn=1,\n"},
        {"pending install without its files", "version=1\npending=install\n"},
        {"pending replace without its files", "version=1\npending=replace\n"},
        {"previous health neither yes nor no", "version=1\nprevious_healthy=1\n"},
        {"a pending file outside the folder", "version=1\npending_module=../x\n"},
        {"a pending file with a separator", "version=1\npending_module=a/b\n"},
        {"carriage return", "version=1\r\nfloor=1\r\n"},
        {"NUL byte", std::string("version=1\nfloor=1\0\n", 19)},
        {"a rollout place past the last", "version=1\nrollout_place=1000000\n"},
        {"a rollout period over a year", "version=1\nrollout_waiting_period=31536001\n"},
    };
    for (const Case& c : cases) {
        UpdateState read;
        // The case's name is printed instead of its text, which may be empty or hold control
        // characters.
        EXPECT_FALSE(parseUpdateState(c.text.data(), c.text.size(), &read)) << c.what;
    }
}

// A state file of an earlier version, without the previous release's health: read, and that release
// is taken as never proven healthy (put back, it is on trial).
TEST(UpdateState, EarlierVersionsFileIsRead) {
    // The comment line, the module fingerprint, the previous release's health and the rollout
    // lines are all absent here, so the parser has to treat each of them as optional and give it a
    // default.
    const std::string text =
        "version=1\nfloor=2000000100\ninstalled_timestamp=2000000100\ninstalled_signature=" + std::string(64, 'a') +
        "\nprevious_timestamp=2000000000\nprevious_signature=" + std::string(64, 'b') +
        "\non_trial=no\nfailed_starts=0\nwithdrawn=\npending=none\n";
    UpdateState read;
    ASSERT_TRUE(parseUpdateState(text.data(), text.size(), &read));
    EXPECT_EQ(read.previous.timestamp, 2000000000);
    EXPECT_FALSE(read.previousHealthy);
    EXPECT_FALSE(read.onTrial);
    EXPECT_EQ(read.rolloutPlace, kNoRolloutPlace);  // drawn at the next start that writes the state
    EXPECT_EQ(read.waitingRelease, 0);
}

TEST(UpdateState, WithdrawnListKeepsTheNewestWhenFull) {
    UpdateState state;
    clearUpdateState(&state);
    // Timestamps 1 to kMaxWithdrawn + 2 go in, rising, so the last two additions find the list
    // full and push out the oldest entries, 1 and 2. The cast gives the bound the same type as the
    // counter.
    for (long long t = 1; t <= static_cast<long long>(kMaxWithdrawn) + 2; ++t) withdrawRelease(&state, t);
    EXPECT_EQ(state.withdrawnCount, kMaxWithdrawn);
    EXPECT_FALSE(isWithdrawn(state, 1));
    EXPECT_FALSE(isWithdrawn(state, 2));
    EXPECT_TRUE(isWithdrawn(state, kMaxWithdrawn + 2));
    withdrawRelease(&state, kMaxWithdrawn + 2);  // once only
    EXPECT_EQ(state.withdrawnCount, kMaxWithdrawn);
}

}  // namespace

namespace {

// The record is not cleared first, so the digest's end is written here; without it, reading the
// digest as a string would run on past its characters.
ReleaseRecord release(long long timestamp, char digit) {
    ReleaseRecord record;
    record.timestamp = timestamp;
    std::memset(record.signatureDigest, digit, kSignatureDigestChars);
    record.signatureDigest[kSignatureDigestChars] = '\0';
    return record;
}

// The installed release 2000000100 ('a'), the previous 2000000000 ('0').
UpdateState installedState(bool onTrial) {
    UpdateState state = sampleState();
    state.onTrial = onTrial;
    // Two failed starts differ from the sample's one and from zero, so a count that was kept can
    // be told from one that was reset.
    state.failedStarts = onTrial ? 2 : 0;
    // Starting from false, a true afterwards can only come from the step under test.
    state.previousHealthy = false;
    return state;
}

// An install keeps the installed pair as the previous one with the verdict of its trial and puts the
// new release on trial; a replace of the installed release by itself keeps its trial as it was.
TEST(UpdateState, InstallPlacedKeepsEachVerdict) {
    // In the first row the installed 2000000100 is not on trial, so it becomes the previous
    // release as healthy. In the second it is still on trial and becomes the previous one
    // unproven. In the third it is replaced by another release, so the previous stays 2000000000
    // and the trial starts anew at 0. In the last the same release is placed again, so its trial
    // goes on with its 2 failed starts.
    struct Case {
        const char* what;
        // Chooses between an install and a replace, and must be the same in installRecorded and
        // installPlaced, which belong to one step.
        bool keepInstalled;
        bool installedOnTrial;
        ReleaseRecord placed;
        bool previousHealthy;  // expected
        bool onTrial;
        int failedStarts;
        long long previous;
    } cases[] = {
        {"install over a proven release", true, false, release(2000000200, 'b'), true, true, 0, 2000000100},
        {"install over a release on trial", true, true, release(2000000200, 'b'), false, true, 0, 2000000100},
        {"replace by another release", false, false, release(2000000200, 'b'), false, true, 0, 2000000000},
        {"replace of a damaged pair by itself", false, true, release(2000000100, 'a'), false, true, 2, 2000000000},
    };
    for (const Case& c : cases) {
        UpdateState state = installedState(c.installedOnTrial);
        // The order is record, place, finish. installPlaced is given no release, so it takes the
        // new one from what is recorded here; called without this step it would have nothing to
        // install.
        installRecorded(&state, c.placed, "m.tmp-1", "s.tmp-1", c.keepInstalled);
        EXPECT_EQ(state.pending, c.keepInstalled ? PENDING_INSTALL : PENDING_REPLACE) << c.what;
        installPlaced(&state, c.keepInstalled);
        EXPECT_EQ(state.installed.timestamp, c.placed.timestamp) << c.what;
        // The floor follows the placed release, from 2000000100 to 2000000200 in the first three
        // rows.
        EXPECT_EQ(state.floor, c.placed.timestamp) << c.what;
        EXPECT_EQ(state.previous.timestamp, c.previous) << c.what;
        EXPECT_EQ(state.previousHealthy, c.previousHealthy) << c.what;
        EXPECT_EQ(state.onTrial, c.onTrial) << c.what;
        EXPECT_EQ(state.failedStarts, c.failedStarts) << c.what;
        installFinished(&state);
        EXPECT_EQ(state.pending, PENDING_NONE) << c.what;
    }
}

// A rollback withdraws the release it takes back, a restore does not; the release put back is on
// trial unless one of its starts was healthy.
TEST(UpdateState, RolledBackPutsThePreviousReleaseBack) {
    for (bool withdraw : {true, false})
        for (bool previousHealthy : {true, false}) {
            UpdateState state = installedState(true);
            state.previousHealthy = previousHealthy;
            // Whether to withdraw is decided when the rollback is recorded; rolledBack takes no
            // such argument and reads it from the state.
            rollbackRecorded(&state, withdraw);
            rolledBack(&state);
            EXPECT_EQ(state.installed.timestamp, 2000000000);
            // The previous release has moved into the installed place, leaving none behind: a
            // timestamp of 0 means no release.
            EXPECT_EQ(state.previous.timestamp, 0);
            EXPECT_EQ(isWithdrawn(state, 2000000100), withdraw);
            EXPECT_EQ(state.onTrial, !previousHealthy);
            // The two failed starts belonged to the release taken back and must not count against
            // the one put back.
            EXPECT_EQ(state.failedStarts, 0);
            EXPECT_EQ(state.pending, PENDING_NONE);
        }
}

// The marks' events change the state once, and say so: the caller writes it only then.
TEST(UpdateState, TrialEventsSayWhetherTheyChangedIt) {
    UpdateState state = installedState(true);
    // The state begins with 2 failed starts, so one more makes 3; counting 0 changes nothing and
    // must answer false, or the state file would be written for no reason.
    EXPECT_TRUE(failedStartsCounted(&state, 1));
    EXPECT_FALSE(failedStartsCounted(&state, 0));
    EXPECT_EQ(state.failedStarts, 3);
    // Marks the previous release healthy; this is apart from the installed release's own trial,
    // which trialPassed ends below.
    EXPECT_TRUE(previousTrialPassed(&state));
    EXPECT_FALSE(previousTrialPassed(&state));
    EXPECT_TRUE(trialPassed(&state));
    EXPECT_FALSE(trialPassed(&state));
    EXPECT_FALSE(failedStartsCounted(&state, 1));  // not on trial: deaths count no more
    EXPECT_EQ(state.failedStarts, 0);
    UpdateState withdrawn = installedState(true);
    // Withdraws the installed release where it stands: its trial ends and its count goes back to
    // 0, so later failed starts are no longer counted for it.
    withdrawnWithoutRollback(&withdrawn);
    EXPECT_TRUE(isWithdrawn(withdrawn, 2000000100));
    EXPECT_FALSE(withdrawn.onTrial);
    EXPECT_EQ(withdrawn.failedStarts, 0);
}

// A rollback that cannot finish (its files held) counts a failed start at every start: the count stops
// where the file can still hold it, so the state is never refused and rebuilt for it.
TEST(UpdateState, FailedStartsStopWhereTheFileHoldsThem) {
    UpdateState state = installedState(true);
    EXPECT_TRUE(failedStartsCounted(&state, 990));
    // 2 + 990 gives 992, and this huge addition brings the count to 1000, not 2000000992. That is
    // still a change, so the answer is true; the next one finds the count at its limit and answers
    // false.
    EXPECT_TRUE(failedStartsCounted(&state, 2000000000));
    EXPECT_FALSE(failedStartsCounted(&state, 1));
    char text[4096];
    ASSERT_TRUE(formatUpdateState(state, text, sizeof text));
    UpdateState read;
    ASSERT_TRUE(parseUpdateState(text, std::strlen(text), &read));
    EXPECT_EQ(read.failedStarts, state.failedStarts);
    EXPECT_EQ(read.failedStarts, 1000);
}

TEST(UpdateState, RolloutPlaceAndWaitSayWhetherTheyChangedIt) {
    UpdateState state;
    clearUpdateState(&state);
    // A refused place leaves the state as it was: -1 is what a cleared state holds and stands for
    // no place drawn yet.
    EXPECT_FALSE(rolloutPlaceDrawn(&state, -1));
    EXPECT_FALSE(rolloutPlaceDrawn(&state, 1000000));
    EXPECT_EQ(state.rolloutPlace, -1);
    EXPECT_TRUE(rolloutPlaceDrawn(&state, 999999));
    EXPECT_TRUE(waitingForTurn(&state, 2000000200, 259200));
    // The same release and period again are no change, so repeated checks during a wait do not ask
    // for the file to be written.
    EXPECT_FALSE(waitingForTurn(&state, 2000000200, 259200));
    EXPECT_TRUE(waitForgotten(&state));
    EXPECT_FALSE(waitForgotten(&state));
    EXPECT_EQ(state.waitingRelease, 0);
    // Forgetting a wait leaves the drawn place alone, so the server keeps its place for later
    // rollouts.
    EXPECT_EQ(state.rolloutPlace, 999999);
}

}  // namespace
