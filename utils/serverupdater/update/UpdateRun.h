// One update's working set, and the checks that its steps share: a pair's verification, the
// installed pair checked once, the clock's bound on timestamps, the state written. For the update's
// own units (Update.cpp, CrashLoopGuard.cpp, ModuleChoice.cpp) only; it may not change the state
// itself (UpdateState.h has its changes) nor fetch anything.
#pragma once

#include "CWebSocket.h"
#include "Download.h"
#include "Install.h"
#include "ModuleVerifier.h"
#include "Update.h"
#ifdef ZUB_TLS
#include "TlsStream.h"
#endif

const size_t kMaxPublicKeys = 16;

struct TrustedKeys {
    MinisignPublicKey keys[kMaxPublicKeys];
    size_t count;
};

// What verification found of a module and its signature.
struct PairCheck {
    VerifyResult result;
    ReleaseRecord release;
};

struct UpdateRun {
    const UpdateSettings& settings;
    long long deadline;
    TrustedKeys keys;
    InstallPaths paths;
    UpdateState state;
    bool installedChecked;
    PairCheck installed;            // the pair at the load command's name, once checked
    bool installedFingerprintSeen;  // installed was hashed: its file as it was then
    char installedFingerprint[kFingerprintSize];
    DownloadProgress progress;
    char userAgent[sizeof(CWebSocket::userAgent)];
    long long rolledBack;  // the release this start rolled back or withdrew (0: none): its line said it all
    bool placeDrawn;       // this start drew the rollout place: the state is written when it waits
    // The system's authorities (Windows: the mark that the system checks each chain) or the pinned
    // ones, made at the update's first https URL and kept for the rest of it.
#ifdef ZUB_TLS
    OwnedTlsCaList cas;
#else
    struct {
    } cas;  // no https without TLS
#endif
};

enum FetchOutcome { FETCH_INSTALLED, FETCH_CURRENT, FETCH_WAITING, FETCH_REFUSED };

// A timestamp further ahead of the server's clock than the bound; none when the clock is unknown.
bool aheadOfClock(const UpdateRun& run, long long timestamp);
// The newer of two installed releases that lies within the bound of the clock (0: neither): the
// lowest floor that still bars every release older than one actually installed.
long long newestWithinClock(const UpdateRun& run, long long installed, long long previous);

PairCheck checkPair(const UpdateRun& run, const char* module, const char* signature);
// The installed pair, checked once it is needed; run.installedChecked cleared makes it checked again.
const PairCheck& installedPair(UpdateRun& run);

// The state written durably; false, with its line, when it could not be.
bool saveState(UpdateRun& run);
