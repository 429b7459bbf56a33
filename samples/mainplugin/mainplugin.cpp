// A small stand-in for the maker's main plugin: it says on the console that it was loaded, so that a
// run shows the whole road from download to load. Built with ZUB_SAMPLE_CRASH=1 (in Load) or 2 (in a
// GameFrame ZUB_SAMPLE_CRASH_AFTER_MS, default 2000, after ServerActivate) it brings the server down
// the way a faulty main plugin would.
#include <chrono>
#include <cstdlib>

#include "engine/iserverplugin.h"
#include "tier0/tier0.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/prctl.h>
#endif

#ifndef ZUB_SAMPLE_VERSION
#define ZUB_SAMPLE_VERSION "1.0"
#endif
#ifndef ZUB_SAMPLE_CRASH
#define ZUB_SAMPLE_CRASH 0
#endif

namespace {
// Dies as a segmentation fault would: no Unload, no module detach, no exit handler.
[[noreturn]] void crashServer(const char* where) {
    Msg("ZUB main plugin " ZUB_SAMPLE_VERSION " crashes in %s\n", where);
#ifdef _WIN32
    // The access violation's status, without Wine's debugger taking over the process.
    TerminateProcess(GetCurrentProcess(), 0xC0000005);
#else
    prctl(PR_SET_DUMPABLE, 0);  // no core file
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
#endif
    std::_Exit(139);
}

int crashAfterMs() {
    const char* text = std::getenv("ZUB_SAMPLE_CRASH_AFTER_MS");
    return text && *text ? std::atoi(text) : 2000;
}
}  // namespace

class CSampleMainPlugin : public IServerPluginCallbacks {
public:
    bool Load(CreateInterfaceFn, CreateInterfaceFn) override {
        Msg("ZUB main plugin " ZUB_SAMPLE_VERSION " loaded\n");
        if (ZUB_SAMPLE_CRASH == 1) crashServer("Load");
        return true;
    }
    void Unload() override { Msg("ZUB main plugin " ZUB_SAMPLE_VERSION " unloaded\n"); }
    void Pause() override {}
    void UnPause() override {}
    const char* GetPluginDescription() override { return "ZUB Main Plugin " ZUB_SAMPLE_VERSION; }
    void LevelInit(const char*) override {}
    void ServerActivate(edict_t*, int, int) override {
        activatedAt = std::chrono::steady_clock::now();
        activated = true;
    }
    void GameFrame(bool) override {
        if (ZUB_SAMPLE_CRASH == 2 && activated &&
            std::chrono::steady_clock::now() - activatedAt >= std::chrono::milliseconds(crashAfterMs()))
            crashServer("GameFrame");
    }
    void LevelShutdown() override {}
    void ClientActive(edict_t*) override {}
    void ClientDisconnect(edict_t*) override {}
    void ClientPutInServer(edict_t*, const char*) override {}
    void SetCommandClient(int) override {}
    void ClientSettingsChanged(edict_t*) override {}
    PLUGIN_RESULT ClientConnect(bool*, edict_t*, const char*, const char*, char*, int) override {
        return PLUGIN_CONTINUE;
    }
    PLUGIN_RESULT ClientCommand(edict_t*, const CCommand&) override { return PLUGIN_CONTINUE; }
    PLUGIN_RESULT NetworkIDValidated(const char*, const char*) override { return PLUGIN_CONTINUE; }
    void OnQueryCvarValueFinished(QueryCvarCookie_t, edict_t*, EQueryCvarValueStatus, const char*,
                                  const char*) override {}

private:
    bool activated = false;
    std::chrono::steady_clock::time_point activatedAt;
};

static CSampleMainPlugin g_sampleMainPlugin;
static void* createSamplePlugin() { return static_cast<IServerPluginCallbacks*>(&g_sampleMainPlugin); }
static InterfaceReg g_sampleRegistration(createSamplePlugin, INTERFACEVERSION_ISERVERPLUGINCALLBACKS);
