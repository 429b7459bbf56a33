// The crash-loop guard's view of one server start. A newly installed release is on trial until a
// start of it is healthy: ServerActivate came and the set time of game frames passed, or the server
// unloaded the plugin cleanly after ServerActivate. Each start of a release on trial holds a start
// mark in the add-ons folder, a file locked by its process: a later start that can lock it knows
// that process died before it was healthy, and counts a failed start.
#pragma once

#include "Install.h"

// Start marks of processes that died; each is counted once and removed. Under the install lock.
int collectFailedStarts(const InstallPaths& paths);

// Sets this process's start mark for the installed release `release` (under the install lock), to
// be settled by the callbacks below. healthyAfterMs: game-frame time after ServerActivate.
void beginTrialStart(const InstallPaths& paths, const ReleaseRecord& release, long long healthyAfterMs);

// The plugin's callbacks; cheap when no trial is under way (one flag test per frame).
void trialOnServerActivate();
void trialOnGameFrame();
void trialOnUnload();
