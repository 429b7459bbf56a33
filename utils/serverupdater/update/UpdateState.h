// The updater's state file in the add-ons folder: plain "key=value" lines that an operator can read.
// It holds what the files beside it cannot tell: the rollback floor (the newest release ever
// installed, never lowered but for one left past the clock by a release signed ahead of it), the
// installed and previous releases, the trial of a new release and whether the previous release
// passed its own, the releases withdrawn after failed starts, an install under way, and this server's
// place in a phased rollout with the release that waits for its turn.
#pragma once

#include <stddef.h>

const size_t kSignatureDigestChars = 64;  // hex of a BLAKE2b-256 of the signature file
const size_t kMaxWithdrawn = 16;
const size_t kStateNameSize = 128;
const size_t kFingerprintSize = 128;

struct ReleaseRecord {
    long long timestamp;                              // the signature's trusted timestamp; 0: none
    char signatureDigest[kSignatureDigestChars + 1];  // "" when none
};

// An install or rollback whose renames may have been cut short; replayed at the next start.
// A rollback withdraws the installed release; a restore (the installed pair failed its check) does not.
// An install keeps the installed pair (verified) as the previous one; a replace installs over an
// installed pair that is not kept (none, one that does not verify, a withdrawn one), and the
// previous pair stays as it was.
enum PendingKind { PENDING_NONE = 0, PENDING_INSTALL, PENDING_ROLLBACK, PENDING_RESTORE, PENDING_REPLACE };

struct UpdateState {
    long long floor;
    ReleaseRecord installed;
    // What the system told of the installed module file when the updater last proved it by its hash.
    char installedFingerprint[kFingerprintSize];
    ReleaseRecord previous;
    bool previousHealthy;  // a start of the previous release was healthy: put back, it is not on trial
    bool onTrial;          // the installed release has not had a healthy start yet
    int failedStarts;      // starts of the release on trial that died before they were healthy
    long long withdrawn[kMaxWithdrawn];
    size_t withdrawnCount;
    PendingKind pending;
    ReleaseRecord pendingRelease;        // PENDING_INSTALL, PENDING_REPLACE: the release being installed
    char pendingModule[kStateNameSize];  // its temporary files, by name within the folder
    char pendingSignature[kStateNameSize];
    long long rolloutPlace;    // millionths of a rollout's period, drawn once (Rollout.h); -1: none yet
    long long waitingRelease;  // a newer release waiting for this server's turn (0: none), and its period
    long long waitingPeriod;
};

void clearUpdateState(UpdateState* state);

enum StateReadResult { STATE_READ_OK, STATE_MISSING, STATE_DAMAGED };

// Pure: the text of a state file, and back. Parsing refuses anything it does not know: a missing
// version line, another version, an unknown key, a malformed value.
bool parseUpdateState(const char* text, size_t length, UpdateState* out);
// Null-terminated text in buffer; false when it does not fit.
bool formatUpdateState(const UpdateState& state, char* buffer, size_t size);

StateReadResult readUpdateState(const char* path, UpdateState* out);

bool isWithdrawn(const UpdateState& state, long long timestamp);
// Adds the timestamp; the oldest entry gives way when the list is full (the floor bars it anyway).
void withdrawRelease(UpdateState* state, long long timestamp);

// The state's changes, one per event; the other units call these and set no field themselves.
// Those that return bool say whether anything changed (the caller then writes the state).

// A state made again from the verified pairs in the folder (previous: null when none verifies);
// neither is on trial, for nothing is known of their starts.
void rebuiltFromPairs(UpdateState* state, const ReleaseRecord& installed, const ReleaseRecord* previous,
                      long long floor);
// A floor raised past the clock by a release signed far ahead of it, brought down to floor.
void runawayFloorLowered(UpdateState* state, long long floor);
// A healthy start of the installed release: its trial ends. False when it was not on trial.
bool trialPassed(UpdateState* state);
// A healthy start of the previous release, kept for the day it is put back.
bool previousTrialPassed(UpdateState* state);
// Starts of the release on trial that died before they were healthy; the count stops at the most
// the file holds.
bool failedStartsCounted(UpdateState* state, int count);
// This server's place in every rollout, drawn once; false (nothing kept) for a place out of range.
bool rolloutPlaceDrawn(UpdateState* state, long long place);
// A newer release waits for this server's turn in its rollout of period seconds.
bool waitingForTurn(UpdateState* state, long long release, long long period);
// Nothing waits any more: its turn came, or the host serves the installed release again.
bool waitForgotten(UpdateState* state);
// The installed release withdrawn with no verified release before it to roll back to.
void withdrawnWithoutRollback(UpdateState* state);
// The previous pair as its files show it; its health is kept only when it is the release the state names.
void previousPairFound(UpdateState* state, const ReleaseRecord& previous);
// Another verified pair put at the load command's name by hand: the state follows the files, and
// nothing unknown is on trial. The floor rises to it when raiseFloor (it is not dated past the clock).
void replacedByHand(UpdateState* state, const ReleaseRecord& installed, bool raiseFloor);
// What the system tells of the installed module file, once it was proven by its hash.
bool fingerprintNoted(UpdateState* state, const char* fingerprint);
// An install of release from the two temporary files, recorded before its first rename: it keeps
// the installed pair as the previous one (keepInstalled), or replaces it.
void installRecorded(UpdateState* state, const ReleaseRecord& release, const char* moduleName,
                     const char* signatureName, bool keepInstalled);
// The recorded install's new pair in place (keptInstalled: the installed pair was kept to become the
// previous one): the release is installed, on trial, unless it replaced its own damaged pair.
void installPlaced(UpdateState* state, bool keptInstalled);
// The recorded install done, the previous pair in its slot.
void installFinished(UpdateState* state);
// The previous pair put back, recorded before its renames; withdraw: the installed release is
// never installed again (a rollback, not the restore of a damaged pair).
void rollbackRecorded(UpdateState* state, bool withdraw);
// The recorded rollback or restore done: the previous release is the installed one.
void rolledBack(UpdateState* state);
