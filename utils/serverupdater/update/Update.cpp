// The update, top to bottom: the trusted keys; the folder's install lock; the state, with any install
// cut short finished; the crash-loop guard (CrashLoopGuard.cpp); fetch, verify and install the newest
// release from the build's hosts (UpdateHosts.cpp); then the choice of the verified pair that the
// engine loads (ModuleChoice.cpp). The state changes only through its transitions (UpdateState.h).
#include "Update.h"

#include <cstring>

#include <cstdio>

#include "BackgroundHasher.h"
#include "CrashLoopGuard.h"
#include "ModuleChoice.h"
#include "Platform.h"
#include "PlatformFiles.h"
#include "ReleaseTime.h"
#include "Rollout.h"
#include "UpdateHosts.h"
#include "UpdateRun.h"
#include "UserAgent.h"
#include "helpers.h"
#include "tier0/tier0.h"

namespace {
// A host that does not take the connection gives way to the next after this long.
const int kMirrorConnectMs = 3000;
// A slow update says what it waits for once it has run this long (and every 5 s after).
const long long kFirstProgressLineMs = 3000;

void reportRefusal(const char* reason) { Msg("[ZUB Updater] Module refused: %s\n", reason); }

// The trusted keys; false, with the console line, when the build holds none that can be used.
bool loadTrustedKeys(const char* publicKeys, TrustedKeys* keys) {
    VerifyResult result = parsePublicKeyList(publicKeys, keys->keys, kMaxPublicKeys, &keys->count);
    if (result == VERIFY_NO_KEYS)
        Msg("[ZUB Updater] No public key built in: every module is refused\n");
    else if (result != VERIFY_OK)
        Msg("[ZUB Updater] The built-in public keys are malformed: every module is refused\n");
    return result == VERIFY_OK;
}

// ---- The state ----

// A state that cannot be read is made again from the verified pairs in the folder; the floor is then
// the installed pair's timestamp (or the previous pair's, when the installed one is dated ahead of
// the clock). Neither is on trial: nothing is known of their starts.
void rebuildState(UpdateRun& run, StateReadResult why) {
    clearUpdateState(&run.state);
    const PairCheck& installed = installedPair(run);
    if (installed.result == VERIFY_OK) {
        PairCheck previous = checkPair(run, run.paths.previousModule, run.paths.previousSignature);
        const bool kept = previous.result == VERIFY_OK;
        rebuiltFromPairs(&run.state, installed.release, kept ? &previous.release : nullptr,
                         newestWithinClock(run, installed.release.timestamp, kept ? previous.release.timestamp : 0));
    }
    if (why == STATE_MISSING && installed.result != VERIFY_OK) return;  // a first update: nothing to record yet
    if (installed.result == VERIFY_OK)
        Msg("[ZUB Updater] The updater's state in %s was %s: rebuilt from the installed release %s\n", run.paths.state,
            why == STATE_MISSING ? "missing" : "damaged", releaseText(installed.release.timestamp).text);
    else
        Msg("[ZUB Updater] The updater's state in %s was damaged: started again (no verified module installed)\n",
            run.paths.state);
    saveState(run);
}

// A floor more than the bound ahead of the clock, raised by a release signed so before such
// signatures were refused, would bar every release for years: it comes down to the newest release
// installed within the bound, and no lower.
void lowerRunawayFloor(UpdateRun& run) {
    if (!aheadOfClock(run, run.state.floor)) return;
    const long long runaway = run.state.floor;
    runawayFloorLowered(&run.state,
                        newestWithinClock(run, run.state.installed.timestamp, run.state.previous.timestamp));
    Msg("[ZUB Updater] The rollback floor %s lies more than a day ahead of this server's clock: lowered to %s, so "
        "that releases dated within a day of the clock are taken\n",
        releaseText(runaway).text, run.state.floor != 0 ? releaseText(run.state.floor).text : "0");
    saveState(run);
}

// Under the lock: the state read (or rebuilt), an install cut short finished, stale files removed.
void loadState(UpdateRun& run) {
    StateReadResult read = readUpdateState(run.paths.state, &run.state);
    if (read != STATE_READ_OK)
        rebuildState(run, read);
    else if (!finishPendingTransaction(run.paths, &run.state))
        Msg("[ZUB Updater] Could not finish the install that an earlier start began in %s\n", run.paths.dir);
    lowerRunawayFloor(run);
    removeStaleTemporaries(run.paths, run.state);
}

// ---- Fetch, verify, install ----

void hashBody(void* hasher, const char* bytes, size_t length) {
    static_cast<BackgroundHasher*>(hasher)->update(bytes, length);
}

// One line for a download of the update that did not complete.
void reportDownloadFailure(const UpdateRun& run, int status, const char* shownPath, bool signature) {
    if (status == TRANSFER_TIME_BUDGET_EXCEEDED) {
        Msg("[ZUB Updater] Module refused: timed out (the update may take %lld ms)\n", run.settings.timeBudgetMs);
    } else if (status == TRANSFER_BODY_TOO_LARGE) {
        if (signature)
            reportRefusal("signature file too large");
        else
            Msg("[ZUB Updater] Module refused: too large (more than %lld bytes)\n", run.settings.maxModuleBytes);
    } else {
        printTransferFailure(status, shownPath);
    }
}

// An installed module that failed its check, replaced by release: one line.
void reportDamagedReplaced(VerifyResult damaged, bool sameRelease, const ReleaseRecord& release) {
    if (damaged == VERIFY_OK || damaged == VERIFY_NO_MODULE) return;
    if (sameRelease)
        Msg("[ZUB Updater] The installed module failed its check (%s): release %s is installed again, and the "
            "damaged file removed\n",
            verifyResultText(damaged), releaseText(release.timestamp).text);
    else
        Msg("[ZUB Updater] The installed module failed its check (%s): the damaged file is removed, not kept as "
            "the release before\n",
            verifyResultText(damaged));
}

// The verified pair in the two temporary files, installed as release. Only a verified installed
// pair of another release that is not withdrawn is kept, as the release before; any other is
// replaced, the previous pair staying as it was, and the release already installed, put in place
// again, keeps its trial as it was.
FetchOutcome installFetched(UpdateRun& run, TemporaryFile* module, TemporaryFile* signature,
                            const ReleaseRecord& release) {
    const PairCheck& installed = installedPair(run);
    const VerifyResult installedResult = installed.result;
    const bool sameRelease = std::strcmp(release.signatureDigest, run.state.installed.signatureDigest) == 0;
    bool keep = installed.result == VERIFY_OK && !isWithdrawn(run.state, installed.release.timestamp) &&
                std::strcmp(installed.release.signatureDigest, release.signatureDigest) != 0;
    if (installRelease(run.paths, &run.state, module, signature, release, keep)) {
        reportDamagedReplaced(installedResult, sameRelease, release);
        // Proven by its hash just now; what the system tells of it is taken in its place.
        run.installedChecked = true;
        run.installed.result = VERIFY_OK;
        run.installed.release = release;
        run.installedFingerprintSeen =
            platformFileFingerprint(run.paths.module, run.installedFingerprint, sizeof run.installedFingerprint);
        return FETCH_INSTALLED;
    }
    // Once recorded, the install is finished at a later start.
    Msg("[ZUB Updater] Could not install the new module in %s\n", run.paths.module);
    run.installedChecked = false;
    return FETCH_REFUSED;
}

// The User-Agent of this start's requests, from the state as the crash-loop guard left it.
const char* userAgentOf(UpdateRun& run) {
    if (run.settings.target == nullptr ||
        !formatUpdaterUserAgent(ZUB_VERSION, run.settings.target, run.state, run.userAgent, sizeof run.userAgent))
        return nullptr;
    return run.userAgent;
}

// GET url into file, within the budget; true when a 200 answer came whole, else false after its line.
bool fetchInto(UpdateRun& run, const UpdateHost& host, const char* url, const TemporaryFile& file, long long maxBytes,
               BackgroundHasher* hasher, bool signature) {
    run.progress.host = host.name;
    const char* shown = std::strrchr(url, '/') + 1;
    DownloadSettings download = {
        url,           file.path, run.deadline, maxBytes,        host.last ? 0 : kMirrorConnectMs,
        &run.progress, shown,     nullptr,      userAgentOf(run)};
#ifdef ZUB_TLS
    // Pinned roots are the only authorities, also where an http host redirects to https.
    const char* pinned = run.settings.pinnedRoots;
    bool pinning = pinned != nullptr && pinned[0] != '\0';
    if (pinning || stricmpn(url, "https://", 8) == 0) {
        if (run.cas == nullptr)
            run.cas.reset(pinning ? tlsCaListFromBytes(pinned, std::strlen(pinned)) : tlsLoadSystemCaList());
        if (run.cas == nullptr) {
            // Never the system's in their place: no authority at all.
            reportDownloadFailure(run, pinning ? TRANSFER_TLS_UNKNOWN_CA : TRANSFER_OUT_OF_MEMORY,
                                  signature ? run.paths.signature : run.paths.module, signature);
            return false;
        }
        download.caList = run.cas.get();
    }
#endif
    DownloadResult result = downloadWithin(download, hasher ? hashBody : nullptr, hasher);
    if (result.transferStatus != TRANSFER_OK) {
        reportDownloadFailure(run, result.transferStatus, signature ? run.paths.signature : run.paths.module,
                              signature);
        return false;
    }
    if (result.httpStatus == 0) {
        // No status line came: garbage, or a connection closed inside the head.
        reportRefusal("the update server's answer is not HTTP");
        return false;
    }
    if (result.httpStatus == 200) return true;
    if (signature)
        reportRefusal(verifyResultText(VERIFY_NO_SIGNATURE));
    else
        Msg("[ZUB Updater] Module refused: the update server answered HTTP %d instead of the module\n",
            result.httpStatus);
    return false;
}

// Everything the signature alone tells, before the module is asked for: a known key, the trusted
// comment's own signature, the module's file name, a timestamp not ahead of the clock by more than
// the bound, not below the floor and not withdrawn.
bool acceptSignature(UpdateRun& run, const TemporaryFile& file, MinisignSignature* parsed, ReleaseRecord* release) {
    std::memset(release, 0, sizeof *release);
    VerifyResult result = loadSignatureFile(file.path, parsed);
    if (result == VERIFY_OK)
        result = verifySignatureAlone(parsed, run.settings.moduleFileName, run.keys.keys, run.keys.count,
                                      &release->timestamp);
    if (result == VERIFY_OK && aheadOfClock(run, release->timestamp)) result = VERIFY_AHEAD_OF_CLOCK;
    if (result == VERIFY_OK && release->timestamp < run.state.floor) result = VERIFY_OLDER;
    if (result == VERIFY_OK) result = signatureFileDigest(file.path, release->signatureDigest);
    if (result != VERIFY_OK) {
        reportRefusal(verifyResultText(result));
        return false;
    }
    if (isWithdrawn(run.state, release->timestamp)) {
        if (release->timestamp != run.rolledBack) reportRefusal("withdrawn after it failed its first starts");
        return false;
    }
    return true;
}

// The module's hash, taken while it arrived, against the signature accepted before.
bool verifyModuleHash(const UpdateRun& run, const MinisignSignature& signature, BackgroundHasher& hasher) {
    unsigned char hash[MINISIGN_HASH_BYTES];
    VerifyResult result = VERIFY_OK;
    if (!(hasher.ready() && hasher.finish(hash))) result = VERIFY_CRYPTO_UNAVAILABLE;
    if (result == VERIFY_OK)
        result = verifyHashedModule(hash, &signature, run.settings.moduleFileName, run.keys.keys, run.keys.count, 0,
                                    nullptr);
    if (result != VERIFY_OK) reportRefusal(verifyResultText(result));
    return result == VERIFY_OK;
}

// The installed pair is this release: nothing to fetch.
bool isInstalledRelease(UpdateRun& run, const ReleaseRecord& release) {
    return std::strcmp(release.signatureDigest, run.state.installed.signatureDigest) == 0 &&
           installedPair(run).result == VERIFY_OK &&
           std::strcmp(installedPair(run).release.signatureDigest, release.signatureDigest) == 0;
}

// ---- The rollout ----

long long rolloutPlaceOf(const UpdateRun& run) {
    return effectiveRolloutPlace(rolloutChoiceOf(run.settings.rollout), run.state.rolloutPlace);
}

// At the start: a place for a server that has none, and the release it waited for forgotten once its
// turn has come, so that this start's requests say what it does.
void prepareRollout(UpdateRun& run) {
    if (rolloutChoiceOf(run.settings.rollout) == ROLLOUT_UNKNOWN) {
        char line[160];
        formatUnknownRolloutChoice(run.settings.rollout, line, sizeof line);
        Msg("[ZUB Updater] %s\n", line);
    }
    if (run.state.rolloutPlace == kNoRolloutPlace) run.placeDrawn = rolloutPlaceDrawn(&run.state, drawRolloutPlace());
    if (run.state.waitingRelease != 0 && !rolloutWaits(run.state.waitingRelease, run.state.waitingPeriod,
                                                       rolloutPlaceOf(run), run.settings.wallClockSeconds, true))
        waitForgotten(&run.state);
}

// The host serves the installed release again (the one waited for was taken off it): nothing waits.
void forgetWaitingRelease(UpdateRun& run) {
    if (waitForgotten(&run.state)) saveState(run);
}

// Whether this server takes the accepted release now. The period comes from the trusted comment of a
// signature that has verified, never from anything else. A server that waits says until when, and
// the state keeps the release it waits for; a malformed period refuses the release.
bool rolloutTurnCame(UpdateRun& run, const MinisignSignature& signature, const ReleaseRecord& release,
                     FetchOutcome* outcome) {
    long long period = 0;
    if (rolloutOfTrustedComment(signature.trustedComment, &period) == ROLLOUT_MALFORMED) {
        reportRefusal("its rollout period is malformed (whole hours or days, as rollout:72h)");
        *outcome = FETCH_REFUSED;
        return false;
    }
    const PairCheck& installed = installedPair(run);
    const bool verified = installed.result == VERIFY_OK && !isWithdrawn(run.state, installed.release.timestamp);
    const long long place = rolloutPlaceOf(run);
    const long long now = run.settings.wallClockSeconds;
    if (!rolloutWaits(release.timestamp, period, place, now, verified)) {
        waitForgotten(&run.state);  // the install writes the state
        return true;
    }
    char line[256];
    formatRolloutWait(release.timestamp, period, place, now, line, sizeof line);
    Msg("[ZUB Updater] %s\n", line);
    if ((waitingForTurn(&run.state, release.timestamp, period) || run.placeDrawn) && saveState(run))
        run.placeDrawn = false;
    *outcome = FETCH_WAITING;
    return false;
}

// One host: its signature first, then, only for a new release it accepts, its module.
FetchOutcome fetchFromHost(UpdateRun& run, const UpdateHost& host) {
    TemporaryFile signature, module;
    module.exists = false;
    if (!createTemporary(run.paths, &signature)) {
        printTransferFailure(TRANSFER_OPEN_OUTPUT_FAILED, run.paths.signature);
        return FETCH_REFUSED;
    }
    FetchOutcome outcome = FETCH_REFUSED;
    MinisignSignature parsed;
    ReleaseRecord release;
    if (fetchInto(run, host, host.signatureUrl, signature, static_cast<long long>(MINISIGN_SIGNATURE_FILE_MAX), nullptr,
                  true) &&
        acceptSignature(run, signature, &parsed, &release)) {
        if (isInstalledRelease(run, release)) {
            outcome = FETCH_CURRENT;  // unchanged, or another server has just installed it
            forgetWaitingRelease(run);
        } else if (!rolloutTurnCame(run, parsed, release, &outcome)) {
            // waiting for this server's turn, or refused: no module fetched
        } else if (!createTemporary(run.paths, &module)) {
            printTransferFailure(TRANSFER_OPEN_OUTPUT_FAILED, run.paths.module);
        } else {
            BackgroundHasher hasher;
            if (fetchInto(run, host, host.moduleUrl, module, run.settings.maxModuleBytes, &hasher, false) &&
                verifyModuleHash(run, parsed, hasher))
                outcome = installFetched(run, &module, &signature, release);
        }
    }
    removeTemporary(&module);
    removeTemporary(&signature);
    return outcome;
}

// The build's hosts in order, until one yields a verified release or shows the installed one is
// current, within the one budget.
FetchOutcome fetchAndInstall(UpdateRun& run) {
    const char* next = run.settings.updateHosts;
    FetchOutcome outcome = FETCH_REFUSED;
    UpdateHost host;
    while (outcome == FETCH_REFUSED && nextUpdateHost(run.settings, &next, &host)) {
        if (platformMonotonicMs() >= run.deadline) break;
        outcome = fetchFromHost(run, host);
    }
    return outcome;
}
}  // namespace

bool runUpdate(const UpdateSettings& settings) {
    const long long start = platformMonotonicMs();
    UpdateRun run = {settings, start + settings.timeBudgetMs,
                     {},       {},
                     {},       false,
                     {},       false,
                     {},       {start, start + kFirstProgressLineMs, ""},
                     {},       0,
                     false,    {}};
    if (!loadTrustedKeys(settings.publicKeys, &run.keys)) return false;
    if (!buildInstallPaths(settings.addonsDir, settings.moduleFileName, &run.paths)) {
        printTransferFailure(TRANSFER_TOO_LONG, nullptr);
        return false;
    }
    if (!platformPathExists(run.paths.dir)) {
        printTransferFailure(TRANSFER_OPEN_OUTPUT_FAILED, run.paths.module);
        return false;
    }
    bool busy = false;
    PlatformFileLock* lock = acquireInstallLock(run.paths, run.deadline, &busy);
    if (lock == nullptr) return loadWithoutLock(run, busy);

    if (platformFileHeld(run.paths.state)) {
        reportFileInTheWay(run.paths.state, "no update now");
        bool loadable = loadReadOnly(run);
        releaseInstallLock(lock);
        return loadable;
    }

    loadState(run);
    prepareRollout(run);
    guardAgainstCrashLoop(run);  // its rollback waits for a transaction under way
    // Never an install over a transaction still under way, a rollback above all: its files are its own.
    FetchOutcome outcome = FETCH_REFUSED;
    if (run.state.pending == PENDING_NONE)
        outcome = fetchAndInstall(run);
    else
        run.installedChecked = false;
    bool loadable = chooseModuleToLoad(run, outcome);
    releaseInstallLock(lock);
    return loadable;
}
