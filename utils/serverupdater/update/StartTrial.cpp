#include "StartTrial.h"

#include <cstdio>
#include <cstring>

#include "Platform.h"
#include "PlatformFiles.h"

namespace {
// Waiting for another server's install at Unload is bounded: a start mark left behind only counts a
// failed start that was not one, and only while the release is still on trial.
const long long kUnloadLockWaitMs = 2000;
const long long kHealthyRetryMs = 1000;

struct TrialStart {
    bool pending;
    bool activated;
    long long activatedAt;
    long long healthyAfterMs;
    long long nextAttemptAt;
    InstallPaths paths;
    ReleaseRecord release;
    char markPath[kInstallPathSize];
    PlatformFileLock* mark;
};
TrialStart g_trial;

struct MarkScan {
    const InstallPaths* paths;
    int failed;
};

void checkMark(const char* name, void* context) {
    MarkScan* scan = static_cast<MarkScan*>(context);
    char path[kInstallPathSize];
    if (!joinPath(*scan->paths, name, path, sizeof path)) return;
    // Opened only when it still exists, so that a mark is never made again here.
    PlatformFileLock* lock = platformTryLockFile(path, false);
    if (lock == nullptr) return;  // its server still runs
    platformUnlockFile(lock);
    if (platformRemoveFile(path)) scan->failed++;
}

void endTrialStart() {
    if (g_trial.mark) {
        platformRemoveFile(g_trial.markPath);
        platformUnlockFile(g_trial.mark);
    }
    g_trial.mark = nullptr;
    g_trial.pending = false;
}

// Healthy: the release on trial passes, if it is still the installed one. False when the install
// lock could not be had by the deadline; the mark is kept for another attempt.
bool settleHealthy(long long deadline) {
    PlatformFileLock* lock = acquireInstallLock(g_trial.paths, deadline);
    if (lock == nullptr) return false;
    UpdateState state;
    if (readUpdateState(g_trial.paths.state, &state) == STATE_READ_OK && state.onTrial &&
        state.pending == PENDING_NONE &&
        std::strcmp(state.installed.signatureDigest, g_trial.release.signatureDigest) == 0) {
        state.onTrial = false;
        state.failedStarts = 0;
        writeStateDurably(g_trial.paths, state);
    }
    endTrialStart();
    releaseInstallLock(lock);
    return true;
}
}  // namespace

int collectFailedStarts(const InstallPaths& paths) {
    MarkScan scan = {&paths, 0};
    platformListDirectory(paths.dir, paths.trialPrefix, checkMark, &scan);
    return scan.failed;
}

void beginTrialStart(const InstallPaths& paths, const ReleaseRecord& release, long long healthyAfterMs) {
    endTrialStart();
    std::memset(&g_trial, 0, sizeof g_trial);
    g_trial.paths = paths;
    g_trial.release = release;
    g_trial.healthyAfterMs = healthyAfterMs;
    char name[kStateNameSize + 48];
    int length = std::snprintf(name, sizeof name, "%s%lu-%lld", paths.trialPrefix, platformProcessId(),
                               platformMonotonicMs() % 1000000000);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof name ||
        !joinPath(paths, name, g_trial.markPath, sizeof g_trial.markPath))
        return;
    g_trial.mark = platformTryLockFile(g_trial.markPath, true);
    g_trial.pending = g_trial.mark != nullptr;
}

void trialOnServerActivate() {
    if (!g_trial.pending || g_trial.activated) return;
    g_trial.activated = true;
    g_trial.activatedAt = platformMonotonicMs();
    g_trial.nextAttemptAt = g_trial.activatedAt + g_trial.healthyAfterMs;
}

void trialOnGameFrame() {
    if (!g_trial.pending || !g_trial.activated) return;
    long long now = platformMonotonicMs();
    if (now < g_trial.nextAttemptAt) return;
    // One try without waiting; while another server installs, again a second later.
    if (!settleHealthy(now)) g_trial.nextAttemptAt = now + kHealthyRetryMs;
}

void trialOnUnload() {
    if (!g_trial.pending) return;
    if (g_trial.activated) {
        if (settleHealthy(platformMonotonicMs() + kUnloadLockWaitMs)) return;
    } else {
        // An Unload before ServerActivate counts neither way: the mark goes, the trial stays.
        PlatformFileLock* lock = acquireInstallLock(g_trial.paths, platformMonotonicMs() + kUnloadLockWaitMs);
        if (lock != nullptr) {
            endTrialStart();
            releaseInstallLock(lock);
            return;
        }
    }
    // No lock: the mark stays, and is released with the process or here.
    platformUnlockFile(g_trial.mark);
    g_trial.mark = nullptr;
    g_trial.pending = false;
}
