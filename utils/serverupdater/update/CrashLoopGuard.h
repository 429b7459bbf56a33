// The crash-loop guard of one update, under the install lock: the start marks counted into the state,
// and a release on trial that keeps dying rolled back or withdrawn.
#pragma once

#include "UpdateRun.h"

// A release on trial whose starts died the set number of times in a row is rolled back to the
// release before it and withdrawn, or withdrawn alone when no verified release is before it. Waits
// for a transaction under way: it comes first.
void guardAgainstCrashLoop(UpdateRun& run);
