#include "StartTrial.h"

#include <cstdio>
#include <cstring>

#include "Platform.h"
#include "PlatformFiles.h"

namespace {
// Waiting for another server's install at Unload is bounded: a healthy start is recorded in its mark
// already, and the next start that takes the lock counts it.
const long long kUnloadLockWaitMs = 2000;
const long long kHealthyRetryMs = 1000;
// A mark is "<trial prefix><release tag>-<pid>-<ms>", the tag the first characters of the release's
// signature digest; ".healthy" is added once the start was healthy. Marks of earlier versions have
// no tag, and count for the installed release.
const size_t kReleaseTagChars = 16;
const char kHealthySuffix[] = ".healthy";

struct TrialStart {
    bool pending;  // a mark is held, not yet settled
    bool activated;
    bool healthy;  // said in the mark's name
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
    const UpdateState* state;
    TrialMarks marks;
};

bool isReleaseTag(const char* text) {
    for (size_t i = 0; i < kReleaseTagChars; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
    return text[kReleaseTagChars] == '-';
}

bool tagNames(const char* tag, const ReleaseRecord& release) {
    return release.signatureDigest[0] && std::strncmp(tag, release.signatureDigest, kReleaseTagChars) == 0;
}

bool endsWith(const char* text, const char* suffix) {
    size_t length = std::strlen(text), suffixLength = std::strlen(suffix);
    return length >= suffixLength && std::strcmp(text + length - suffixLength, suffix) == 0;
}

void checkMark(const char* name, void* context) {
    MarkScan* scan = static_cast<MarkScan*>(context);
    char path[kInstallPathSize];
    if (!joinPath(*scan->paths, name, path, sizeof path)) return;
    const char* rest = name + std::strlen(scan->paths->trialPrefix);
    bool tagged = std::strlen(rest) > kReleaseTagChars && isReleaseTag(rest);
    bool installed = tagged ? tagNames(rest, scan->state->installed) : true;
    bool previous = tagged && tagNames(rest, scan->state->previous);
    bool healthy = endsWith(rest, kHealthySuffix);
    // Opened only when it still exists, so that a mark is never made again here.
    PlatformFileLock* lock = platformTryLockFile(path, false);
    bool running = lock == nullptr;
    platformUnlockFile(lock);
    if (healthy) {
        // Its name says it all, whether its server still runs or not.
        if (installed) scan->marks.installedHealthy = true;
        if (previous) scan->marks.previousHealthy = true;
        if (!running) platformRemoveFile(path);
        return;
    }
    if (running) return;
    // Only the one that removes a mark counts it: a mark its owner removed itself was no death.
    if (platformRemoveFile(path) && installed) scan->marks.failedStarts++;
}

// Lets go of this process's mark; removed first, so that no counter takes it for a death.
void dropMark(bool remove) {
    if (g_trial.mark) {
        if (remove) platformRemoveFile(g_trial.markPath);
        platformUnlockFile(g_trial.mark);
    }
    g_trial.mark = nullptr;
    g_trial.pending = false;
}

// The mark renamed as healthy (and the rename made durable): from here no later start counts this
// one as failed, whoever holds the install lock.
void recordHealthy() {
    if (g_trial.healthy) return;
    char healthyPath[kInstallPathSize];
    int length = std::snprintf(healthyPath, sizeof healthyPath, "%s%s", g_trial.markPath, kHealthySuffix);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof healthyPath ||
        !platformReplaceFile(g_trial.markPath, healthyPath))
        return;
    std::memcpy(g_trial.markPath, healthyPath, static_cast<size_t>(length) + 1);
    g_trial.healthy = true;
    platformFlushDirectory(g_trial.paths.dir);
}

// Healthy: recorded in the mark at once, then, under the install lock, in the state: the trial of
// the installed release ends, or the previous release is known healthy. False when the lock could
// not be had by the deadline; the healthy mark then stays for the next start to count.
bool settleHealthy(long long deadline) {
    recordHealthy();
    PlatformFileLock* lock = acquireInstallLock(g_trial.paths, deadline);
    if (lock == nullptr) return false;
    UpdateState state;
    bool settled = false;
    if (readUpdateState(g_trial.paths.state, &state) == STATE_READ_OK && state.pending == PENDING_NONE) {
        settled = true;
        bool changed = false;
        if (std::strcmp(state.installed.signatureDigest, g_trial.release.signatureDigest) == 0)
            changed = trialPassed(&state);
        else if (std::strcmp(state.previous.signatureDigest, g_trial.release.signatureDigest) == 0)
            changed = previousTrialPassed(&state);
        if (changed) settled = writeStateDurably(g_trial.paths, state);
    }
    // An install under way is finished by the next start, which then counts the mark.
    dropMark(settled || !g_trial.healthy);
    releaseInstallLock(lock);
    return true;
}
}  // namespace

TrialMarks collectTrialMarks(const InstallPaths& paths, const UpdateState& state) {
    MarkScan scan = {&paths, &state, {0, false, false}};
    platformListDirectory(paths.dir, paths.trialPrefix, checkMark, &scan);
    return scan.marks;
}

void beginTrialStart(const InstallPaths& paths, const ReleaseRecord& release, long long healthyAfterMs) {
    dropMark(!g_trial.healthy);
    std::memset(&g_trial, 0, sizeof g_trial);
    g_trial.paths = paths;
    g_trial.release = release;
    g_trial.healthyAfterMs = healthyAfterMs;
    char name[kStateNameSize + 48];
    int length =
        std::snprintf(name, sizeof name, "%s%.*s-%lu-%lld", paths.trialPrefix, static_cast<int>(kReleaseTagChars),
                      release.signatureDigest, platformProcessId(), platformMonotonicMs() % 1000000000);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof name ||
        !joinPath(paths, name, g_trial.markPath, sizeof g_trial.markPath))
        return;
    // Made and locked under a temporary name, then renamed: no counter ever finds it unlocked, also
    // when this start has no install lock.
    TemporaryFile staging;
    if (!createTemporary(paths, &staging)) return;
    g_trial.mark = platformTryLockFile(staging.path, false);
    if (g_trial.mark != nullptr && !platformReplaceFile(staging.path, g_trial.markPath)) {
        platformUnlockFile(g_trial.mark);
        g_trial.mark = nullptr;
    }
    if (g_trial.mark != nullptr) staging.exists = false;
    removeTemporary(&staging);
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
    // Recorded in the mark at once; the state without waiting, while another server installs again
    // a second later.
    if (!settleHealthy(now)) g_trial.nextAttemptAt = now + kHealthyRetryMs;
}

void trialOnUnload() {
    if (!g_trial.pending) return;
    if (g_trial.activated && settleHealthy(platformMonotonicMs() + kUnloadLockWaitMs)) return;
    // No lock needed: a healthy mark stays for the next start to count; any other goes now (an
    // Unload before ServerActivate counts neither way).
    dropMark(!g_trial.healthy);
}
