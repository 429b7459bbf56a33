// The install of a verified release into the add-ons folder, safe against a second server process
// on the same folder and against a death at any instant:
// - one installer at a time, under an OS lock on a lock file that dies with its process;
// - temporary files of one's own, created exclusively, flushed before they are renamed into place;
// - module and signature renamed as one transaction: the state file records the install before the
//   first rename, and a start that finds it recorded finishes it, whatever instant cut it short.
//   The pair before is kept beside it as ".previous", for a rollback. A file that another program
//   holds stops a transaction before the rename that needs it, so that every start finds a verified
//   pair at the load command's name, or the previous pair whole.
#pragma once

#include <stddef.h>

#include "UpdateState.h"

struct PlatformFileLock;

const size_t kInstallPathSize = 1024;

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

// One console line for a file of the updater's that the system will not let it change now (held
// open by another program, or locked), once per update.
void reportFileInTheWay(const char* path, const char* consequence);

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
// The files of an install that the state records stay.
void removeStaleTemporaries(const InstallPaths& paths, const UpdateState& state);

// The state file, written as the modules are: own temporary file, flushed, renamed, folder flushed.
bool writeStateDurably(const InstallPaths& paths, const UpdateState& state);

// Installs the verified pair in the two temporary files as `release`: flushes them, keeps the
// installed pair under second names when keepInstalled (it is verified, and becomes the previous
// pair), records the install in the state, renames, and records the result. Without keepInstalled
// the installed pair is replaced (it does not verify, is withdrawn, or is this very release): the
// previous pair stays as it was, and this release, when it was the installed one, keeps its trial. True when the new
// pair is in place, also when the previous pair is left for a later start; false, with the state and the folder left
// for finishPendingTransaction, when the new pair is not in place.
bool installRelease(const InstallPaths& paths, UpdateState* state, TemporaryFile* module, TemporaryFile* signature,
                    const ReleaseRecord& release, bool keepInstalled);
// The installed signature as a recorded install keeps it until it is the previous one; false when
// no install is recorded.
bool keptSignaturePath(const InstallPaths& paths, const UpdateState& state, char* path, size_t size);
// Finishes an install or rollback that the state records as under way; true when none was, or it
// is now finished. Called under the lock before anything reads the installed pair.
bool finishPendingTransaction(const InstallPaths& paths, UpdateState* state);
// Puts the previous pair back in place of the installed one; withdraw: the installed release is
// never installed again (a rollback after failed starts, not the repair of a damaged pair).
bool rollBackRelease(const InstallPaths& paths, UpdateState* state, bool withdraw);
