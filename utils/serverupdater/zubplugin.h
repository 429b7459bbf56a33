// The updater plugin: the object the engine loads, the engine references, interface acquisition,
// and the start of the update (updater). The update itself is in update/, the one-call helpers in
// OneCallHelpers.h.
#pragma once

#include "engine/igameevents.h"
#include "engine/iserverplugin.h"
#include "engine/ivengineserver.h"
#include "tier1/interface.h"

#include <cstddef>

class IServerPluginHelpers;

class CZUBPluginUpdater : public IServerPluginCallbacks, public IGameEventListener {
public:
    CZUBPluginUpdater();
    virtual ~CZUBPluginUpdater();

    // IServerPluginCallbacks, in slot order.
    bool Load(CreateInterfaceFn interfaceFactory, CreateInterfaceFn gameServerFactory) override;
    void Unload() override;
    void Pause() override {}
    void UnPause() override {}
    const char* GetPluginDescription() override;
    void LevelInit(const char* /*mapName*/) override {}
    void ServerActivate(edict_t* edictList, int edictCount, int clientMax) override;
    void GameFrame(bool simulating) override;
    void LevelShutdown() override;
    void ClientActive(edict_t* /*entity*/) override {}
    void ClientDisconnect(edict_t* /*entity*/) override {}
    void ClientPutInServer(edict_t* /*entity*/, const char* /*playerName*/) override {}
    void SetCommandClient(int index) override { commandClientIndex = index; }
    void ClientSettingsChanged(edict_t* /*edict*/) override {}
    PLUGIN_RESULT ClientConnect(bool* /*allowConnect*/, edict_t* /*entity*/, const char* /*name*/,
                                const char* /*address*/, char* /*reject*/, int /*maxRejectLength*/) override {
        return PLUGIN_CONTINUE;
    }
    PLUGIN_RESULT ClientCommand(edict_t* /*entity*/, const CCommand& /*args*/) override { return PLUGIN_CONTINUE; }
    PLUGIN_RESULT NetworkIDValidated(const char* /*userName*/, const char* /*networkId*/) override {
        return PLUGIN_CONTINUE;
    }
    void OnQueryCvarValueFinished(QueryCvarCookie_t /*cookie*/, edict_t* /*playerEntity*/,
                                  EQueryCvarValueStatus /*status*/, const char* /*cvarName*/,
                                  const char* /*cvarValue*/) override {}

    // Our own, after the interface's slots.
    virtual void OnEdictAllocated(edict_t* /*edict*/) {}
    virtual void OnEdictFreed(const edict_t* /*edict*/) {}

    // IGameEventListener
    void FireGameEvent(KeyValues* /*event*/) override {}

    virtual int GetCommandIndex() { return commandClientIndex; }

private:
    int commandClientIndex;
};

extern CZUBPluginUpdater g_ZUBPlugin;

// Set by Load; owned by the engine; null before Load.
extern IVEngineServer* engine;
extern IGameEventManager* gameeventmanager;
extern IServerPluginHelpers* helpers;

// Asks the factory for `name`; when it is missing, tries the following version numbers of the same
// width (at most 1000 probes) and says on the console what it had to do.
void* createInterface(CreateInterfaceFn factory, const char* name);

// Downloads, verifies and installs the main plugin module, then queues its load command.
void updater();

// The add-ons folder for a module loaded from moduleDir ('/'-separated): the nearest folder named
// addons at or above it, into addonsDir[0..size). False when there is none or it does not fit.
bool addonsDirOfModule(const char* moduleDir, char* addonsDir, size_t size);
