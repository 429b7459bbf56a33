// The game-event manager and its listener. GCC's ABI gives a virtual destructor two slots; Microsoft's
// gives it one and orders overloads differently, so the Windows declarations place every slot by hand.
#pragma once

class KeyValues;

#define INTERFACEVERSION_GAMEEVENTSMANAGER "GAMEEVENTSMANAGER001"

#ifdef _WIN32

class IGameEventListener {
public:
    // Slot 0: where Microsoft's compiler puts the deleting destructor. The engine never deletes a
    // plugin's listener; the plugin object is static.
    virtual void* DeletingDestructor(unsigned int /*flags*/) { return this; }
    virtual void FireGameEvent(KeyValues* event) = 0;  // slot 1
};

class IGameEventManager {
public:
    virtual void* DeletingDestructor(unsigned int flags) = 0;                                        // 0
    virtual int LoadEventsFromFile(const char* fileName) = 0;                                        // 1
    virtual void Reset() = 0;                                                                        // 2
    virtual KeyValues* GetEvent(const char* name) = 0;                                               // 3
    virtual bool AddListenerForAll(IGameEventListener* listener, bool serverSide) = 0;               // 4
    virtual bool AddListener(IGameEventListener* listener, const char* event, bool serverSide) = 0;  // 5
    virtual void RemoveListener(IGameEventListener* listener) = 0;                                   // 6
};

#else

class IGameEventListener {
public:
    virtual ~IGameEventListener() {}                   // slots 0 and 1
    virtual void FireGameEvent(KeyValues* event) = 0;  // slot 2
};

class IGameEventManager {
public:
    virtual ~IGameEventManager() {}                                                                  // 0, 1
    virtual int LoadEventsFromFile(const char* fileName) = 0;                                        // 2
    virtual void Reset() = 0;                                                                        // 3
    virtual KeyValues* GetEvent(const char* name) = 0;                                               // 4
    virtual bool AddListener(IGameEventListener* listener, const char* event, bool serverSide) = 0;  // 5
    virtual bool AddListener(IGameEventListener* listener, bool serverSide) = 0;                     // 6
    virtual void RemoveListener(IGameEventListener* listener) = 0;                                   // 7
};

#endif

#define INTERFACEVERSION_ISERVERPLUGINHELPERS "ISERVERPLUGINHELPERS001"
class IServerPluginHelpers;
