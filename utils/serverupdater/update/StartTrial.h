// The crash-loop guard's view of one server start. A newly installed release is on trial until a
// start of it is healthy: ServerActivate came and the set time of game frames passed, or the server
// unloaded the plugin cleanly after ServerActivate. Each start of a release on trial holds a start
// mark in the add-ons folder, a file locked by its process and named by the release it runs:
// - a start that becomes healthy says so at once in its mark's name, without the install lock, so
//   that its health never waits for another server's install;
// - a later start (under the install lock) that can lock a mark not named healthy knows that its
//   process died before it was healthy, and counts a failed start of that release.
#pragma once

#include "Install.h"

// What the marks in the folder tell of the installed and the previous release. Marks of processes
// that died are removed; marks of a release that is neither are removed without a word.
struct TrialMarks {
    int failedStarts;       // of the installed release
    bool installedHealthy;  // a start of the installed release was healthy
    bool previousHealthy;   // a start of the previous release was healthy
};
// Under the install lock.
TrialMarks collectTrialMarks(const InstallPaths& paths, const UpdateState& state);

// Sets this process's start mark for the installed release `release`, to be settled by the
// callbacks below; also without the install lock. healthyAfterMs: game-frame time after ServerActivate.
void beginTrialStart(const InstallPaths& paths, const ReleaseRecord& release, long long healthyAfterMs);

// The plugin's callbacks; cheap when no trial is under way (one flag test per frame).
void trialOnServerActivate();
void trialOnGameFrame();
void trialOnUnload();
