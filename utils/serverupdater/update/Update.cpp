// The update, top to bottom: the trusted keys; the folder's install lock; the state, with any install
// cut short finished; the crash-loop guard; fetch, verify and install the newest release; then the
// choice of the verified pair that the engine loads.
#include "Update.h"

#include <cstring>

#include <cstdio>

#include "BackgroundHasher.h"
#include "CWebSocket.h"
#include "Download.h"
#include "Install.h"
#include "ModuleVerifier.h"
#include "Platform.h"
#include "PlatformFiles.h"
#include "ReleaseTime.h"
#include "Rollout.h"
#include "StartTrial.h"
#include "UserAgent.h"
#include "helpers.h"
#include "tier0/tier0.h"
#ifdef ZUB_TLS
#include "TlsStream.h"
#endif

namespace {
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

// One update's working set.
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

// One update server of the build's list, and its two URLs.
struct UpdateHost {
    char name[CWebSocket::kWorkFieldSize];
    char signatureUrl[sizeof(CWebSocket::url)];
    char moduleUrl[sizeof(CWebSocket::url)];
    bool last;  // no other host after it: it may use the whole budget to connect
};

// A host that does not take the connection gives way to the next after this long.
const int kMirrorConnectMs = 3000;
// A slow update says what it waits for once it has run this long (and every 5 s after).
const long long kFirstProgressLineMs = 3000;
// A signature dated further ahead of the server's clock is refused: clocks drift by seconds, and a
// release dated years ahead would raise the floor over every later release.
const long long kMaxAheadOfClockSeconds = 24 * 60 * 60;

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

// A timestamp further ahead of the server's clock than the bound; none when the clock is unknown.
bool aheadOfClock(const UpdateRun& run, long long timestamp) {
    return run.settings.wallClockSeconds > 0 && timestamp > run.settings.wallClockSeconds + kMaxAheadOfClockSeconds;
}

// The newest of the installed and the previous release that lies within the bound of the clock: the
// lowest floor that still bars every release older than one actually installed.
long long newestInstalledWithinClock(const UpdateRun& run) {
    const long long installed[] = {run.state.installed.timestamp, run.state.previous.timestamp};
    long long newest = 0;
    for (long long timestamp : installed)
        if (!aheadOfClock(run, timestamp) && timestamp > newest) newest = timestamp;
    return newest;
}

PairCheck checkPair(const UpdateRun& run, const char* module, const char* signature) {
    PairCheck check;
    std::memset(&check, 0, sizeof check);
    check.result = verifyModuleFile(module, signature, run.settings.moduleFileName, run.keys.keys, run.keys.count, 0,
                                    &check.release.timestamp);
    if (check.result == VERIFY_OK) check.result = signatureFileDigest(signature, check.release.signatureDigest);
    return check;
}

// The installed pair, checked once it is needed. When its signature is the one the state records and
// the module file is as the updater saw it when it last hashed it, that proof stands; any difference
// means a full check.
const PairCheck& installedPair(UpdateRun& run) {
    if (run.installedChecked) return run.installed;
    run.installedChecked = true;
    char fingerprint[kFingerprintSize];
    bool seen = platformFileFingerprint(run.paths.module, fingerprint, sizeof fingerprint);
    std::memset(&run.installed, 0, sizeof run.installed);
    if (seen && run.state.installedFingerprint[0] && std::strcmp(fingerprint, run.state.installedFingerprint) == 0 &&
        signatureFileDigest(run.paths.signature, run.installed.release.signatureDigest) == VERIFY_OK &&
        std::strcmp(run.installed.release.signatureDigest, run.state.installed.signatureDigest) == 0) {
        run.installed.result = VERIFY_OK;
        run.installed.release.timestamp = run.state.installed.timestamp;
        return run.installed;
    }
    run.installed = checkPair(run, run.paths.module, run.paths.signature);
    run.installedFingerprintSeen = run.installed.result == VERIFY_OK && seen;
    if (run.installedFingerprintSeen) std::memcpy(run.installedFingerprint, fingerprint, sizeof fingerprint);
    return run.installed;
}

// The previous pair as its files show it; its health is known only for the release the state names.
void notePreviousPair(UpdateRun& run, const ReleaseRecord& previous) {
    if (std::strcmp(previous.signatureDigest, run.state.previous.signatureDigest) != 0)
        run.state.previousHealthy = false;
    run.state.previous = previous;
}

bool saveState(UpdateRun& run) {
    if (writeStateDurably(run.paths, run.state)) return true;
    Msg("[ZUB Updater] Could not write the updater's state in %s\n", run.paths.state);
    return false;
}

// ---- The state ----

// A state that cannot be read is made again from the verified pairs in the folder; the floor is then
// the installed pair's timestamp (or the previous pair's, when the installed one is dated ahead of
// the clock). Neither is on trial: nothing is known of their starts.
void rebuildState(UpdateRun& run, StateReadResult why) {
    clearUpdateState(&run.state);
    const PairCheck& installed = installedPair(run);
    if (installed.result == VERIFY_OK) {
        run.state.installed = installed.release;
        PairCheck previous = checkPair(run, run.paths.previousModule, run.paths.previousSignature);
        if (previous.result == VERIFY_OK) run.state.previous = previous.release;
        run.state.floor = newestInstalledWithinClock(run);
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
    run.state.floor = newestInstalledWithinClock(run);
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

// ---- The crash-loop guard ----

// What the start marks tell, in the state at once: a healthy start of the installed release ends its
// trial, one of the previous release is kept for the day it is put back, and deaths are counted.
// Saved first, so that the count stands also when the rollback cannot be done now.
void countTrialMarks(UpdateRun& run) {
    TrialMarks marks = collectTrialMarks(run.paths, run.state);
    bool changed = false;
    if (marks.previousHealthy && run.state.previous.timestamp != 0 && !run.state.previousHealthy) {
        run.state.previousHealthy = true;
        changed = true;
    }
    if (run.state.onTrial && marks.installedHealthy) {
        run.state.onTrial = false;
        run.state.failedStarts = 0;
        changed = true;
    }
    if (run.state.onTrial && marks.failedStarts > 0) {
        run.state.failedStarts += marks.failedStarts;
        changed = true;
    }
    if (changed) saveState(run);
}

// A release on trial whose starts died the set number of times in a row is rolled back to the
// release before it and withdrawn, or withdrawn alone when no verified release is before it.
void guardAgainstCrashLoop(UpdateRun& run) {
    countTrialMarks(run);
    if (!run.state.onTrial || run.state.failedStarts < run.settings.failedStartsBeforeRollback) return;
    if (run.state.pending != PENDING_NONE) return;  // a transaction not finished yet comes first
    const long long failedRelease = run.state.installed.timestamp;
    const int failedStarts = run.state.failedStarts;
    PairCheck previous = checkPair(run, run.paths.previousModule, run.paths.previousSignature);
    if (previous.result == VERIFY_OK && !isWithdrawn(run.state, previous.release.timestamp)) {
        notePreviousPair(run, previous.release);
        if (rollBackRelease(run.paths, &run.state, true)) {
            run.installedChecked = false;
            run.rolledBack = failedRelease;
            Msg("[ZUB Updater] Rolled back release %s after %d failed starts in a row (it will not be installed "
                "again): release %s is loaded again\n",
                releaseText(failedRelease).text, failedStarts, releaseText(previous.release.timestamp).text);
            return;
        }
        Msg("[ZUB Updater] Could not roll back release %s in %s\n", releaseText(failedRelease).text, run.paths.dir);
        return;
    }
    withdrawRelease(&run.state, failedRelease);
    run.state.onTrial = false;
    run.state.failedStarts = 0;
    saveState(run);
    run.rolledBack = failedRelease;
    Msg("[ZUB Updater] Withdrew release %s after %d failed starts in a row: no verified release before it is kept, "
        "so nothing is loaded\n",
        releaseText(failedRelease).text, failedStarts);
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

// An entry's scheme: "https://" (built with TLS), "http://" or none (plain http), and what follows it.
struct HostEntry {
    const char* scheme;
    const char* start;
    size_t length;
};

bool schemeOfEntry(const char* start, size_t length, HostEntry* entry) {
    static const char* const kSchemes[] = {"http://", "https://"};
    entry->scheme = "http://";
    entry->start = start;
    entry->length = length;
    for (const char* scheme : kSchemes) {
        size_t schemeLength = std::strlen(scheme);
        if (length > schemeLength && stricmpn(start, scheme, schemeLength) == 0) {
            entry->scheme = scheme;
            entry->start = start + schemeLength;
            entry->length = length - schemeLength;
        }
    }
#ifndef ZUB_TLS
    // Without TLS an https entry is refused with its line, as an https URL is.
    if (entry->scheme == kSchemes[1]) return false;
#endif
    // "host/folder/" names the folder: one slash between it and the file.
    while (entry->length > 0 && entry->start[entry->length - 1] == '/') --entry->length;
    return entry->length > 0;
}

// The next entry of the comma-separated host list (spaces around it allowed), with its URLs; false at
// the end. An entry is host[:port][/folder], after "https://" or "http://" or no scheme (http). An
// entry whose URLs do not fit is skipped with its line.
bool nextUpdateHost(const UpdateSettings& settings, const char** cursor, UpdateHost* host) {
    while (**cursor) {
        const char* start = *cursor;
        while (*start == ' ' || *start == '\t' || *start == ',') ++start;
        const char* end = start;
        while (*end && *end != ',') ++end;
        *cursor = end;
        const char* last = end;
        while (last > start && (last[-1] == ' ' || last[-1] == '\t')) --last;
        size_t length = static_cast<size_t>(last - start);
        if (length == 0) continue;
        const char* rest = end;
        while (*rest == ' ' || *rest == '\t' || *rest == ',') ++rest;
        host->last = *rest == '\0';
        HostEntry entry;
        if (!schemeOfEntry(start, length, &entry)) {
            printTransferFailure(TRANSFER_SCHEME_UNSUPPORTED, nullptr);
            continue;
        }
        int urlLength = std::snprintf(host->moduleUrl, sizeof host->moduleUrl, "%s%.*s/%s", entry.scheme,
                                      static_cast<int>(entry.length), entry.start, settings.moduleFileName);
        int signatureLength =
            std::snprintf(host->signatureUrl, sizeof host->signatureUrl, "%s%.*s/%s.minisig", entry.scheme,
                          static_cast<int>(entry.length), entry.start, settings.moduleFileName);
        if (length >= sizeof host->name || urlLength <= 0 || signatureLength <= 0 ||
            static_cast<size_t>(signatureLength) >= sizeof host->signatureUrl) {
            printTransferFailure(TRANSFER_TOO_LONG, nullptr);
            continue;
        }
        // As the build names it, scheme included: the progress line shows which way it is reached.
        std::memcpy(host->name, start, length);
        host->name[length] = '\0';
        return true;
    }
    return false;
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
    if (run.state.rolloutPlace == kNoRolloutPlace) {
        run.state.rolloutPlace = drawRolloutPlace();
        run.placeDrawn = true;
    }
    if (run.state.waitingRelease != 0 && !rolloutWaits(run.state.waitingRelease, run.state.waitingPeriod,
                                                       rolloutPlaceOf(run), run.settings.wallClockSeconds, true))
        run.state.waitingRelease = run.state.waitingPeriod = 0;
}

// The host serves the installed release again (the one waited for was taken off it): nothing waits.
void forgetWaitingRelease(UpdateRun& run) {
    if (run.state.waitingRelease == 0) return;
    run.state.waitingRelease = run.state.waitingPeriod = 0;
    saveState(run);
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
        run.state.waitingRelease = run.state.waitingPeriod = 0;  // the install writes the state
        return true;
    }
    char line[256];
    formatRolloutWait(release.timestamp, period, place, now, line, sizeof line);
    Msg("[ZUB Updater] %s\n", line);
    if (run.placeDrawn || run.state.waitingRelease != release.timestamp || run.state.waitingPeriod != period) {
        run.state.waitingRelease = release.timestamp;
        run.state.waitingPeriod = period;
        if (saveState(run)) run.placeDrawn = false;
    }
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

// ---- What the engine loads ----

// The previous verified pair back in place of an installed pair that fails its check.
bool restorePreviousPair(UpdateRun& run) {
    PairCheck previous = checkPair(run, run.paths.previousModule, run.paths.previousSignature);
    if (previous.result != VERIFY_OK) {
        // Whole, maybe, but another program keeps it from being read now.
        const char* const files[] = {run.paths.previousModule, run.paths.previousSignature};
        for (const char* file : files)
            if (platformFileHeld(file)) {
                reportFileInTheWay(file, "the release before is put back at a later start");
                return false;
            }
    }
    if (previous.result != VERIFY_OK || isWithdrawn(run.state, previous.release.timestamp)) return false;
    notePreviousPair(run, previous.release);
    if (!rollBackRelease(run.paths, &run.state, false)) return false;
    run.installed = previous;
    Msg("[ZUB Updater] The installed module failed its check: the release before it, %s, is put back\n",
        releaseText(previous.release.timestamp).text);
    return true;
}

// Withdrawn, or the release that a recorded rollback is taking back.
bool isRefusedRelease(const UpdateRun& run, long long timestamp) {
    return isWithdrawn(run.state, timestamp) ||
           (run.state.pending == PENDING_ROLLBACK && timestamp == run.state.installed.timestamp);
}

// The module at the load command's name with the signature a transaction cut short left beside
// it: the installed one kept by a recorded install, or the previous one of a rollback half done.
PairCheck pairWithOtherSignature(UpdateRun& run) {
    char kept[kInstallPathSize];
    if (keptSignaturePath(run.paths, run.state, kept, sizeof kept) && platformPathExists(kept)) {
        PairCheck check = checkPair(run, run.paths.module, kept);
        if (check.result == VERIFY_OK) return check;
    }
    return checkPair(run, run.paths.module, run.paths.previousSignature);
}

// The pair at the load command's name, with either signature; false, with its line, when none can
// be loaded.
bool loadablePair(UpdateRun& run, bool* withdrawn) {
    const PairCheck& installed = installedPair(run);
    *withdrawn = installed.result == VERIFY_OK && isRefusedRelease(run, installed.release.timestamp);
    if (installed.result == VERIFY_OK && !*withdrawn) return true;
    if (!platformPathExists(run.paths.module)) return false;
    PairCheck other = pairWithOtherSignature(run);
    if (other.result == VERIFY_OK && !isRefusedRelease(run, other.release.timestamp)) {
        run.installed = other;
        run.installedFingerprintSeen = false;
        *withdrawn = false;
        return true;
    }
    if (installed.result != VERIFY_OK && platformFileHeld(run.paths.module))
        reportFileInTheWay(run.paths.module, "it is not loaded now");
    return false;
}

void reportNothingLoaded(const UpdateRun& run, bool withdrawn) {
    if (withdrawn) {
        // The start that has just withdrawn it said so in its own line.
        if (run.installed.release.timestamp != run.rolledBack)
            Msg("[ZUB Updater] The module installed before is withdrawn: nothing loaded\n");
    } else if (run.installed.result != VERIFY_NO_MODULE)
        Msg("[ZUB Updater] The module installed before is refused too (%s): nothing loaded\n",
            verifyResultText(run.installed.result));
}

// True when a verified pair that is not withdrawn lies at the load command's name.
bool chooseModuleToLoad(UpdateRun& run, FetchOutcome outcome) {
    bool withdrawn = false;
    // The previous pair is put back only when no transaction is left: one under way has its own files.
    if (!loadablePair(run, &withdrawn) && (run.state.pending != PENDING_NONE || !restorePreviousPair(run))) {
        reportNothingLoaded(run, withdrawn);
        return false;
    }
    if (run.state.pending == PENDING_NONE &&
        std::strcmp(run.installed.release.signatureDigest, run.state.installed.signatureDigest) != 0) {
        // Replaced by hand: the state follows the files, and nothing unknown is on trial.
        run.state.installed = run.installed.release;
        run.state.installedFingerprint[0] = '\0';
        run.state.onTrial = false;
        run.state.failedStarts = 0;
        if (run.installed.release.timestamp > run.state.floor && !aheadOfClock(run, run.installed.release.timestamp))
            run.state.floor = run.installed.release.timestamp;
        saveState(run);
    }
    if (run.installedFingerprintSeen && std::strcmp(run.installedFingerprint, run.state.installedFingerprint) != 0) {
        std::memcpy(run.state.installedFingerprint, run.installedFingerprint, sizeof run.installedFingerprint);
        saveState(run);
    }
    if (outcome == FETCH_REFUSED && run.rolledBack == 0) Msg("[ZUB Updater] Loading the module installed before\n");
    if (run.state.onTrial &&
        std::strcmp(run.installed.release.signatureDigest, run.state.installed.signatureDigest) == 0)
        beginTrialStart(run.paths, run.state.installed, run.settings.healthyAfterMs);
    return true;
}

// The pair in place, read and never written: without the lock, or with a state that another program
// holds. The state is read for what it records of a transaction cut short, a withdrawn release and
// a trial.
bool loadReadOnly(UpdateRun& run) {
    if (readUpdateState(run.paths.state, &run.state) != STATE_READ_OK) clearUpdateState(&run.state);
    bool withdrawn = false;
    if (!loadablePair(run, &withdrawn)) {
        reportNothingLoaded(run, withdrawn);
        return false;
    }
    Msg("[ZUB Updater] Loading the module installed before\n");
    // A start of a release on trial counts without the lock too: its mark is the process's own file.
    if (run.state.onTrial && run.state.pending == PENDING_NONE &&
        std::strcmp(run.installed.release.signatureDigest, run.state.installed.signatureDigest) == 0)
        beginTrialStart(run.paths, run.state.installed, run.settings.healthyAfterMs);
    return true;
}

// No lock: another server installs all the time, or the folder cannot be written.
bool loadWithoutLock(UpdateRun& run, bool busy) {
    if (busy && platformFileHeld(run.paths.lock))
        reportFileInTheWay(run.paths.lock, "no update now");
    else if (busy)
        Msg("[ZUB Updater] Another server process held the update of %s for the whole time budget: no update now\n",
            run.paths.dir);
    else
        printTransferFailure(TRANSFER_OPEN_OUTPUT_FAILED, run.paths.module);
    return loadReadOnly(run);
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
