#include "zubplugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CWebSocket.h"
#include "Download.h"
#include "Install.h"
#include "Platform.h"
#include "StartTrial.h"
#include "Update.h"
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
    helpers =
        static_cast<IServerPluginHelpers*>(createInterface(interfaceFactory, INTERFACEVERSION_ISERVERPLUGINHELPERS));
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

// The start's health, for the crash-loop guard of a new release: each costs a flag test when no
// release is on trial.
void CZUBPluginUpdater::ServerActivate(edict_t* /*edictList*/, int /*edictCount*/, int /*clientMax*/) {
    trialOnServerActivate();
}

void CZUBPluginUpdater::GameFrame(bool /*simulating*/) { trialOnGameFrame(); }

void CZUBPluginUpdater::Unload() {
    trialOnUnload();
    if (gameeventmanager) gameeventmanager->RemoveListener(this);
    ConVar_Unregister();
    DisconnectTier2Libraries();
    DisconnectTier1Libraries();
}

void CZUBPluginUpdater::LevelShutdown() {
    if (gameeventmanager) gameeventmanager->RemoveListener(this);
}

// ---- Transfers ----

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
const char kLoadCommand[] = "plugin_load addons/" ZUB_MAIN_MODULE "\n";

#if ZUB_TEST_HOOKS
// The test suite's build only: ZUB_TEST_INSTALL_DIE_AT=STEP ends the process just before that step of
// the install, as a crash or a power cut would; ZUB_TEST_INSTALL_FAIL_AT=STEP makes the step fail.
bool testInstallStep(const char* step) {
    const char* dieAt = std::getenv("ZUB_TEST_INSTALL_DIE_AT");
    if (dieAt && std::strcmp(dieAt, step) == 0) {
        Msg("[test] dying before install step %s\n", step);
        std::_Exit(137);
    }
    const char* failAt = std::getenv("ZUB_TEST_INSTALL_FAIL_AT");
    return !(failAt && std::strcmp(failAt, step) == 0);
}

// ZUB_TEST_WALL_CLOCK=SECONDS stands for the system's clock, so that the tests' releases may carry
// timestamps of their own choosing.
long long testWallClock(long long clock) {
    const char* text = std::getenv("ZUB_TEST_WALL_CLOCK");
    return text && *text ? std::strtoll(text, nullptr, 10) : clock;
}
#endif
}  // namespace

void updater() {
#if ZUB_TEST_HOOKS
    setInstallStepHook(testInstallStep);
#endif
    UpdateSettings settings;
    settings.updateHosts = ZUB_UPDATE_HOSTS;
    settings.addonsDir = "cstrike/addons";
    settings.moduleFileName = ZUB_MAIN_MODULE ZUB_MODULE_SUFFIX;
    settings.publicKeys = ZUB_PUBLIC_KEYS;
    settings.timeBudgetMs = ZUB_UPDATE_TIME_BUDGET_MS;
    settings.maxModuleBytes = ZUB_UPDATE_MAX_BYTES;
    settings.healthyAfterMs = ZUB_HEALTHY_AFTER_MS;
    settings.failedStartsBeforeRollback = ZUB_FAILED_STARTS_BEFORE_ROLLBACK;
    settings.pinnedRoots = ZUB_TLS_PINNED_ROOTS_PEM;
    settings.wallClockSeconds = platformWallClockSeconds();
#if ZUB_TEST_HOOKS
    settings.wallClockSeconds = testWallClock(settings.wallClockSeconds);
#endif
    if (runUpdate(settings)) engine->ServerCommand(kLoadCommand);
}

// ---- One-call helpers ----

const char kFailedTransferText[] = "0;0";

namespace {
char* emptyText() { return const_cast<char*>(""); }
}  // namespace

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
        for (int i = 0; i < lineNumber && std::fgets(line, sizeof line, file); ++i) {}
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
