#include "Install.h"

#include <cstdio>
#include <cstring>

#include "Platform.h"
#include "PlatformFiles.h"

namespace {
InstallStepHook g_stepHook = nullptr;
unsigned g_temporaryCounter = 0;
const int kLockPollMs = 25;

bool format(char* out, size_t size, const char* pattern, const char* a, const char* b) {
    int length = std::snprintf(out, size, pattern, a, b);
    return length > 0 && static_cast<size_t>(length) < size;
}

// Moves from onto to. Windows refuses to replace a module that a process has loaded, but lets it
// be renamed: such a target is first moved aside under a temporary name, removed once no process
// holds it (here or at a later start).
bool moveReplacing(const InstallPaths& paths, const char* from, const char* to) {
    if (platformReplaceFile(from, to)) return true;
    if (!platformPathExists(to)) return false;
    TemporaryFile aside;
    if (!createTemporary(paths, &aside) || !platformReplaceFile(to, aside.path)) {
        removeTemporary(&aside);
        return false;
    }
    bool moved = platformReplaceFile(from, to);
    removeTemporary(&aside);
    return moved;
}

// One rename of the transaction, behind the tests' hook.
bool renameStep(const InstallPaths& paths, const char* name, const char* from, const char* to) {
    return installStepAllowed(name) && moveReplacing(paths, from, to);
}

void removeStale(const char* name, void* context) {
    char path[kInstallPathSize];
    if (joinPath(*static_cast<const InstallPaths*>(context), name, path, sizeof path)) platformRemoveFile(path);
}

// The renames of a recorded install, each done only when the files show it is still to do: the
// temporary signature is renamed into place before the temporary module, so the files left tell
// how far an earlier run came.
bool renamePendingInstall(const InstallPaths& paths, const UpdateState& state) {
    char module[kInstallPathSize], signature[kInstallPathSize];
    if (!joinPath(paths, state.pendingModule, module, sizeof module) ||
        !joinPath(paths, state.pendingSignature, signature, sizeof signature))
        return false;
    if (!platformPathExists(module)) return !platformPathExists(signature);  // done, or never begun
    if (platformPathExists(signature)) {
        // A replace keeps the previous pair: the installed files are simply overwritten.
        bool keepPrevious = state.pending == PENDING_REPLACE;
        if (!keepPrevious && platformPathExists(paths.signature) &&
            !renameStep(paths, "signature-to-previous", paths.signature, paths.previousSignature))
            return false;
        if (!keepPrevious && platformPathExists(paths.module) &&
            !renameStep(paths, "module-to-previous", paths.module, paths.previousModule))
            return false;
        if (!renameStep(paths, "signature-into-place", signature, paths.signature)) return false;
    }
    return renameStep(paths, "module-into-place", module, paths.module);
}

bool finishInstall(const InstallPaths& paths, UpdateState* state) {
    if (!renamePendingInstall(paths, *state) || !platformFlushDirectory(paths.dir)) return false;
    UpdateState done = *state;
    bool sameRelease = std::strcmp(done.pendingRelease.signatureDigest, done.installed.signatureDigest) == 0;
    if (done.pending == PENDING_INSTALL && done.installed.timestamp != 0) {
        done.previous = done.installed;
        done.previousHealthy = !done.onTrial;
    }
    // The release already installed, put in place again, keeps the verdict of its trial.
    if (!(done.pending == PENDING_REPLACE && sameRelease)) {
        done.onTrial = true;
        done.failedStarts = 0;
    }
    done.installed = done.pendingRelease;
    done.installedFingerprint[0] = '\0';
    if (done.installed.timestamp > done.floor) done.floor = done.installed.timestamp;
    done.pending = PENDING_NONE;
    if (!installStepAllowed("state-installed") || !writeStateDurably(paths, done)) return false;
    *state = done;
    return true;
}

// Previous module first, then its signature; each only while its ".previous" file is still there.
bool finishRollback(const InstallPaths& paths, UpdateState* state) {
    if (platformPathExists(paths.previousModule) &&
        !renameStep(paths, "previous-module-back", paths.previousModule, paths.module))
        return false;
    if (platformPathExists(paths.previousSignature) &&
        !renameStep(paths, "previous-signature-back", paths.previousSignature, paths.signature))
        return false;
    if (!platformFlushDirectory(paths.dir)) return false;
    UpdateState done = *state;
    if (done.pending == PENDING_ROLLBACK) withdrawRelease(&done, done.installed.timestamp);
    done.installed = done.previous;
    done.installedFingerprint[0] = '\0';
    // The release put back keeps the verdict it earned: on trial unless one of its starts was healthy.
    done.onTrial = !done.previousHealthy;
    done.failedStarts = 0;
    std::memset(&done.previous, 0, sizeof done.previous);
    done.previousHealthy = false;
    done.pending = PENDING_NONE;
    if (!installStepAllowed("state-rolled-back") || !writeStateDurably(paths, done)) return false;
    *state = done;
    return true;
}
}  // namespace

bool buildInstallPaths(const char* dir, const char* name, InstallPaths* paths) {
    return format(paths->dir, sizeof paths->dir, "%s%s", dir, "") &&
           format(paths->name, sizeof paths->name, "%s%s", name, "") &&
           format(paths->module, sizeof paths->module, "%s/%s", dir, name) &&
           format(paths->signature, sizeof paths->signature, "%s/%s.minisig", dir, name) &&
           format(paths->previousModule, sizeof paths->previousModule, "%s/%s.previous", dir, name) &&
           format(paths->previousSignature, sizeof paths->previousSignature, "%s/%s.minisig.previous", dir, name) &&
           format(paths->state, sizeof paths->state, "%s/%s.state", dir, name) &&
           format(paths->lock, sizeof paths->lock, "%s/%s.lock", dir, name) &&
           format(paths->temporaryPrefix, sizeof paths->temporaryPrefix, "%s%s", name, ".tmp-") &&
           format(paths->trialPrefix, sizeof paths->trialPrefix, "%s%s", name, ".trial-");
}

bool joinPath(const InstallPaths& paths, const char* name, char* path, size_t size) {
    return format(path, size, "%s/%s", paths.dir, name);
}

void setInstallStepHook(InstallStepHook hook) { g_stepHook = hook; }
bool installStepAllowed(const char* name) { return g_stepHook == nullptr || g_stepHook(name); }

PlatformFileLock* acquireInstallLock(const InstallPaths& paths, long long deadline, bool* busy) {
    for (;;) {
        bool held = false;
        if (PlatformFileLock* lock = platformTryLockFile(paths.lock, true, &held)) return lock;
        if (busy) *busy = held;
        if (!held) return nullptr;
        long long left = deadline - platformMonotonicMs();
        if (left <= 0) return nullptr;
        platformSleepMs(left < kLockPollMs ? static_cast<int>(left) : kLockPollMs);
    }
}

void releaseInstallLock(PlatformFileLock* lock) { platformUnlockFile(lock); }

bool createTemporary(const InstallPaths& paths, TemporaryFile* file) {
    file->exists = false;
    char unique[48];
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::snprintf(unique, sizeof unique, "%lu-%u-%lld", platformProcessId(), ++g_temporaryCounter,
                      platformMonotonicMs() % 1000000);
        if (!format(file->name, sizeof file->name, "%s%s", paths.temporaryPrefix, unique) ||
            !joinPath(paths, file->name, file->path, sizeof file->path))
            return false;
        if (platformCreateExclusive(file->path)) {
            file->exists = true;
            return true;
        }
        if (!platformPathExists(file->path)) return false;  // not a clash: the folder refuses
    }
    return false;
}

void removeTemporary(TemporaryFile* file) {
    if (file->exists && (platformRemoveFile(file->path) || !platformPathExists(file->path))) file->exists = false;
}

void removeStaleTemporaries(const InstallPaths& paths) {
    platformListDirectory(paths.dir, paths.temporaryPrefix, removeStale, const_cast<InstallPaths*>(&paths));
}

bool writeStateDurably(const InstallPaths& paths, const UpdateState& state) {
    char text[4096];
    if (!formatUpdateState(state, text, sizeof text)) return false;
    TemporaryFile file;
    if (!createTemporary(paths, &file)) return false;
    std::FILE* out = std::fopen(file.path, "wb");
    bool written = out != nullptr && std::fputs(text, out) >= 0;
    if (out != nullptr && std::fclose(out) != 0) written = false;
    written = written && platformFlushFile(file.path) && platformReplaceFile(file.path, paths.state) &&
              platformFlushDirectory(paths.dir);
    if (written) file.exists = false;
    removeTemporary(&file);
    return written;
}

bool installRelease(const InstallPaths& paths, UpdateState* state, TemporaryFile* module, TemporaryFile* signature,
                    const ReleaseRecord& release, bool keepPrevious) {
    if (!installStepAllowed("flush") || !platformFlushFile(module->path) || !platformFlushFile(signature->path))
        return false;
    UpdateState pending = *state;
    pending.pending = keepPrevious ? PENDING_REPLACE : PENDING_INSTALL;
    pending.pendingRelease = release;
    std::snprintf(pending.pendingModule, sizeof pending.pendingModule, "%s", module->name);
    std::snprintf(pending.pendingSignature, sizeof pending.pendingSignature, "%s", signature->name);
    if (!installStepAllowed("state-pending") || !writeStateDurably(paths, pending)) return false;
    *state = pending;
    // From here the recorded install owns the temporary files; finishing it consumes them.
    module->exists = false;
    signature->exists = false;
    return finishInstall(paths, state);
}

bool finishPendingTransaction(const InstallPaths& paths, UpdateState* state) {
    if (state->pending == PENDING_INSTALL || state->pending == PENDING_REPLACE) return finishInstall(paths, state);
    if (state->pending == PENDING_ROLLBACK || state->pending == PENDING_RESTORE) return finishRollback(paths, state);
    return true;
}

bool rollBackRelease(const InstallPaths& paths, UpdateState* state, bool withdraw) {
    UpdateState pending = *state;
    pending.pending = withdraw ? PENDING_ROLLBACK : PENDING_RESTORE;
    if (!installStepAllowed("state-rollback") || !writeStateDurably(paths, pending)) return false;
    *state = pending;
    return finishRollback(paths, state);
}
