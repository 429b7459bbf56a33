// The update, top to bottom: trusted keys, then fetch and verify the newest release, install it,
// and fall back to the module installed before when anything of that fails.
#include "Update.h"

#include <cstdio>

#include "BackgroundHasher.h"
#include "Download.h"
#include "ModuleVerifier.h"
#include "Platform.h"
#include "tier0/tier0.h"

namespace {
const size_t kMaxPublicKeys = 16;
const size_t kPathSize = 512;

// Where the update's files lie; every path fits kPathSize or the update does not start.
struct UpdatePaths {
    char module[kPathSize];
    char signature[kPathSize];
    // Downloads land beside their targets, so that installing is one rename on the same file system.
    char moduleDownload[kPathSize];
    char signatureDownload[kPathSize];
};

bool formatPath(char* path, const char* format, const char* dir, const char* name) {
    int length = std::snprintf(path, kPathSize, format, dir, name);
    return length > 0 && static_cast<size_t>(length) < kPathSize;
}

bool buildPaths(const UpdateSettings& settings, UpdatePaths* paths) {
    const char* dir = settings.addonsDir;
    const char* name = settings.moduleFileName;
    return formatPath(paths->module, "%s/%s", dir, name) && formatPath(paths->signature, "%s/%s.minisig", dir, name) &&
           formatPath(paths->moduleDownload, "%s/%s.download", dir, name) &&
           formatPath(paths->signatureDownload, "%s/%s.minisig.download", dir, name);
}

void reportRefusal(const char* reason) { Msg("[ZUB Updater] Module refused: %s\n", reason); }

// One line for a download of the update that did not complete.
void reportDownloadFailure(const UpdateSettings& settings, int status, const char* shownPath, bool signature) {
    if (status == TRANSFER_TIME_BUDGET_EXCEEDED) {
        Msg("[ZUB Updater] Module refused: timed out (the update may take %lld ms)\n", settings.timeBudgetMs);
    } else if (status == TRANSFER_BODY_TOO_LARGE) {
        if (signature)
            reportRefusal("signature file too large");
        else
            Msg("[ZUB Updater] Module refused: too large (more than %lld bytes)\n", settings.maxModuleBytes);
    } else {
        printTransferFailure(status, shownPath);
    }
}

struct TrustedKeys {
    MinisignPublicKey keys[kMaxPublicKeys];
    size_t count;
};

// The trusted keys; false, with the console line, when the build holds none that can be used.
bool loadTrustedKeys(const char* publicKeys, TrustedKeys* keys) {
    VerifyResult result = parsePublicKeyList(publicKeys, keys->keys, kMaxPublicKeys, &keys->count);
    if (result == VERIFY_NO_KEYS)
        Msg("[ZUB Updater] No public key built in: every module is refused\n");
    else if (result != VERIFY_OK)
        Msg("[ZUB Updater] The built-in public keys are malformed: every module is refused\n");
    return result == VERIFY_OK;
}

// The module installed before, checked (hashed whole) only once it is needed: as the fallback,
// or to tell whether an update older than the timestamp its signature claims may replace it.
class InstalledModule {
public:
    InstalledModule(const UpdateSettings& settings, const UpdatePaths& paths, const TrustedKeys& keys)
        : settings_(settings), paths_(paths), keys_(keys) {}

    VerifyResult check() {
        if (!checked_) {
            result_ = verifyModuleFile(paths_.module, paths_.signature, settings_.moduleFileName, keys_.keys,
                                       keys_.count, 0, &timestamp_);
            checked_ = true;
        }
        return result_;
    }

    // Whether an update of this trusted timestamp may replace the installed module: not when that
    // passes its check and is newer. An update no older than the timestamp the installed signature
    // merely claims may in any case, so the check is skipped for it.
    bool allows(long long updateTimestamp) {
        MinisignSignature signature;
        char claimed[32];
        long long claimedTimestamp = 0;
        if (loadSignatureFile(paths_.signature, &signature) != VERIFY_OK ||
            !trustedCommentField(signature.trustedComment, "timestamp", claimed, sizeof claimed) ||
            !parseTimestamp(claimed, &claimedTimestamp) || updateTimestamp >= claimedTimestamp)
            return true;
        return check() != VERIFY_OK || updateTimestamp >= timestamp_;
    }

private:
    const UpdateSettings& settings_;
    const UpdatePaths& paths_;
    const TrustedKeys& keys_;
    bool checked_ = false;
    VerifyResult result_ = VERIFY_NO_MODULE;
    long long timestamp_ = 0;
};

void hashBody(void* hasher, const char* bytes, size_t length) {
    static_cast<BackgroundHasher*>(hasher)->update(bytes, length);
}

// The module into its download file, hashed while it arrives; true when a 200 answer came whole.
bool fetchModule(const UpdateSettings& settings, const UpdatePaths& paths, long long deadline,
                 BackgroundHasher* hasher) {
    DownloadResult module =
        downloadWithin(settings.moduleUrl, paths.moduleDownload, deadline, settings.maxModuleBytes, hashBody, hasher);
    if (module.transferStatus != TRANSFER_OK) {
        reportDownloadFailure(settings, module.transferStatus, paths.module, false);
        return false;
    }
    if (module.httpStatus == 0) {
        // No status line came: garbage, or a connection closed inside the head.
        reportRefusal("the update server's answer is not HTTP");
        return false;
    }
    if (module.httpStatus != 200) {
        Msg("[ZUB Updater] Module refused: the update server answered HTTP %d instead of the module\n",
            module.httpStatus);
        return false;
    }
    return true;
}

// The signature into its download file, parsed; VERIFY_OK or the refusal.
VerifyResult fetchSignature(const UpdateSettings& settings, const UpdatePaths& paths, long long deadline,
                            MinisignSignature* parsed) {
    DownloadResult signature = downloadWithin(settings.signatureUrl, paths.signatureDownload, deadline,
                                              static_cast<long long>(MINISIGN_SIGNATURE_FILE_MAX), nullptr, nullptr);
    if (signature.transferStatus != TRANSFER_OK) {
        reportDownloadFailure(settings, signature.transferStatus, paths.signature, true);
        return VERIFY_IO_ERROR;
    }
    if (signature.httpStatus != 200) {
        reportRefusal(verifyResultText(VERIFY_NO_SIGNATURE));
        return VERIFY_NO_SIGNATURE;
    }
    VerifyResult result = loadSignatureFile(paths.signatureDownload, parsed);
    if (result != VERIFY_OK) reportRefusal(verifyResultText(result));
    return result;
}

// The downloaded module's hash against its signature, and its age against the installed module.
bool verifyDownload(const UpdateSettings& settings, const TrustedKeys& keys, const MinisignSignature& signature,
                    BackgroundHasher& hasher, InstalledModule& installed) {
    unsigned char hash[MINISIGN_HASH_BYTES];
    long long timestamp = 0;
    VerifyResult result = VERIFY_OK;
    if (!(hasher.ready() && hasher.finish(hash))) result = VERIFY_CRYPTO_UNAVAILABLE;
    if (result == VERIFY_OK)
        result = verifyHashedModule(hash, &signature, settings.moduleFileName, keys.keys, keys.count, 0, &timestamp);
    if (result == VERIFY_OK && !installed.allows(timestamp)) result = VERIFY_OLDER;
    if (result != VERIFY_OK) reportRefusal(verifyResultText(result));
    return result == VERIFY_OK;
}

// Module, then signature, then the check of both; true when both may be installed.
bool fetchVerifiedUpdate(const UpdateSettings& settings, const UpdatePaths& paths, const TrustedKeys& keys,
                         InstalledModule& installed) {
    const long long deadline = platformMonotonicMs() + settings.timeBudgetMs;
    BackgroundHasher hasher;
    if (!fetchModule(settings, paths, deadline, &hasher)) return false;
    MinisignSignature signature;
    if (fetchSignature(settings, paths, deadline, &signature) != VERIFY_OK) return false;
    return verifyDownload(settings, keys, signature, hasher, installed);
}

bool installUpdate(const UpdatePaths& paths) {
    if (!platformReplaceFile(paths.moduleDownload, paths.module)) {
        Msg("[ZUB Updater] Could not install the new module in %s\n", paths.module);
        return false;
    }
    if (!platformReplaceFile(paths.signatureDownload, paths.signature))
        Msg("[ZUB Updater] Could not install the new module's signature in %s\n", paths.signature);
    return true;
}

void removeDownloads(const UpdatePaths& paths) {
    platformRemoveFile(paths.moduleDownload);
    platformRemoveFile(paths.signatureDownload);
}

// After a failed update: whether the module installed before may be loaded, with its line.
bool acceptInstalledModule(InstalledModule& installed) {
    VerifyResult earlier = installed.check();
    if (earlier == VERIFY_OK) {
        Msg("[ZUB Updater] Loading the module installed before\n");
        return true;
    }
    if (earlier != VERIFY_NO_MODULE)
        Msg("[ZUB Updater] The module installed before is refused too (%s): nothing loaded\n",
            verifyResultText(earlier));
    return false;
}
}  // namespace

bool runUpdate(const UpdateSettings& settings) {
    TrustedKeys keys;
    if (!loadTrustedKeys(settings.publicKeys, &keys)) return false;
    UpdatePaths paths;
    if (!buildPaths(settings, &paths)) {
        printTransferFailure(TRANSFER_TOO_LONG, nullptr);
        return false;
    }

    InstalledModule installed(settings, paths, keys);
    removeDownloads(paths);  // left over from a run that was cut short
    bool updated = fetchVerifiedUpdate(settings, paths, keys, installed) && installUpdate(paths);
    removeDownloads(paths);
    return updated || acceptInstalledModule(installed);
}
