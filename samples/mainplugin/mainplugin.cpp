// A small stand-in for the maker's main plugin: it says on the console that it was loaded, so that a
// run shows the whole road from download to load.
#include "engine/iserverplugin.h"
#include "tier0/tier0.h"

#ifndef ZUB_SAMPLE_VERSION
#define ZUB_SAMPLE_VERSION "1.0"
#endif

class CSampleMainPlugin : public IServerPluginCallbacks {
public:
    bool Load(CreateInterfaceFn, CreateInterfaceFn) override {
        Msg("ZUB main plugin " ZUB_SAMPLE_VERSION " loaded\n");
        return true;
    }
    void Unload() override {}
    void Pause() override {}
    void UnPause() override {}
    const char* GetPluginDescription() override { return "ZUB Main Plugin " ZUB_SAMPLE_VERSION; }
    void LevelInit(const char*) override {}
    void ServerActivate(edict_t*, int, int) override {}
    void GameFrame(bool) override {}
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
};

static CSampleMainPlugin g_sampleMainPlugin;
static void* createSamplePlugin() { return static_cast<IServerPluginCallbacks*>(&g_sampleMainPlugin); }
static InterfaceReg g_sampleRegistration(createSamplePlugin, INTERFACEVERSION_ISERVERPLUGINCALLBACKS);
