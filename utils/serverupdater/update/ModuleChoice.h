// The choice of the verified pair that the engine loads, at the end of an update or without one.
#pragma once

#include "UpdateRun.h"

// Under the lock, after the fetch: true when a verified pair that is not withdrawn lies at the load
// command's name (the previous pair is put back in place of a damaged one when it can be). A pair
// put there by hand is taken into the state; a release on trial gets this start's mark.
bool chooseModuleToLoad(UpdateRun& run, FetchOutcome outcome);
// The pair in place, read and never written: without the lock, or with a state that another program
// holds.
bool loadReadOnly(UpdateRun& run);
// No lock: another server installs all the time (busy), or the folder cannot be written. Its line,
// then the pair in place as loadReadOnly takes it.
bool loadWithoutLock(UpdateRun& run, bool busy);
