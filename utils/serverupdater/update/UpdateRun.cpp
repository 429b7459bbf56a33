// The checks that the update's steps share (UpdateRun.h): the clock's bound, a pair's verification,
// the installed pair's proof kept for the run. Reads the state; changes only the run's own record
// of the installed pair, and writes the state only when told to.
#include "UpdateRun.h"

#include <cstring>
#include <initializer_list>

#include "PlatformFiles.h"
#include "tier0/tier0.h"

namespace {
// A signature dated further ahead of the server's clock is refused: clocks drift by seconds, and a
// release dated years ahead would raise the floor over every later release.
const long long kMaxAheadOfClockSeconds = 24 * 60 * 60;
}  // namespace

bool aheadOfClock(const UpdateRun& run, long long timestamp) {
    return run.settings.wallClockSeconds > 0 && timestamp > run.settings.wallClockSeconds + kMaxAheadOfClockSeconds;
}

long long newestWithinClock(const UpdateRun& run, long long installed, long long previous) {
    long long newest = 0;
    for (long long timestamp : {installed, previous})
        if (!aheadOfClock(run, timestamp) && timestamp > newest) newest = timestamp;
    return newest;
}

PairCheck checkPair(const UpdateRun& run, const char* module, const char* signature) {
    PairCheck check;
    std::memset(&check, 0, sizeof check);
    check.result = verifyModuleFile(module, signature, run.settings.moduleFileName, run.keys.keys, run.keys.count, 0,
                                    &check.release.timestamp);
    if (check.result == VERIFY_OK) check.result = signatureFileDigest(signature, check.release.signatureDigest);
    return check;
}

// When its signature is the one the state records and the module file is as the updater saw it
// when it last hashed it, that proof stands; any difference means a full check.
const PairCheck& installedPair(UpdateRun& run) {
    if (run.installedChecked) return run.installed;
    run.installedChecked = true;
    char fingerprint[kFingerprintSize];
    bool seen = platformFileFingerprint(run.paths.module, fingerprint, sizeof fingerprint);
    std::memset(&run.installed, 0, sizeof run.installed);
    if (seen && run.state.installedFingerprint[0] && std::strcmp(fingerprint, run.state.installedFingerprint) == 0 &&
        signatureFileDigest(run.paths.signature, run.installed.release.signatureDigest) == VERIFY_OK &&
        std::strcmp(run.installed.release.signatureDigest, run.state.installed.signatureDigest) == 0) {
        run.installed.result = VERIFY_OK;
        run.installed.release.timestamp = run.state.installed.timestamp;
        return run.installed;
    }
    run.installed = checkPair(run, run.paths.module, run.paths.signature);
    run.installedFingerprintSeen = run.installed.result == VERIFY_OK && seen;
    if (run.installedFingerprintSeen) std::memcpy(run.installedFingerprint, fingerprint, sizeof fingerprint);
    return run.installed;
}

bool saveState(UpdateRun& run) {
    if (writeStateDurably(run.paths, run.state)) return true;
    Msg("[ZUB Updater] Could not write the updater's state in %s\n", run.paths.state);
    return false;
}
