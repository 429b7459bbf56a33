// The updater plugin: the object the engine loads, the engine references, interface acquisition,
// the update procedure and the one-call transfer and file helpers.
#pragma once

#include "engine/igameevents.h"
#include "engine/iserverplugin.h"
#include "engine/ivengineserver.h"
#include "tier1/interface.h"
#include "Download.h"  // printTransferFailure, with the helpers below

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

// One GET of `url` into the file `outputPath`; prints one console line on failure. A URL or path
// longer than the transfer record holds is refused as too long.
bool saveFile(const char* url, const char* outputPath);

// ---- One-call helpers ----
// The text getFile returns after a failed transfer; a constant, never released.
extern const char kFailedTransferText[];

// The body of a GET (postData empty) or form POST, kept in memory: a heap array of char that the
// caller releases with delete[]; null when the server sent nothing at all. After a failed transfer,
// one console line and the constant "0;0". A URL or form data that does not fit is refused the same
// way.
char* getFile(const char* url, const char* postData);
char* getFile(const char* url);
// True when the file can be opened for reading.
bool FileExists(const char* path);
// Text of line `lineNumber` (from 1) of the file from its third character on, newline included, as
// a malloc'd string for free(). A line number past the end gives the last line; a missing file gives
// 19 '0' characters; no line read at all (empty file, line number below 1) or a line shorter than
// two characters gives the empty string.
char* readLocal(const char* path, int lineNumber);
// Field `fieldNumber` (from 1) of `text` cut at any of `delimiters` with strtok (runs count as one);
// the text is changed in place. A constant empty string when there is no such field.
char* split(char* text, const char* delimiters, int fieldNumber);
// Field `fieldNumber` of the body at `url` cut at '/'; the body is never released. A failed download
// gives "0;0" as field 1; a download without a body gives the empty string.
char* readExtern(const char* url, int fieldNumber);
// Writes `text` unchanged into the file (created or emptied); false when it cannot be opened.
bool writeLocal(const char* path, const char* text);
