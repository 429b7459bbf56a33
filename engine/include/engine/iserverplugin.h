// The server-plugin callback interface that the engine drives by virtual-table slot.
#pragma once
#include "tier1/interface.h"

// Fixes the binary contract between engine and plugin: the engine calls by table position, so
// reordering, inserting or removing a declaration shifts later callbacks and makes calls land in
// the wrong function.
struct edict_t;
class CCommand;
class KeyValues;

// The plugin registers under this exact text and CreateInterface compares it with strcmp, so the
// string and the slot layout below have to change together.
#define INTERFACEVERSION_ISERVERPLUGINCALLBACKS "ISERVERPLUGINCALLBACKS002"

enum PLUGIN_RESULT { PLUGIN_CONTINUE = 0, PLUGIN_OVERRIDE = 1, PLUGIN_STOP = 2 };

typedef int QueryCvarCookie_t;
enum EQueryCvarValueStatus {
    eQueryCvarValueStatus_ValueIntact = 0,
    eQueryCvarValueStatus_CvarNotFound = 1,
    eQueryCvarValueStatus_NotACvar = 2,
    eQueryCvarValueStatus_CvarProtected = 3
};

// Version 2: slots 0 to 17, in this order. No virtual destructor.
class IServerPluginCallbacks {
public:
    // Both factories have CreateInterface's signature and can go into the array that the tier
    // connect functions take. Returning false tells the engine that loading failed.
    virtual bool Load(CreateInterfaceFn interfaceFactory, CreateInterfaceFn gameServerFactory) = 0;
    virtual void Unload() = 0;
    virtual void Pause() = 0;
    virtual void UnPause() = 0;
    virtual const char* GetPluginDescription() = 0;
    virtual void LevelInit(const char* mapName) = 0;
    virtual void ServerActivate(edict_t* edictList, int edictCount, int clientMax) = 0;
    virtual void GameFrame(bool simulating) = 0;
    virtual void LevelShutdown() = 0;
    virtual void ClientActive(edict_t* entity) = 0;
    virtual void ClientDisconnect(edict_t* entity) = 0;
    virtual void ClientPutInServer(edict_t* entity, const char* playerName) = 0;
    virtual void SetCommandClient(int index) = 0;
    virtual void ClientSettingsChanged(edict_t* edict) = 0;
    // The reject text goes into the caller's buffer, so a write has to stay within
    // maxRejectLength, terminator included.
    virtual PLUGIN_RESULT ClientConnect(bool* allowConnect, edict_t* entity, const char* name, const char* address,
                                        char* reject, int maxRejectLength) = 0;
    virtual PLUGIN_RESULT ClientCommand(edict_t* entity, const CCommand& args) = 0;
    virtual PLUGIN_RESULT NetworkIDValidated(const char* userName, const char* networkId) = 0;
    virtual void OnQueryCvarValueFinished(QueryCvarCookie_t cookie, edict_t* playerEntity, EQueryCvarValueStatus status,
                                          const char* cvarName, const char* cvarValue) = 0;
};
