// The crash-loop guard (CrashLoopGuard.h): reads the start marks (StartTrial.cpp), changes the state
// only through its transitions, and moves files only through Install.h's rollback. Fetches nothing
// and picks no module to load.
#include "CrashLoopGuard.h"

#include "ReleaseTime.h"
#include "StartTrial.h"
#include "tier0/tier0.h"

namespace {
// What the start marks tell, in the state at once: a healthy start of the installed release ends its
// trial, one of the previous release is kept for the day it is put back, and deaths are counted.
// Saved first, so that the count stands also when the rollback cannot be done now.
void countTrialMarks(UpdateRun& run) {
    TrialMarks marks = collectTrialMarks(run.paths, run.state);
    bool changed = false;
    if (marks.previousHealthy && run.state.previous.timestamp != 0) changed |= previousTrialPassed(&run.state);
    if (marks.installedHealthy) changed |= trialPassed(&run.state);
    changed |= failedStartsCounted(&run.state, marks.failedStarts);
    if (changed) saveState(run);
}
}  // namespace

void guardAgainstCrashLoop(UpdateRun& run) {
    countTrialMarks(run);
    if (!run.state.onTrial || run.state.failedStarts < run.settings.failedStartsBeforeRollback) return;
    if (run.state.pending != PENDING_NONE) return;  // a transaction not finished yet comes first
    const long long failedRelease = run.state.installed.timestamp;
    const int failedStarts = run.state.failedStarts;
    PairCheck previous = checkPair(run, run.paths.previousModule, run.paths.previousSignature);
    if (previous.result == VERIFY_OK && !isWithdrawn(run.state, previous.release.timestamp)) {
        previousPairFound(&run.state, previous.release);
        if (rollBackRelease(run.paths, &run.state, true)) {
            run.installedChecked = false;
            run.rolledBack = failedRelease;
            Msg("[ZUB Updater] Rolled back release %s after %d failed starts in a row (it will not be installed "
                "again): release %s is loaded again\n",
                releaseText(failedRelease).text, failedStarts, releaseText(previous.release.timestamp).text);
            return;
        }
        Msg("[ZUB Updater] Could not roll back release %s in %s\n", releaseText(failedRelease).text, run.paths.dir);
        return;
    }
    withdrawnWithoutRollback(&run.state);
    saveState(run);
    run.rolledBack = failedRelease;
    Msg("[ZUB Updater] Withdrew release %s after %d failed starts in a row: no verified release before it is kept, "
        "so nothing is loaded\n",
        releaseText(failedRelease).text, failedStarts);
}
