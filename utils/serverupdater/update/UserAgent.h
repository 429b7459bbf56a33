// The User-Agent of the update's requests: what the maker's access logs tell of the fleet, and
// nothing that names a server or its operator. scripts/fleet-report reads it; its form is fixed:
//   zub-updater/VERSION (TARGET; release=T|none; state=STATE)
// STATE is healthy, trial, rolled-back:T (running a release below T, which it withdrew), or
// withdrawn:T (nothing installed; T withdrawn), or waiting:T (a newer release T waits for this
// server's turn in its rollout).
#pragma once

#include <stddef.h>

#include "UpdateState.h"

// Pure: the text into out; false (out empty) when it does not fit.
bool formatUpdaterUserAgent(const char* version, const char* target, const UpdateState& state, char* out, size_t size);
