#include "Install.h"

#include <cstdio>
#include <cstring>

#include "Platform.h"
#include "PlatformFiles.h"
#include "tier0/tier0.h"

namespace {
InstallStepHook g_stepHook = nullptr;
unsigned g_temporaryCounter = 0;
const int kLockPollMs = 25;

bool format(char* out, size_t size, const char* pattern, const char* a, const char* b) {
    int length = std::snprintf(out, size, pattern, a, b);
    // snprintf returns the length the whole text needs, so a result equal to size was already cut
    // by one character. An empty text counts as a failure too.
    return length > 0 && static_cast<size_t>(length) < size;
}

// The first file that stood in the way of this update, said once.
char g_reportedInTheWay[kInstallPathSize];

void reportInTheWay(const char* path, const char* consequence) {
    if (std::strcmp(g_reportedInTheWay, path) == 0) return;
    std::snprintf(g_reportedInTheWay, sizeof g_reportedInTheWay, "%s", path);
    Msg("[ZUB Updater] %s is in use by another program or cannot be changed: %s\n", path, consequence);
}

const char kLaterInstall[] = "the install is finished at a later start";
const char kLaterRollback[] = "the release before is put back at a later start";

// A copy of from in a new temporary file of this process, flushed: for a file that can be read but
// not moved.
bool copyToTemporary(const InstallPaths& paths, const char* from, TemporaryFile* copy) {
    if (!createTemporary(paths, copy)) return false;
    std::FILE* in = platformOpenFile(from, "rb");
    std::FILE* out = in != nullptr ? platformOpenFile(copy->path, "wb") : nullptr;
    bool copied = out != nullptr;
    char buffer[16384];
    while (copied) {
        size_t got = std::fread(buffer, 1, sizeof buffer, in);
        if (got > 0 && std::fwrite(buffer, 1, got, out) != got) copied = false;
        if (got < sizeof buffer) {
            copied = copied && !std::ferror(in);
            break;
        }
    }
    if (out != nullptr && std::fclose(out) != 0) copied = false;
    if (in != nullptr) std::fclose(in);
    copied = copied && platformFlushFile(copy->path);
    if (!copied) removeTemporary(copy);
    return copied;
}

// Renames from onto to. Windows refuses to replace a module that a process has loaded, but lets it
// be renamed: such a target is moved aside under a temporary name, removed once no process holds it
// (here or at a later start), and put back when from still cannot take its place.
bool replaceMovingAside(const InstallPaths& paths, const char* from, const char* to) {
    if (platformReplaceFile(from, to)) return true;
    if (!platformPathExists(to) || !platformPathExists(from)) return false;
    TemporaryFile aside;
    if (!createTemporary(paths, &aside) || !platformReplaceFile(to, aside.path)) {
        removeTemporary(&aside);
        return false;
    }
    if (platformReplaceFile(from, to)) {
        removeTemporary(&aside);
        return true;
    }
    if (platformReplaceFile(aside.path, to)) aside.exists = false;
    return false;  // a target that could not go back stays aside, for a later start to remove
}

// Moves from onto to. A target that the system will not let go stops the move before anything
// changes; a source that it will not let go is copied, and stays until a later start removes it.
bool moveReplacing(const InstallPaths& paths, const char* from, const char* to, const char* consequence) {
    if (platformFileHeld(to)) {
        reportInTheWay(to, consequence);
        return false;
    }
    if (!platformFileHeld(from)) return replaceMovingAside(paths, from, to);
    TemporaryFile copy;
    if (!copyToTemporary(paths, from, &copy)) {
        reportInTheWay(from, consequence);
        return false;
    }
    bool moved = replaceMovingAside(paths, copy.path, to);
    if (moved) copy.exists = false;
    removeTemporary(&copy);
    if (moved) platformRemoveFile(from);
    return moved;
}

// True when none of the files is held; else the first one is said.
bool filesFree(const char* const* files, size_t count, const char* consequence) {
    for (size_t i = 0; i < count; ++i) {
        if (platformPathExists(files[i]) && platformFileHeld(files[i])) {
            reportInTheWay(files[i], consequence);
            return false;
        }
    }
    return true;
}

// True when each file that cannot be moved can at least be copied; else the first one is said.
bool sourcesUsable(const char* const* files, size_t count, const char* consequence) {
    for (size_t i = 0; i < count; ++i) {
        if (!platformPathExists(files[i]) || !platformFileHeld(files[i])) continue;
        std::FILE* file = platformOpenFile(files[i], "rb");
        if (file == nullptr) {
            reportInTheWay(files[i], consequence);
            return false;
        }
        std::fclose(file);
    }
    return true;
}

// One rename of a transaction, behind the tests' hook.
bool renameStep(const InstallPaths& paths, const char* name, const char* from, const char* to,
                const char* consequence) {
    return installStepAllowed(name) && moveReplacing(paths, from, to, consequence);
}

// The files of a recorded install: its two temporary files, and the installed pair kept under
// names of the same temporary signature (so that they live and go with the record) until it is the
// previous pair.
const char kKeptModuleSuffix[] = "-installed";
const char kKeptSignatureSuffix[] = "-installed.minisig";

struct PendingFiles {
    char module[kInstallPathSize];
    char signature[kInstallPathSize];
    char keptModule[kInstallPathSize];
    char keptSignature[kInstallPathSize];
};

bool pendingFiles(const InstallPaths& paths, const char* moduleName, const char* signatureName, PendingFiles* files) {
    return joinPath(paths, moduleName, files->module, sizeof files->module) &&
           joinPath(paths, signatureName, files->signature, sizeof files->signature) &&
           format(files->keptModule, sizeof files->keptModule, "%s%s", files->signature, kKeptModuleSuffix) &&
           format(files->keptSignature, sizeof files->keptSignature, "%s%s", files->signature, kKeptSignatureSuffix);
}

// The signature's own name, or a kept file named after it.
bool isPendingSignatureFile(const char* name, const char* signature) {
    size_t length = std::strlen(signature);
    if (std::strncmp(name, signature, length) != 0) return false;
    const char* rest = name + length;
    return *rest == '\0' || std::strcmp(rest, kKeptModuleSuffix) == 0 || std::strcmp(rest, kKeptSignatureSuffix) == 0;
}

struct StaleScan {
    const InstallPaths* paths;
    const UpdateState* state;
};

void removeStale(const char* name, void* context) {
    const StaleScan* scan = static_cast<const StaleScan*>(context);
    const UpdateState* state = scan->state;
    // The files of a recorded install stay until it is finished: its module, its signature and the
    // kept pair named after that signature.
    if ((state->pending == PENDING_INSTALL || state->pending == PENDING_REPLACE) &&
        (std::strcmp(name, state->pendingModule) == 0 || isPendingSignatureFile(name, state->pendingSignature)))
        return;
    char path[kInstallPathSize];
    if (joinPath(*scan->paths, name, path, sizeof path)) platformRemoveFile(path);
}

// A second name for the installed file (a hard link, else a copy), so that the new file can
// replace it in one rename while it stays whole for the previous slot.
bool keepInstalledFile(const InstallPaths& paths, const char* from, const char* kept) {
    if (platformLinkFile(from, kept)) return true;
    TemporaryFile copy;
    if (!copyToTemporary(paths, from, &copy)) return false;
    if (platformReplaceFile(copy.path, kept)) return true;
    removeTemporary(&copy);
    return false;
}

// The new pair into place, signature first: the module at the load command's name is replaced in
// one rename, last, and until then the installed module stays there beside its kept signature.
bool placeNewPair(const InstallPaths& paths, const PendingFiles& files) {
    const char* const targets[] = {paths.module, paths.signature};
    const char* const sources[] = {files.module, files.signature};
    if (!filesFree(targets, 2, kLaterInstall) || !sourcesUsable(sources, 2, kLaterInstall)) return false;
    if (platformPathExists(files.signature) &&
        !renameStep(paths, "signature-into-place", files.signature, paths.signature, kLaterInstall))
        return false;
    return !platformPathExists(files.module) ||
           renameStep(paths, "module-into-place", files.module, paths.module, kLaterInstall);
}

// The kept pair into the previous slot, module first; the pair there before stays whole until
// both files can move.
bool keepPreviousPair(const InstallPaths& paths, const PendingFiles& files) {
    const char* const targets[] = {paths.previousModule, paths.previousSignature};
    if (!platformPathExists(files.keptModule) && !platformPathExists(files.keptSignature)) return true;
    const char* const sources[] = {files.keptModule, files.keptSignature};
    if (!filesFree(targets, 2, kLaterInstall) || !sourcesUsable(sources, 2, kLaterInstall)) return false;
    if (platformPathExists(files.keptModule) &&
        !renameStep(paths, "module-to-previous", files.keptModule, paths.previousModule, kLaterInstall))
        return false;
    return !platformPathExists(files.keptSignature) ||
           renameStep(paths, "signature-to-previous", files.keptSignature, paths.previousSignature, kLaterInstall);
}

// A recorded install in two halves, each state written after its renames: the new pair in place
// (the release is installed, on trial), then the installed pair before it made the previous one.
// Each rename is done only while its source is there, so a later start picks up where one stopped.
// A replace keeps nothing of the installed pair: its first half, done again, leaves the same state.
bool finishInstall(const InstallPaths& paths, UpdateState* state) {
    PendingFiles files;
    if (!pendingFiles(paths, state->pendingModule, state->pendingSignature, &files)) return false;
    bool placedBefore = state->pending == PENDING_INSTALL &&
                        std::strcmp(state->installed.signatureDigest, state->pendingRelease.signatureDigest) == 0;
    if (!placedBefore) {
        if (!placeNewPair(paths, files) || !platformFlushDirectory(paths.dir)) return false;
        // The kept pair is there only when the installed one was verified: it becomes the previous.
        bool kept = platformPathExists(files.keptModule) || platformPathExists(files.keptSignature);
        // The installed pair, when it was kept, becomes the previous one with the verdict of its trial.
        UpdateState placed = *state;
        installPlaced(&placed, kept);
        if (!installStepAllowed("state-installed") || !writeStateDurably(paths, placed)) return false;
        *state = placed;
    }
    if (!keepPreviousPair(paths, files) || !platformFlushDirectory(paths.dir)) return false;
    UpdateState done = *state;
    installFinished(&done);
    if (!installStepAllowed("state-done") || !writeStateDurably(paths, done)) return false;
    *state = done;
    platformRemoveFile(files.module);  // left only where a copy took its place
    platformRemoveFile(files.signature);
    return true;
}

// Previous module first, then its signature; each only while its ".previous" file is still there.
// The installed pair's names must be free first: a rollback that cannot replace them changes nothing.
bool finishRollback(const InstallPaths& paths, UpdateState* state) {
    const char* const targets[] = {paths.module, paths.signature};
    const char* const sources[] = {paths.previousModule, paths.previousSignature};
    if (!filesFree(targets, 2, kLaterRollback) || !sourcesUsable(sources, 2, kLaterRollback)) return false;
    if (platformPathExists(paths.previousModule) &&
        !renameStep(paths, "previous-module-back", paths.previousModule, paths.module, kLaterRollback))
        return false;
    if (platformPathExists(paths.previousSignature) &&
        !renameStep(paths, "previous-signature-back", paths.previousSignature, paths.signature, kLaterRollback))
        return false;
    if (!platformFlushDirectory(paths.dir)) return false;
    UpdateState done = *state;
    rolledBack(&done);
    if (!installStepAllowed("state-rolled-back") || !writeStateDurably(paths, done)) return false;
    *state = done;
    return true;
}
}  // namespace

bool buildInstallPaths(const char* dir, const char* name, InstallPaths* paths) {
    // Stops at the first path that doesn't fit and leaves the later fields unwritten, so paths is
    // usable only after true.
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

bool keptSignaturePath(const InstallPaths& paths, const UpdateState& state, char* path, size_t size) {
    PendingFiles files;
    if (state.pending != PENDING_INSTALL || !pendingFiles(paths, state.pendingModule, state.pendingSignature, &files))
        return false;
    return format(path, size, "%s%s", files.keptSignature, "");
}

void reportFileInTheWay(const char* path, const char* consequence) { reportInTheWay(path, consequence); }

PlatformFileLock* acquireInstallLock(const InstallPaths& paths, long long deadline, bool* busy) {
    g_reportedInTheWay[0] = '\0';
    for (;;) {
        bool held = false;
        if (PlatformFileLock* lock = platformTryLockFile(paths.lock, true, &held)) return lock;
        // Open elsewhere without sharing: waited for as for another server's lock.
        if (!held) held = platformFileHeld(paths.lock);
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
        // The process id keeps processes apart and the counter keeps calls within one apart; the
        // clock part helps against a leftover from an earlier process with the same id. The result
        // looks like "4120-3-51234".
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
    // The flag stays set while the file is still there, so a later call can try again.
    if (file->exists && (platformRemoveFile(file->path) || !platformPathExists(file->path))) file->exists = false;
}

void removeStaleTemporaries(const InstallPaths& paths, const UpdateState& state) {
    StaleScan scan = {&paths, &state};
    platformListDirectory(paths.dir, paths.temporaryPrefix, removeStale, &scan);
}

bool writeStateDurably(const InstallPaths& paths, const UpdateState& state) {
    char text[4096];
    if (!formatUpdateState(state, text, sizeof text)) return false;
    if (platformFileHeld(paths.state)) {
        reportInTheWay(paths.state, "the updater's state is not written now");
        return false;
    }
    TemporaryFile file;
    if (!createTemporary(paths, &file)) return false;
    std::FILE* out = platformOpenFile(file.path, "wb");
    bool written = out != nullptr && std::fputs(text, out) >= 0;
    if (out != nullptr && std::fclose(out) != 0) written = false;
    // A state that a scanner has open (with delete sharing) is moved aside rather than replaced.
    written = written && platformFlushFile(file.path) && replaceMovingAside(paths, file.path, paths.state) &&
              platformFlushDirectory(paths.dir);
    if (written) file.exists = false;
    removeTemporary(&file);
    return written;
}

bool installRelease(const InstallPaths& paths, UpdateState* state, TemporaryFile* module, TemporaryFile* signature,
                    const ReleaseRecord& release, bool keepInstalled) {
    if (!installStepAllowed("flush") || !platformFlushFile(module->path) || !platformFlushFile(signature->path))
        return false;
    PendingFiles files;
    if (!pendingFiles(paths, module->name, signature->name, &files)) return false;
    if (keepInstalled) {
        // Removed with the temporary files when the install stops before it is recorded.
        bool kept = installStepAllowed("keep-installed") &&
                    keepInstalledFile(paths, paths.signature, files.keptSignature) &&
                    keepInstalledFile(paths, paths.module, files.keptModule);
        if (!kept) {
            const char* const installed[] = {paths.signature, paths.module};
            filesFree(installed, 2, kLaterInstall);
            platformRemoveFile(files.keptSignature);
            return false;
        }
    }
    UpdateState pending = *state;
    // Not kept (it does not verify, is withdrawn, or is this release): the installed pair is replaced.
    installRecorded(&pending, release, module->name, signature->name, keepInstalled);
    if (!installStepAllowed("state-pending") || !writeStateDurably(paths, pending)) {
        platformRemoveFile(files.keptModule);
        platformRemoveFile(files.keptSignature);
        return false;
    }
    *state = pending;
    // From here the recorded install owns the temporary files; finishing it consumes them.
    module->exists = false;
    signature->exists = false;
    if (finishInstall(paths, state)) return true;
    // An install's first half recorded: the new pair is in place, the previous one left for later.
    // A replace of this very release names it installed from the start, so it counts only finished.
    return state->pending == PENDING_INSTALL &&
           std::strcmp(state->installed.signatureDigest, release.signatureDigest) == 0;
}

bool finishPendingTransaction(const InstallPaths& paths, UpdateState* state) {
    if (state->pending == PENDING_INSTALL || state->pending == PENDING_REPLACE) return finishInstall(paths, state);
    if (state->pending == PENDING_ROLLBACK || state->pending == PENDING_RESTORE) return finishRollback(paths, state);
    return true;
}

bool rollBackRelease(const InstallPaths& paths, UpdateState* state, bool withdraw) {
    UpdateState pending = *state;
    rollbackRecorded(&pending, withdraw);
    if (!installStepAllowed("state-rollback") || !writeStateDurably(paths, pending)) return false;
    *state = pending;
    return finishRollback(paths, state);
}
