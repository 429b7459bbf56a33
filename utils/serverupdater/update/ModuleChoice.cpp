// The choice of the module to load (ModuleChoice.h): which verified pair lies at the load command's
// name, with either signature a transaction cut short left, and the previous pair put back in place
// of a damaged one. Changes the state only through its transitions; fetches nothing.
#include "ModuleChoice.h"

#include <cstring>

#include "PlatformFiles.h"
#include "ReleaseTime.h"
#include "StartTrial.h"
#include "tier0/tier0.h"

namespace {
// The previous verified pair back in place of an installed pair that fails its check.
bool restorePreviousPair(UpdateRun& run) {
    PairCheck previous = checkPair(run, run.paths.previousModule, run.paths.previousSignature);
    if (previous.result != VERIFY_OK) {
        // Whole, maybe, but another program keeps it from being read now.
        const char* const files[] = {run.paths.previousModule, run.paths.previousSignature};
        for (const char* file : files)
            if (platformFileHeld(file)) {
                reportFileInTheWay(file, "the release before is put back at a later start");
                return false;
            }
    }
    if (previous.result != VERIFY_OK || isWithdrawn(run.state, previous.release.timestamp)) return false;
    previousPairFound(&run.state, previous.release);
    if (!rollBackRelease(run.paths, &run.state, false)) return false;
    run.installed = previous;
    Msg("[ZUB Updater] The installed module failed its check: the release before it, %s, is put back\n",
        releaseText(previous.release.timestamp).text);
    return true;
}

// Withdrawn, or the release that a recorded rollback is taking back.
bool isRefusedRelease(const UpdateRun& run, long long timestamp) {
    return isWithdrawn(run.state, timestamp) ||
           (run.state.pending == PENDING_ROLLBACK && timestamp == run.state.installed.timestamp);
}

// The module at the load command's name with the signature a transaction cut short left beside
// it: the installed one kept by a recorded install, or the previous one of a rollback half done.
PairCheck pairWithOtherSignature(UpdateRun& run) {
    char kept[kInstallPathSize];
    if (keptSignaturePath(run.paths, run.state, kept, sizeof kept) && platformPathExists(kept)) {
        PairCheck check = checkPair(run, run.paths.module, kept);
        if (check.result == VERIFY_OK) return check;
    }
    return checkPair(run, run.paths.module, run.paths.previousSignature);
}

// The pair at the load command's name, with either signature; false, with its line, when none can
// be loaded.
bool loadablePair(UpdateRun& run, bool* withdrawn) {
    const PairCheck& installed = installedPair(run);
    *withdrawn = installed.result == VERIFY_OK && isRefusedRelease(run, installed.release.timestamp);
    if (installed.result == VERIFY_OK && !*withdrawn) return true;
    if (!platformPathExists(run.paths.module)) return false;
    PairCheck other = pairWithOtherSignature(run);
    if (other.result == VERIFY_OK && !isRefusedRelease(run, other.release.timestamp)) {
        run.installed = other;
        run.installedFingerprintSeen = false;
        *withdrawn = false;
        return true;
    }
    if (installed.result != VERIFY_OK && platformFileHeld(run.paths.module))
        reportFileInTheWay(run.paths.module, "it is not loaded now");
    return false;
}

void reportNothingLoaded(const UpdateRun& run, bool withdrawn) {
    if (withdrawn) {
        // The start that has just withdrawn it said so in its own line.
        if (run.installed.release.timestamp != run.rolledBack)
            Msg("[ZUB Updater] The module installed before is withdrawn: nothing loaded\n");
    } else if (run.installed.result != VERIFY_NO_MODULE)
        Msg("[ZUB Updater] The module installed before is refused too (%s): nothing loaded\n",
            verifyResultText(run.installed.result));
}

// The pair to load is the release the state names as installed.
bool isStateRelease(const UpdateRun& run) {
    return std::strcmp(run.installed.release.signatureDigest, run.state.installed.signatureDigest) == 0;
}
}  // namespace

bool chooseModuleToLoad(UpdateRun& run, FetchOutcome outcome) {
    bool withdrawn = false;
    // The previous pair is put back only when no transaction is left: one under way has its own files.
    if (!loadablePair(run, &withdrawn) && (run.state.pending != PENDING_NONE || !restorePreviousPair(run))) {
        reportNothingLoaded(run, withdrawn);
        return false;
    }
    if (run.state.pending == PENDING_NONE && !isStateRelease(run)) {
        replacedByHand(&run.state, run.installed.release, !aheadOfClock(run, run.installed.release.timestamp));
        saveState(run);
    }
    if (run.installedFingerprintSeen && fingerprintNoted(&run.state, run.installedFingerprint)) saveState(run);
    if (outcome == FETCH_REFUSED && run.rolledBack == 0) Msg("[ZUB Updater] Loading the module installed before\n");
    if (run.state.onTrial && isStateRelease(run))
        beginTrialStart(run.paths, run.state.installed, run.settings.healthyAfterMs);
    return true;
}

// The state is read for what it records of a transaction cut short, a withdrawn release and a trial.
bool loadReadOnly(UpdateRun& run) {
    if (readUpdateState(run.paths.state, &run.state) != STATE_READ_OK) clearUpdateState(&run.state);
    bool withdrawn = false;
    if (!loadablePair(run, &withdrawn)) {
        reportNothingLoaded(run, withdrawn);
        return false;
    }
    Msg("[ZUB Updater] Loading the module installed before\n");
    // A start of a release on trial counts without the lock too: its mark is the process's own file.
    if (run.state.onTrial && run.state.pending == PENDING_NONE && isStateRelease(run))
        beginTrialStart(run.paths, run.state.installed, run.settings.healthyAfterMs);
    return true;
}

bool loadWithoutLock(UpdateRun& run, bool busy) {
    if (busy && platformFileHeld(run.paths.lock))
        reportFileInTheWay(run.paths.lock, "no update now");
    else if (busy)
        Msg("[ZUB Updater] Another server process held the update of %s for the whole time budget: no update now\n",
            run.paths.dir);
    else
        printTransferFailure(TRANSFER_OPEN_OUTPUT_FAILED, run.paths.module);
    return loadReadOnly(run);
}
