// The plugin object the engine loads (zubplugin.h): its callbacks, the engine interfaces it asks for,
// and updater(), which hands the build-time settings to the update (update/Update.h) and sends the
// load command when a module is ready.
#include "zubplugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Download.h"
#include "Install.h"
#include "Platform.h"
#include "PlatformFiles.h"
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
// The class has two bases, so the cast picks the IServerPluginCallbacks part before the type is
// lost in void*; the engine treats the pointer as that interface.
void* createPluginObject() { return static_cast<IServerPluginCallbacks*>(&g_ZUBPlugin); }
InterfaceReg g_pluginRegistration(createPluginObject, INTERFACEVERSION_ISERVERPLUGINCALLBACKS);

const char kNewVersionText[] = "[ZUB Updater] New version of interface detected. The ZUB Plugin might crash: ";
const char kOutOfDateText[] = "[ZUB Updater] Interface out of date. I cannot find the correct version: ";
const int kMaxProbes = 1000;
static_assert(sizeof kOutOfDateText <= sizeof kNewVersionText, "message buffer holds either text");

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Adds one to the decimal number in digits[0..width); false when the result needs more digits.
bool incrementDigits(char* digits, size_t width) {
    // Carries from the right: "019" becomes "020", while "999" wraps to "000" and returns false. A
    // width of 0 returns false at once, so a name without trailing digits is not probed.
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
    // For "VEngineServer021" the width is 3 and the prefix length 13, so the first probe is
    // "VEngineServer022".
    const size_t prefixLength = length - width;

    // Message text and candidate share one buffer: the fixed text, then the candidate name.
    char* message = static_cast<char*>(std::malloc(sizeof kNewVersionText + length + 1));
    // Without the buffer there is no probing, and the answer of the first lookup stands, null or
    // not.
    if (!message) return result;
    // Stays empty when the exact name was found, which keeps the console quiet at the end.
    message[0] = '\0';
    char* candidate = message + (sizeof kNewVersionText - 1);
    std::memcpy(candidate, name, length + 1);

    for (int probes = 0; !result && probes < kMaxProbes; ++probes) {
        if (!incrementDigits(candidate + prefixLength, width)) break;
        // Copied without its terminator, so that the text runs straight into the candidate behind
        // it.
        std::memcpy(message, kNewVersionText, sizeof kNewVersionText - 1);
        result = factory(candidate, nullptr);
    }

    if (!result) {
        // The out-of-date text is shorter than the new-version text, so the buffer holds it too.
        std::memcpy(message, kOutOfDateText, sizeof kOutOfDateText - 1);
        // Taken from name and not from the candidate, which lies in the same buffer and may
        // overlap the target. The version digits are left out.
        std::memcpy(message + sizeof kOutOfDateText - 1, name, prefixLength);
        message[sizeof kOutOfDateText - 1 + prefixLength] = '\0';
    }
    if (message[0]) Msg("%s\n", message);
    std::free(message);
    return result;
}

CZUBPluginUpdater::CZUBPluginUpdater() : commandClientIndex(0) {}
CZUBPluginUpdater::~CZUBPluginUpdater() {}

namespace {
// The description, and after it in the same object the mark that every build of the updater carries:
// scripts/publish refuses to sign a module that holds it, so that the updater is never served as the
// main plugin. One object, so that the mark is kept wherever the description is.
const char kDescriptionAndMark[] =
    "ZUB Server Plugin Updater " ZUB_VERSION "\0ZUB-UPDATER-BUILD: the updater, not a main plugin";
}  // namespace

const char* CZUBPluginUpdater::GetPluginDescription() { return kDescriptionAndMark; }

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
        // A failed update does not fail the load: the plugin stays in place, and its callbacks go
        // on serving the trial.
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
    // A chain check that the update stopped waiting for at its deadline.
    platformReleaseLeftThreads();
    trialOnUnload();
    if (gameeventmanager) gameeventmanager->RemoveListener(this);
    ConVar_Unregister();
    DisconnectTier2Libraries();
    DisconnectTier1Libraries();
}

void CZUBPluginUpdater::LevelShutdown() {
    if (gameeventmanager) gameeventmanager->RemoveListener(this);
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

const char kDefaultAddonsDir[] = "cstrike/addons";
}  // namespace

bool addonsDirOfModule(const char* moduleDir, char* addonsDir, size_t size) {
    if (moduleDir == nullptr || size == 0) return false;
    // The last component named addons, the module's own folder or one above it.
    const size_t length = std::strlen(moduleDir);
    for (size_t end = length; end >= 6; --end) {
        const size_t start = end - 6;
        if ((end == length || moduleDir[end] == '/') && (start == 0 || moduleDir[start - 1] == '/') &&
            std::strncmp(moduleDir + start, "addons", 6) == 0) {
            if (end >= size) return false;
            std::memcpy(addonsDir, moduleDir, end);
            addonsDir[end] = '\0';
            return true;
        }
    }
    return false;
}

namespace {
// The folder the engine's "plugin_load addons/..." reaches: the one this module was loaded from,
// whatever the server's current folder; the relative default when the system does not tell.
void chooseAddonsDir(char* addonsDir, size_t size) {
    char moduleDir[kInstallPathSize];
    if (platformModuleDirectory(moduleDir, sizeof moduleDir) && addonsDirOfModule(moduleDir, addonsDir, size)) return;
    copyField(addonsDir, size, kDefaultAddonsDir);
}
}  // namespace

void updater() {
#if ZUB_TEST_HOOKS
    setInstallStepHook(testInstallStep);
#endif
    char addonsDir[kInstallPathSize];
    chooseAddonsDir(addonsDir, sizeof addonsDir);
    UpdateSettings settings;
    settings.updateHosts = ZUB_UPDATE_HOSTS;
    settings.addonsDir = addonsDir;
    settings.moduleFileName = ZUB_MAIN_MODULE ZUB_MODULE_SUFFIX;
    settings.publicKeys = ZUB_PUBLIC_KEYS;
    settings.timeBudgetMs = ZUB_UPDATE_TIME_BUDGET_MS;
    settings.maxModuleBytes = ZUB_UPDATE_MAX_BYTES;
    settings.healthyAfterMs = ZUB_HEALTHY_AFTER_MS;
    settings.failedStartsBeforeRollback = ZUB_FAILED_STARTS_BEFORE_ROLLBACK;
    settings.pinnedRoots = ZUB_TLS_PINNED_ROOTS_PEM;
    settings.target = ZUB_TARGET_NAME;
    // The operator's place in a phased rollout (README): front, back, or unset for the drawn one.
    settings.rollout = std::getenv("ZUB_ROLLOUT");
    settings.wallClockSeconds = platformWallClockSeconds();
#if ZUB_TEST_HOOKS
    settings.wallClockSeconds = testWallClock(settings.wallClockSeconds);
#endif
    if (runUpdate(settings)) engine->ServerCommand(kLoadCommand);
}
