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
