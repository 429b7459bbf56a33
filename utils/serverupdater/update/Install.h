// The install of a verified release into the add-ons folder, safe against a second server process
// on the same folder and against a death at any instant:
// - one installer at a time, under an OS lock on a lock file that dies with its process;
// - temporary files of one's own, created exclusively, flushed before they are renamed into place;
// - module and signature renamed as one transaction: the state file records the install before the
//   first rename, and a start that finds it recorded finishes it, whatever instant cut it short.
//   The pair before is kept beside it as ".previous", for a rollback.
#pragma once

#include <stddef.h>

#include "UpdateState.h"

struct PlatformFileLock;

const size_t kInstallPathSize = 512;

struct InstallPaths {
    char dir[kInstallPathSize];     // "cstrike/addons"
    char name[kStateNameSize];      // "zubplugin_i486.so"
    char module[kInstallPathSize];  // dir/name: the file the load command names
    char signature[kInstallPathSize];
    char previousModule[kInstallPathSize];
    char previousSignature[kInstallPathSize];
    char state[kInstallPathSize];
    char lock[kInstallPathSize];
    char temporaryPrefix[kStateNameSize];  // "zubplugin_i486.so.tmp-": every temporary file's name begins so
    char trialPrefix[kStateNameSize];      // "zubplugin_i486.so.trial-": the start marks of a release on trial
};

// False when a path does not fit.
bool buildInstallPaths(const char* dir, const char* name, InstallPaths* paths);
// dir/name into path; false when it does not fit.
bool joinPath(const InstallPaths& paths, const char* name, char* path, size_t size);

// Tests stop or fail the install at a named step: the hook is called before each step, and a false
// answer makes that step fail as a failed rename or write would. Null (the default): no hook.
typedef bool (*InstallStepHook)(const char* step);
void setInstallStepHook(InstallStepHook hook);
bool installStepAllowed(const char* step);

// The folder's install lock, waited for until deadline (platformMonotonicMs) while another process
// holds it. Null when it held it all that time (*busy set) or the lock file cannot be opened, as in
// a read-only folder (*busy clear).
PlatformFileLock* acquireInstallLock(const InstallPaths& paths, long long deadline, bool* busy = nullptr);
void releaseInstallLock(PlatformFileLock* lock);

// A temporary file of this process, created empty and exclusively: its name within the folder and
// its path. Removed by its owner on every path; one left by a process that died is removed by
// removeStaleTemporaries, under the lock.
struct TemporaryFile {
    char name[kStateNameSize];
    char path[kInstallPathSize];
    bool exists;
};
bool createTemporary(const InstallPaths& paths, TemporaryFile* file);
void removeTemporary(TemporaryFile* file);
void removeStaleTemporaries(const InstallPaths& paths);

// The state file, written as the modules are: own temporary file, flushed, renamed, folder flushed.
bool writeStateDurably(const InstallPaths& paths, const UpdateState& state);

// Installs the verified pair in the two temporary files as `release`: flushes them, records the
// install in the state, renames, and records the result. False, with the state and the folder left
// for finishPendingInstall, when a step failed. keepPrevious: the installed pair does not verify, so
// it is overwritten rather than kept as the previous pair (which stays as it was); the release
// already installed, put in place again so, keeps its trial as it was.
bool installRelease(const InstallPaths& paths, UpdateState* state, TemporaryFile* module, TemporaryFile* signature,
                    const ReleaseRecord& release, bool keepPrevious);
// Finishes an install or rollback that the state records as under way; true when none was, or it
// is now finished. Called under the lock before anything reads the installed pair.
bool finishPendingTransaction(const InstallPaths& paths, UpdateState* state);
// Puts the previous pair back in place of the installed one; withdraw: the installed release is
// never installed again (a rollback after failed starts, not the repair of a damaged pair).
bool rollBackRelease(const InstallPaths& paths, UpdateState* state, bool withdraw);
