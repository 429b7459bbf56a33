#include "zubplugin.h"

#include <cstdlib>
#include <cstring>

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

void updater() {}
