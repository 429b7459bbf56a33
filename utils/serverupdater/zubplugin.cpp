#include "zubplugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BackgroundHasher.h"
#include "CWebSocket.h"
#include "ModuleVerifier.h"
#include "Platform.h"
#include "build_config.h"
#include "helpers.h"

#include "mathlib/mathlib.h"
#include "tier0/tier0.h"
#include "tier1/tier1.h"
#include "tier2/tier2.h"

IVEngineServer* engine = nullptr;
IGameEventManager* gameeventmanager = nullptr;
IServerPluginHelpers* helpers = nullptr;

CZUBPluginUpdater g_ZUBPlugin;

namespace {
void* createPluginObject() { return static_cast<IServerPluginCallbacks*>(&g_ZUBPlugin); }
InterfaceReg g_pluginRegistration(createPluginObject, INTERFACEVERSION_ISERVERPLUGINCALLBACKS);

const char kNewVersionText[] = "[ZUB Updater] New version of interface detected. The ZUB Plugin might crash: ";
const char kOutOfDateText[] = "[ZUB Updater] Interface out of date. I cannot find the correct version: ";
const int kMaxProbes = 1000;
static_assert(sizeof kOutOfDateText <= sizeof kNewVersionText, "message buffer holds either text");

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Adds one to the decimal number in digits[0..width); false when the result needs more digits.
bool incrementDigits(char* digits, size_t width) {
    for (size_t i = width; i-- > 0;) {
        if (digits[i] != '9') {
            digits[i]++;
            return true;
        }
        digits[i] = '0';
    }
    return false;
}
}  // namespace

void* createInterface(CreateInterfaceFn factory, const char* name) {
    if (!factory || !name) return nullptr;
    void* result = factory(name, nullptr);

    const size_t length = std::strlen(name);
    size_t width = 0;
    while (width < length && isDigit(name[length - 1 - width])) width++;
    const size_t prefixLength = length - width;

    // Message text and candidate share one buffer: the fixed text, then the candidate name.
    char* message = static_cast<char*>(std::malloc(sizeof kNewVersionText + length + 1));
    if (!message) return result;
    message[0] = '\0';
    char* candidate = message + (sizeof kNewVersionText - 1);
    std::memcpy(candidate, name, length + 1);

    for (int probes = 0; !result && probes < kMaxProbes; ++probes) {
        if (!incrementDigits(candidate + prefixLength, width)) break;
        std::memcpy(message, kNewVersionText, sizeof kNewVersionText - 1);
        result = factory(candidate, nullptr);
    }

    if (!result) {
        // The out-of-date text is shorter than the new-version text, so the buffer holds it too.
        std::memcpy(message, kOutOfDateText, sizeof kOutOfDateText - 1);
        std::memcpy(message + sizeof kOutOfDateText - 1, name, prefixLength);
        message[sizeof kOutOfDateText - 1 + prefixLength] = '\0';
    }
    if (message[0]) Msg("%s\n", message);
    std::free(message);
    return result;
}

CZUBPluginUpdater::CZUBPluginUpdater() : commandClientIndex(0) {}
CZUBPluginUpdater::~CZUBPluginUpdater() {}

const char* CZUBPluginUpdater::GetPluginDescription() { return "ZUB Server Plugin Updater 1.2"; }

bool CZUBPluginUpdater::Load(CreateInterfaceFn interfaceFactory, CreateInterfaceFn /*gameServerFactory*/) {
    CreateInterfaceFn factories[1] = {interfaceFactory};
    ConnectTier1Libraries(factories, 1);
    ConnectTier2Libraries(factories, 1);

    engine = static_cast<IVEngineServer*>(createInterface(interfaceFactory, INTERFACEVERSION_VENGINESERVER));
    gameeventmanager =
        static_cast<IGameEventManager*>(createInterface(interfaceFactory, INTERFACEVERSION_GAMEEVENTSMANAGER));
    g_pFullFileSystem = static_cast<IFileSystem*>(createInterface(interfaceFactory, FILESYSTEM_INTERFACE_VERSION));
    helpers = static_cast<IServerPluginHelpers*>(createInterface(interfaceFactory, INTERFACEVERSION_ISERVERPLUGINHELPERS));
    if (!engine || !gameeventmanager || !g_pFullFileSystem || !helpers) return false;

    MathLib_Init(2.2f, 2.2f, 0.0f, 2, true, true, true, true);
    ConVar_Register(0, nullptr);

    // Nothing may unwind into the engine's frame.
    try {
        updater();
    } catch (...) {
        Msg("[ZUB Updater] Update aborted by an internal error\n");
    }
    return true;
}

void CZUBPluginUpdater::Unload() {
    if (gameeventmanager) gameeventmanager->RemoveListener(this);
    ConVar_Unregister();
    DisconnectTier2Libraries();
    DisconnectTier1Libraries();
}

void CZUBPluginUpdater::LevelShutdown() {
    if (gameeventmanager) gameeventmanager->RemoveListener(this);
}

// ---- Transfers ----

namespace {
// Copies text into a field of fieldSize bytes; false, field untouched, when it does not fit.
bool copyField(char* field, size_t fieldSize, const char* text) {
    if (!text) return false;
    size_t length = std::strlen(text);
    if (length >= fieldSize) return false;
    std::memcpy(field, text, length + 1);
    return true;
}
}  // namespace

void printTransferFailure(int transferStatus, const char* outputPath) {
    switch (transferStatus) {
    case TRANSFER_OK: return;
    case TRANSFER_INIT_FAILED: Msg("Failed to init\n"); return;
    case TRANSFER_LOOKUP_FAILED: Msg("Failed to lookup host\n"); return;
    case TRANSFER_CONNECT_FAILED: Msg("Failed to connect\n"); return;
    case TRANSFER_SEND_FAILED: Msg("Failed to send\n"); return;
    case TRANSFER_OPEN_OUTPUT_FAILED:
        if (outputPath) Msg("Failed to open output file: %s\n", outputPath);
        else Msg("Failed to open output file\n");
        return;
    default:
        if (const char* text = transferStatusText(transferStatus)) Msg("%s", text);
        else Msg("Unknown error %d\n", transferStatus);
    }
}

bool saveFile(const char* url, const char* outputPath) {
    CWebSocket record;
    if (!copyField(record.url, sizeof record.url, url) ||
        !copyField(record.outputPath, sizeof record.outputPath, outputPath)) {
        printTransferFailure(TRANSFER_TOO_LONG, outputPath);
        return false;
    }
    record.exec();
    printTransferFailure(record.transferStatus, record.outputPath);
    return record.transferStatus == TRANSFER_OK;
}

// ---- The update ----

namespace {
const char kModuleFileName[] = "zubplugin_i486" ZUB_MODULE_SUFFIX;
const char kModuleUrl[] = "http://" ZUB_UPDATE_HOST "/zubplugin_i486" ZUB_MODULE_SUFFIX;
const char kSignatureUrl[] = "http://" ZUB_UPDATE_HOST "/zubplugin_i486" ZUB_MODULE_SUFFIX ".minisig";
const char kModulePath[] = "cstrike/addons/zubplugin_i486" ZUB_MODULE_SUFFIX;
const char kSignaturePath[] = "cstrike/addons/zubplugin_i486" ZUB_MODULE_SUFFIX ".minisig";
// Downloads land beside their targets, so that installing is one rename on the same file system.
const char kModuleDownloadPath[] = "cstrike/addons/zubplugin_i486" ZUB_MODULE_SUFFIX ".download";
const char kSignatureDownloadPath[] = "cstrike/addons/zubplugin_i486" ZUB_MODULE_SUFFIX ".minisig.download";
const char kLoadCommand[] = "plugin_load addons/zubplugin_i486\n";
const size_t kMaxPublicKeys = 16;

// The update's transfers set, beyond saveFile's url and outputPath, the time left of the update's
// budget and a size cap, so that no update server can hold the server's start or fill its disk.
struct DownloadResult {
    int transferStatus;
    int httpStatus;
};

void hashBody(void* hasher, const char* bytes, size_t length) {
    static_cast<BackgroundHasher*>(hasher)->update(bytes, length);
}

// hasher, when not null, is fed the body while it arrives.
DownloadResult downloadWithin(const char* url, const char* path, long long deadline, long long maxBytes,
                              BackgroundHasher* hasher) {
    DownloadResult result = {TRANSFER_TIME_BUDGET_EXCEEDED, 0};
    long long remaining = deadline - platformMonotonicMs();
    if (remaining <= 0) return result;
    CWebSocket record;
    if (!copyField(record.url, sizeof record.url, url) || !copyField(record.outputPath, sizeof record.outputPath, path)) {
        result.transferStatus = TRANSFER_TOO_LONG;
        return result;
    }
    record.timeBudget = static_cast<int>(remaining);
    record.maxBodySize = maxBytes;
    if (hasher) {
        record.bodyObserver = hashBody;
        record.bodyObserverContext = hasher;
    }
    record.exec();
    record.cleanup();
    result.transferStatus = record.transferStatus;
    result.httpStatus = record.transferStatus == TRANSFER_OK ? record.statusCode : 0;
    return result;
}

void reportRefusal(const char* reason) { Msg("[ZUB Updater] Module refused: %s\n", reason); }

// One line for a download of the update that did not complete.
void reportDownloadFailure(int status, const char* shownPath, bool signature) {
    if (status == TRANSFER_TIME_BUDGET_EXCEEDED) {
        Msg("[ZUB Updater] Module refused: timed out (the update may take %d ms)\n", ZUB_UPDATE_TIME_BUDGET_MS);
    } else if (status == TRANSFER_BODY_TOO_LARGE) {
        if (signature) reportRefusal("signature file too large");
        else Msg("[ZUB Updater] Module refused: too large (more than %lld bytes)\n", ZUB_UPDATE_MAX_BYTES);
    } else {
        printTransferFailure(status, shownPath);
    }
}

// The module installed before, checked (hashed whole) only once it is needed: as the fallback,
// or to tell whether an update older than the timestamp its signature claims may replace it.
class InstalledModule {
public:
    InstalledModule(const MinisignPublicKey* keys, size_t keyCount) : keys_(keys), keyCount_(keyCount) {}

    VerifyResult check() {
        if (!checked_) {
            result_ = verifyModuleFile(kModulePath, kSignaturePath, kModuleFileName, keys_, keyCount_, 0, &timestamp_);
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
        if (loadSignatureFile(kSignaturePath, &signature) != VERIFY_OK ||
            !trustedCommentField(signature.trustedComment, "timestamp", claimed, sizeof claimed) ||
            !parseTimestamp(claimed, &claimedTimestamp) || updateTimestamp >= claimedTimestamp)
            return true;
        return check() != VERIFY_OK || updateTimestamp >= timestamp_;
    }

private:
    const MinisignPublicKey* keys_;
    size_t keyCount_;
    bool checked_ = false;
    VerifyResult result_ = VERIFY_NO_MODULE;
    long long timestamp_ = 0;
};

// Downloads module and signature and verifies them, the module hashed while it arrives; true when
// both may be installed.
bool fetchVerifiedUpdate(const MinisignPublicKey* keys, size_t keyCount, InstalledModule& installed) {
    const long long deadline = platformMonotonicMs() + ZUB_UPDATE_TIME_BUDGET_MS;
    BackgroundHasher hasher;
    DownloadResult module = downloadWithin(kModuleUrl, kModuleDownloadPath, deadline, ZUB_UPDATE_MAX_BYTES, &hasher);
    if (module.transferStatus != TRANSFER_OK) {
        reportDownloadFailure(module.transferStatus, kModulePath, false);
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
    DownloadResult signature = downloadWithin(kSignatureUrl, kSignatureDownloadPath, deadline,
                                              static_cast<long long>(MINISIGN_SIGNATURE_FILE_MAX), nullptr);
    if (signature.transferStatus != TRANSFER_OK) {
        reportDownloadFailure(signature.transferStatus, kSignaturePath, true);
        return false;
    }
    if (signature.httpStatus != 200) {
        reportRefusal(verifyResultText(VERIFY_NO_SIGNATURE));
        return false;
    }
    MinisignSignature parsed;
    VerifyResult result = loadSignatureFile(kSignatureDownloadPath, &parsed);
    unsigned char hash[MINISIGN_HASH_BYTES];
    long long timestamp = 0;
    if (result == VERIFY_OK && !(hasher.ready() && hasher.finish(hash))) result = VERIFY_CRYPTO_UNAVAILABLE;
    if (result == VERIFY_OK)
        result = verifyHashedModule(hash, &parsed, kModuleFileName, keys, keyCount, 0, &timestamp);
    if (result == VERIFY_OK && !installed.allows(timestamp)) result = VERIFY_OLDER;
    if (result != VERIFY_OK) {
        reportRefusal(verifyResultText(result));
        return false;
    }
    return true;
}

bool installUpdate() {
    if (!platformReplaceFile(kModuleDownloadPath, kModulePath)) {
        Msg("[ZUB Updater] Could not install the new module in %s\n", kModulePath);
        return false;
    }
    if (!platformReplaceFile(kSignatureDownloadPath, kSignaturePath))
        Msg("[ZUB Updater] Could not install the new module's signature in %s\n", kSignaturePath);
    return true;
}

void removeDownloads() {
    platformRemoveFile(kModuleDownloadPath);
    platformRemoveFile(kSignatureDownloadPath);
}
}  // namespace

void updater() {
    MinisignPublicKey keys[kMaxPublicKeys];
    size_t keyCount = 0;
    VerifyResult keyResult = parsePublicKeyList(ZUB_PUBLIC_KEYS, keys, kMaxPublicKeys, &keyCount);
    if (keyResult == VERIFY_NO_KEYS) {
        Msg("[ZUB Updater] No public key built in: every module is refused\n");
        return;
    }
    if (keyResult != VERIFY_OK) {
        Msg("[ZUB Updater] The built-in public keys are malformed: every module is refused\n");
        return;
    }

    InstalledModule installed(keys, keyCount);
    removeDownloads();  // left over from a run that was cut short
    bool updated = fetchVerifiedUpdate(keys, keyCount, installed) && installUpdate();
    removeDownloads();

    if (updated) {
        engine->ServerCommand(kLoadCommand);
        return;
    }
    VerifyResult earlier = installed.check();
    if (earlier == VERIFY_OK) {
        Msg("[ZUB Updater] Loading the module installed before\n");
        engine->ServerCommand(kLoadCommand);
    } else if (earlier != VERIFY_NO_MODULE) {
        Msg("[ZUB Updater] The module installed before is refused too (%s): nothing loaded\n",
            verifyResultText(earlier));
    }
}

// ---- One-call helpers ----

const char kFailedTransferText[] = "0;0";

namespace {
char* emptyText() { return const_cast<char*>(""); }
}

char* getFile(const char* url, const char* postData) {
    CWebSocket record;
    if (!copyField(record.url, sizeof record.url, url) ||
        !copyField(record.postData, sizeof record.postData, postData ? postData : "")) {
        printTransferFailure(TRANSFER_TOO_LONG, nullptr);
        return const_cast<char*>(kFailedTransferText);
    }
    char* body = record.exec();
    if (record.transferStatus == TRANSFER_OK) return body;  // the caller owns it from here
    printTransferFailure(record.transferStatus, nullptr);
    record.cleanup();
    return const_cast<char*>(kFailedTransferText);
}

char* getFile(const char* url) { return getFile(url, ""); }

bool FileExists(const char* path) {
    std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) return false;
    std::fclose(file);
    return true;
}

char* readLocal(const char* path, int lineNumber) {
    char line[1000];
    line[0] = '\0';
    std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (file) {
        // Past the end the buffer keeps the last line read, so there is no need to go on reading.
        for (int i = 0; i < lineNumber && std::fgets(line, sizeof line, file); ++i) {
        }
        std::fclose(file);
    } else {
        std::memset(line, '0', 21);
        line[21] = '\0';
    }
    if (std::strlen(line) < 2) return substr("", 0);
    return substr(line, 2);
}

char* split(char* text, const char* delimiters, int fieldNumber) {
    if (!text || !delimiters || fieldNumber < 1) return emptyText();
    char* field = std::strtok(text, delimiters);
    for (int i = 1; field && i < fieldNumber; ++i) field = std::strtok(nullptr, delimiters);
    return field ? field : emptyText();
}

char* readExtern(const char* url, int fieldNumber) {
    char* body = getFile(url);
    if (!body) return emptyText();
    return split(body, "/", fieldNumber);
}

bool writeLocal(const char* path, const char* text) {
    std::FILE* file = path ? std::fopen(path, "w") : nullptr;
    if (!file) return false;
    if (text) std::fputs(text, file);
    std::fclose(file);
    return true;
}
