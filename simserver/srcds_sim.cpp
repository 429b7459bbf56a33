// Simulated dedicated server: loads server plugins and drives them through their callback slots the
// way the engine does, with its own interface factory. It deliberately uses no plugin-side header:
// every call goes through a raw virtual-table slot, and every engine object it hands out is a raw
// table whose unexpected slots report themselves, so a plugin that calls the wrong slot is caught.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "HostPlatform.h"
#include "tier0/tier0.h"

#ifndef _WIN32
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#else
#include <winsock2.h>
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>
#endif

namespace {

#ifdef _WIN32
const int kRemoveListenerSlot = 6;  // Microsoft's layout: one destructor slot, overloads swapped
// FireGameEvent follows the listener's destructor, which takes one slot here and two under GCC,
// hence 1 here and 2 there.
const int kFireGameEventSlot = 1;
#else
const int kRemoveListenerSlot = 7;  // GCC's layout: two destructor slots
const int kFireGameEventSlot = 2;
#endif
const int kServerCommandSlot = 36;
// Must stay above the highest slot that setUpEngineObjects replaces, which is 36.
const int kTableSize = 64;

// The order must match kKindNames, since the tables, the objects and the names are all indexed by
// kind.
enum EngineObjectKind { ENGINE_SERVER, EVENT_MANAGER, FILE_SYSTEM, PLUGIN_HELPERS, ENGINE_CVAR, KIND_COUNT };
// Prefixes without the version digits: engineFactory compares only this much, so different offered
// versions of an interface share one object.
const char* const kKindNames[KIND_COUNT] = {"VEngineServer", "GAMEEVENTSMANAGER", "VFileSystem", "ISERVERPLUGINHELPERS",
                                            "VEngineCvar"};

// The memory shape of an object with virtual functions: its first word points to the table, which
// is all that a plugin's virtual call reads.
struct RawObject {
    void** table;
};

void* g_tables[KIND_COUNT][kTableSize];
RawObject g_objects[KIND_COUNT];

struct Plugin {
    std::string name;
    void* module = nullptr;
    void* object = nullptr;
    int version = 0;
};
std::vector<Plugin> g_plugins;
std::deque<std::string> g_commandQueue;
std::set<std::string> g_offered;
bool g_traceFactory = false;
bool g_timeLoad = false;
bool g_quietDiagnostics = false;  // --quiet-diagnostics: the console a real server shows, no test lines
std::string g_gameDir = "cstrike";

[[noreturn]] void fatal(const char* what) {
    std::printf("[sim] FATAL: %s\n", what);
    // _Exit does not flush the standard streams, so without this the message could be lost.
    std::fflush(stdout);
    std::_Exit(70);
}

// --time-load: the process's peak resident size so far (VmHWM; on Windows the peak working set) and
// CPU time, for the benchmark.
void printLoadCost(const char* when) {
#ifndef _WIN32
    long peakKb = -1;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmHWM: %ld kB", &peakKb) == 1) break;
        std::fclose(status);
    }
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    double cpuMs =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    std::printf("[sim] %s Load: VmHWM %ld kB, CPU %.3f ms\n", when, peakKb, cpuMs);
#else
    // The same two figures as Windows keeps them: the peak working set, user and kernel time.
    long peakKb = -1;
    PROCESS_MEMORY_COUNTERS memory;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory))
        peakKb = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    double cpuMs = -1;
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        auto ticks = [](const FILETIME& time) {
            return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
        };
        cpuMs = static_cast<double>(ticks(kernel) + ticks(user)) / 1e4;  // 100 ns units
    }
    std::printf("[sim] %s Load: VmHWM %ld kB, CPU %.3f ms\n", when, peakKb, cpuMs);
#endif
}

// Each kind and slot has its own instance, since a bare address in a table can carry no other
// data. It never returns, so it does not matter that the caller may have passed arguments this
// signature lacks.
template <int Kind, int Slot>
void SIM_THISCALL unexpectedSlot(void*) {
    char text[128];
    std::snprintf(text, sizeof text, "plugin called unexpected slot %d of %s", Slot, kKindNames[Kind]);
    fatal(text);
}

// Slots must be the full sequence from 0 to kTableSize - 1 in order, because the loop copies
// kTableSize entries and each entry reports its own position.
template <int Kind, int... Slots>
void fillTable(std::integer_sequence<int, Slots...>) {
    void* entries[] = {reinterpret_cast<void*>(&unexpectedSlot<Kind, Slots>)...};
    for (int i = 0; i < kTableSize; ++i) g_tables[Kind][i] = entries[i];
    g_objects[Kind].table = g_tables[Kind];
}

// The text is copied into the queue, so the plugin may reuse its buffer at once. It is printed
// without an added newline, as a command normally ends with its own. A null is reported but not
// queued.
void SIM_THISCALL serverCommand(void*, const char* command) {
    std::printf("[sim] ServerCommand: %s", command ? command : "(null)\n");
    if (command) g_commandQueue.emplace_back(command);
}

// A listener may be a base inside the plugin object and so have a different address. One that lies
// 8 bytes into the plugin "addons/x" is shown as "addons/x+8"; beyond 64 bytes it counts as
// unknown.
std::string describeListener(void* listener) {
    for (size_t i = 0; i < g_plugins.size(); ++i) {
        char* base = static_cast<char*>(g_plugins[i].object);
        char* at = static_cast<char*>(listener);
        if (at >= base && at < base + 64) return g_plugins[i].name + "+" + std::to_string(at - base);
    }
    return "unknown object";
}

void SIM_THISCALL removeListener(void*, void* listener) {
    if (!g_quietDiagnostics)
        std::printf("[sim] GameEventManager RemoveListener: %s\n", describeListener(listener).c_str());
    // A real listener answers FireGameEvent at its slot; call it once to prove the table is right.
    if (listener) callSlot<void, void*>(listener, kFireGameEventSlot, nullptr);
}

void setUpEngineObjects() {
    fillTable<ENGINE_SERVER>(std::make_integer_sequence<int, kTableSize>());
    fillTable<EVENT_MANAGER>(std::make_integer_sequence<int, kTableSize>());
    fillTable<FILE_SYSTEM>(std::make_integer_sequence<int, kTableSize>());
    fillTable<PLUGIN_HELPERS>(std::make_integer_sequence<int, kTableSize>());
    fillTable<ENGINE_CVAR>(std::make_integer_sequence<int, kTableSize>());
    // The real handlers go in after the filling, which would otherwise overwrite them.
    g_tables[ENGINE_SERVER][kServerCommandSlot] = reinterpret_cast<void*>(&serverCommand);
    g_tables[EVENT_MANAGER][kRemoveListenerSlot] = reinterpret_cast<void*>(&removeListener);
}

// The name must first be in g_offered as a whole, then its prefix selects the object:
// "VEngineServer021" leads to the ENGINE_SERVER one. A name added with --offer that starts with
// none of the known prefixes stays missing.
void* engineFactory(const char* name, int* returnCode) {
    void* found = nullptr;
    if (name && g_offered.count(name)) {
        for (int kind = 0; kind < KIND_COUNT; ++kind) {
            if (std::strncmp(name, kKindNames[kind], std::strlen(kKindNames[kind])) == 0) found = &g_objects[kind];
        }
    }
    if (g_traceFactory) std::printf("[sim] factory %s: %s\n", name ? name : "(null)", found ? "found" : "missing");
    if (returnCode) *returnCode = found ? 0 : 1;
    return found;
}

bool loadPlugin(const std::string& name) {
    const std::string path = g_gameDir + "/" + name + SIM_MODULE_SUFFIX;
    std::string error;
    void* module = simLoadModule(path, error);
    if (!module) {
        std::printf("[sim] Failed to load plugin %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    auto factory = reinterpret_cast<SimFactory>(simFindSymbol(module, "CreateInterface"));
    if (!factory) {
        std::printf("[sim] %s has no CreateInterface\n", path.c_str());
        simUnloadModule(module);
        return false;
    }
    Plugin plugin;
    plugin.name = name;
    plugin.module = module;
    const char* const versions[] = {"ISERVERPLUGINCALLBACKS003", "ISERVERPLUGINCALLBACKS002",
                                    "ISERVERPLUGINCALLBACKS001"};
    for (int i = 0; i < 3 && !plugin.object; ++i) {
        int code = -1;
        plugin.object = factory(versions[i], &code);
        if (plugin.object) {
            plugin.version = 3 - i;
            if (code != 0) std::printf("[sim] warning: %s found but return code %d\n", versions[i], code);
        }
    }
    if (!plugin.object) {
        std::printf("[sim] Unable to load plugin \"%s\", couldn't get the callback interface\n", path.c_str());
        simUnloadModule(module);
        return false;
    }
    std::printf("[sim] loading %s (callbacks version %d)\n", path.c_str(), plugin.version);
    if (sizeof(void*) == 8 && !g_quietDiagnostics) {
        // A 64-bit host hands out pointers that do not fit in 32 bits: say that this one does.
        const unsigned long long fourGiB = 1ull << 32;
        const bool objectsHigh = reinterpret_cast<uintptr_t>(&g_objects[0]) >= fourGiB;
        const bool pluginHigh = reinterpret_cast<uintptr_t>(plugin.object) >= fourGiB;
        std::printf("[sim] engine objects %s 4 GiB, plugin object %s 4 GiB\n", objectsHigh ? "above" : "below",
                    pluginHigh ? "above" : "below");
    }
    std::fflush(stdout);
    g_plugins.push_back(plugin);
    if (g_timeLoad) printLoadCost("before");
    auto loadStart = std::chrono::steady_clock::now();
    bool ok = callSlot<bool, SimFactory, SimFactory>(plugin.object, 0, &engineFactory, &engineFactory);
    if (g_timeLoad) {
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - loadStart;
        std::printf("[sim] Load took %.3f ms\n", took.count());
        printLoadCost("after");
    }
    std::printf("[sim] Load %s: %s\n", name.c_str(), ok ? "true" : "false");
    if (!ok) {
        callSlot<void>(plugin.object, 1);  // the engine unloads a plugin whose Load failed, too
        g_plugins.pop_back();
        simUnloadModule(module);
    }
    return ok;
}

// The queue is tested again after each command, so whatever a newly loaded plugin queues is run in
// the same call. An unknown command is printed but does not turn the result false.
bool runQueuedCommands() {
    bool allLoaded = true;
    while (!g_commandQueue.empty()) {
        std::string line = g_commandQueue.front();
        g_commandQueue.pop_front();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::istringstream words(line);
        std::string command, argument;
        // Only the first two words count. A plugin_load without a name leaves the argument empty
        // and is reported as unknown.
        words >> command >> argument;
        if (command == "plugin_load" && !argument.empty()) {
            // The call stands on the left of && so that it still runs after an earlier failure.
            allLoaded = loadPlugin(argument) && allLoaded;
        } else {
            std::printf("[sim] unknown command: %s\n", line.c_str());
        }
    }
    return allLoaded;
}

// Plugins receive only its address, as an opaque engine object; the simulator itself never reads
// the bytes.
struct FakeEdict {
    char bytes[64];
} g_edict;
struct FakeCommand {
    char bytes[64];
} g_command;

void serverActivate() {
    // The arguments after the edict pointer are the number of edicts, 1, and the most clients, 32.
    for (Plugin& p : g_plugins) callSlot<void, void*, int, int>(p.object, 6, &g_edict, 1, 32);
    std::printf("[sim] ServerActivate\n");
}

// The system's own sleep: MinGW's std::this_thread::sleep_until may return at once.
void sleepMicroseconds(long long us) {
#ifdef _WIN32
    Sleep((DWORD)((us + 999) / 1000));  // whole milliseconds, rounded up: never a wait of 0 that spins
#else
    usleep((useconds_t)us);
#endif
}

// Waits until `when` on the steady clock, however early a sleep returns.
void sleepUntil(std::chrono::steady_clock::time_point when) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(when - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        sleepMicroseconds(left.count());
    }
}

// --activate-when FILE: the map starts once FILE exists (at most a minute later), so that a test can
// order what several servers do.
std::string g_activateWhen;

void waitForActivation() {
    for (int waited = 0; !g_activateWhen.empty() && waited < 60000; waited += 20) {
        if (std::FILE* file = std::fopen(g_activateWhen.c_str(), "rb")) {
            std::fclose(file);
            return;
        }
        sleepMicroseconds(20000);
    }
}

// A running server: LevelInit, ServerActivate, then a GameFrame at every 15 ms tick for `ms` of wall
// time (about ms / 15 frames). Ticks missed while a frame or the host was slow are dropped, not run
// in a burst, as a server that falls behind does.
void runServer(int ms) {
    waitForActivation();
    for (Plugin& p : g_plugins) callSlot<void, const char*>(p.object, 5, "de_dust2");
    serverActivate();
    const auto tick = std::chrono::milliseconds(15);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(ms);
    long frames = 0;
    for (auto next = start; next < end; next += tick) {
        sleepUntil(next);
        for (Plugin& p : g_plugins) callSlot<void, bool>(p.object, 7, true);
        ++frames;
        const auto now = std::chrono::steady_clock::now();
        if (now - next >= tick) next += (now - next) / tick * tick;  // behind: on to the current tick
    }
    sleepUntil(end);
    std::printf("[sim] ran %ld frames in %d ms\n", frames, ms);
}

// A crash of the server: nothing of the plugins runs after this, no Unload, no module detach.
[[noreturn]] void dieAbruptly() {
    std::printf("[sim] crash: the server process dies\n");
    std::fflush(stdout);
#ifdef _WIN32
    // Ends the process without the detach calls that a normal exit makes into each loaded DLL.
    TerminateProcess(GetCurrentProcess(), 139);
#endif
    std::_Exit(139);
}

void unloadPlugin(size_t index) {
    // A copy, because the erase below destroys the entry while its module handle is still needed.
    // The module goes last, since Unload runs code inside it.
    Plugin plugin = g_plugins[index];
    std::printf("[sim] Unload %s\n", plugin.name.c_str());
    callSlot<void>(plugin.object, 1);
    g_plugins.erase(g_plugins.begin() + index);
    simUnloadModule(plugin.module);
}

#ifdef _WIN32
// The process's open handles. Wine answers GetProcessHandleCount with 0 (a stub), so the system's handle
// list, which the Wine server keeps, is counted instead.
long countHandles() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return (long)count;
    typedef LONG(WINAPI * QuerySystem)(int, void*, ULONG, ULONG*);
    auto query = reinterpret_cast<QuerySystem>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return -1;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        LONG status = query(SystemHandleInformation, buffer.data(), (ULONG)buffer.size(), &needed);
        if (status == (LONG)0xC0000004) {  // too small
            // Grows to the larger of double the size and the size asked for plus some slack, as
            // the list can grow between two calls. With 65536 bytes and 200000 needed, the next
            // try has 204096.
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
            continue;
        }
        if (status != 0) return -1;
        auto info = reinterpret_cast<SYSTEM_HANDLE_INFORMATION*>(buffer.data());
        // The list covers the whole system, so only the entries with this process's id are
        // counted.
        long own = 0;
        for (ULONG i = 0; i < info->Count; ++i)
            if (info->Handle[i].OwnerPid == GetCurrentProcessId()) ++own;
        return own;
    }
}
#endif

// A value of -1 means that the figure could not be obtained, as distinct from a count of zero.
struct ProcessCounts {
    long handles = -1, threads = -1, memoryKb = -1;
};

// What a plugin could leave behind: open handles (descriptors), threads and resident memory.
ProcessCounts countProcess() {
    ProcessCounts counts;
#ifdef _WIN32
    counts.handles = countHandles();
    // A thread snapshot spans all processes whatever id is passed, hence the owner test in the
    // loop.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry;
        // Thread32First fails unless the size is set beforehand.
        entry.dwSize = sizeof entry;
        counts.threads = 0;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++counts.threads;
        CloseHandle(snapshot);
    }
    PROCESS_MEMORY_COUNTERS memory;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory))
        counts.memoryKb = (long)(memory.WorkingSetSize / 1024);
#else
    // Skips "." and "..". For the descriptor directory the count includes the one opendir itself
    // holds, which cancels out when two counts are compared.
    auto entries = [](const char* dir) {
        long n = -1;
        if (DIR* d = opendir(dir)) {
            n = 0;
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') ++n;
            closedir(d);
        }
        return n;
    };
    counts.handles = entries("/proc/self/fd");
    counts.threads = entries("/proc/self/task");
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmRSS: %ld kB", &counts.memoryKb) == 1) break;
        std::fclose(status);
    }
#endif
    return counts;
}

// --reload N: the first plugin unloaded and loaded again N times, each Load running its update. The
// counts are taken with the plugin loaded, before the first reload and after the last, so that both
// hold one Load's worth. The commands that the reloads queue are dropped.
bool reloadFirstPlugin(int times) {
    if (g_plugins.empty()) {
        std::printf("[sim] reload: no plugin loaded\n");
        return false;
    }
    // A copy, because unloadPlugin erases the entry that the name comes from.
    const std::string name = g_plugins[0].name;
    // Commands queued by the initial loads are kept. If one was waiting and a reload adds another,
    // the resize below cuts the queue back to one.
    const size_t queued = g_commandQueue.size();
    ProcessCounts before = countProcess();
    for (int i = 1; i <= times; ++i) {
        unloadPlugin(0);
        bool loaded = loadPlugin(name);
        if (g_commandQueue.size() > queued) g_commandQueue.resize(queued);
        if (!loaded) {
            std::printf("[sim] reload: %s failed to load again at reload %d\n", name.c_str(), i);
            return false;
        }
        // loadPlugin appends at the end, so the reloaded plugin is moved back to the front: B, C,
        // A becomes A, B, C. Without this the next round would unload a different plugin.
        std::rotate(g_plugins.begin(), g_plugins.end() - 1, g_plugins.end());
    }
    ProcessCounts after = countProcess();
    std::printf("[sim] reload: handles %ld -> %ld, threads %ld -> %ld, %s %ld -> %ld kB\n", before.handles,
                after.handles, before.threads, after.threads,
#ifdef _WIN32
                "working set",
#else
                "VmRSS",
#endif
                before.memoryKb, after.memoryKb);
    return true;
}

// Plays one map from LevelInit to LevelShutdown without pausing between frames, with a single
// player who connects, acts and leaves in each plugin. Only unexpected answers are printed.
void driveMapCycle(int frames) {
    for (Plugin& p : g_plugins) callSlot<void, const char*>(p.object, 5, "de_dust2");
    serverActivate();
    for (int f = 0; f < frames; ++f)
        for (Plugin& p : g_plugins) callSlot<void, bool>(p.object, 7, true);
    for (Plugin& p : g_plugins) {
        // The flag starts as true and the buffer is filled with 'R', so that a plugin writing to
        // either shows up below.
        bool allow = true;
        char reject[64];
        std::memset(reject, 'R', sizeof reject);
        int result = callSlot<int, bool*, void*, const char*, const char*, char*, int>(
            p.object, 14, &allow, &g_edict, "player", "127.0.0.1:27005", reject, (int)sizeof reject);
        bool untouched = allow;
        for (char c : reject) untouched = untouched && c == 'R';
        // Zero is the plugin's "continue" answer; any other result would mean that it interferes
        // with the connection.
        if (result != 0 || !untouched)
            std::printf("[sim] %s: ClientConnect answered %d, allow/reject %s\n", p.name.c_str(), result,
                        untouched ? "untouched" : "CHANGED");
        callSlot<void, void*, const char*>(p.object, 11, &g_edict, "player");
        callSlot<void, void*>(p.object, 9, &g_edict);
        callSlot<void, int>(p.object, 12, 1);
        callSlot<void, void*>(p.object, 13, &g_edict);
        int commandResult = callSlot<int, void*, void*>(p.object, 15, &g_edict, &g_command);
        int idResult = callSlot<int, const char*, const char*>(p.object, 16, "player", "STEAM_0:1:1");
        if (commandResult != 0 || idResult != 0)
            std::printf("[sim] %s: ClientCommand %d, NetworkIDValidated %d\n", p.name.c_str(), commandResult, idResult);
        // Version 1 of the interface has no slot 17, so calling it there would read past the end
        // of the plugin's table.
        if (p.version >= 2)
            callSlot<void, int, void*, int, const char*, const char*>(p.object, 17, 1, &g_edict, 0, "sv_cheats", "0");
        callSlot<void>(p.object, 2);
        callSlot<void>(p.object, 3);
        callSlot<void, void*>(p.object, 10, &g_edict);
    }
    for (Plugin& p : g_plugins) callSlot<void>(p.object, 8);
}

// Each description comes from a call into the plugin, so this has to run while the modules are
// still loaded.
void printPlugins() {
    std::printf("Loaded plugins:\n---------------------\n");
    for (size_t i = 0; i < g_plugins.size(); ++i)
        std::printf("%d:\t\"%s\"\n", (int)i, callSlot<const char*>(g_plugins[i].object, 4));
    std::printf("---------------------\n");
}

// The plugin names that `<game>/addons/*.vdf` files ask to load at start: "Plugin" { "file" "NAME" }.
std::vector<std::string> pluginsFromVdfFiles() {
    std::vector<std::string> names;
    const std::vector<std::string> files = simFilesEndingWith(g_gameDir + "/addons", ".vdf");
    for (const std::string& file : files) {
        const std::string text = simReadFile(file);
        size_t key = text.find("\"file\"");
        if (key == std::string::npos) continue;
        size_t open = text.find('"', key + 6);
        size_t close = open == std::string::npos ? open : text.find('"', open + 1);
        if (close != std::string::npos) names.push_back(text.substr(open + 1, close - open - 1));
    }
    return names;
}

void usage() {
    std::printf(
        "usage: srcds_sim [-game DIR] [--offer NAME]... [--without NAME]... [--trace-factory] [--frames N]\n"
        "                 [--time-load] [--quiet-diagnostics]\n"
        "                 [--run-ms MS | --crash-after-ms MS | --quit-before-activate]\n"
        "                 [--activate-when FILE] [--reload N] [PLUGIN...]\n"
        "PLUGIN is a path relative to the game directory without its extension, as plugin_load takes it;\n"
        "without any, the plugins named by DIR/addons/*.vdf are loaded. Exit status 0 when every plugin\n"
        "loaded, 1 otherwise. --time-load prints how long each Load took, and the peak resident size\n"
        "and CPU time before and after it. --quiet-diagnostics leaves out the lines that are there for the\n"
        "tests (the listeners a plugin removes, where the engine objects lie), as the demo does.\n"
        "--run-ms MS: after LevelInit and ServerActivate, a GameFrame at every 15 ms tick for MS ms (ticks\n"
        "missed while slow are dropped), the frame count, then LevelShutdown and Unload. --crash-after-ms MS: the "
        "same, then the process dies (status 139)\n"
        "without LevelShutdown or Unload. --quit-before-activate: Unload right after loading.\n"
        "--activate-when FILE: with --run-ms or --crash-after-ms, the map starts once FILE exists.\n"
        "--reload N: the first plugin unloaded and loaded again N times before the queued commands run;\n"
        "prints the process's handles (descriptors), threads and memory before and after.\n");
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_offered = {"VEngineServer021", "GAMEEVENTSMANAGER001", "VFileSystem022", "ISERVERPLUGINHELPERS001",
                 "VEngineCvar004"};
    std::vector<std::string> initial;
    int frames = 3;
    int runMs = -1, reloads = 0;
    bool crash = false, quitBeforeActivate = false;
    const std::vector<std::string> args = simArguments(argc, argv);
    const int count = static_cast<int>(args.size());
    for (int i = 1; i < count; ++i) {
        std::string arg = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= count) {
                usage();
                std::exit(2);
            }
            return args[++i];
        };
        if (arg == "-game" || arg == "--game")
            g_gameDir = value();
        else if (arg == "--offer")
            g_offered.insert(value());
        else if (arg == "--without")
            g_offered.erase(value());
        else if (arg == "--trace-factory")
            g_traceFactory = true;
        else if (arg == "--time-load")
            g_timeLoad = true;
        else if (arg == "--quiet-diagnostics")
            g_quietDiagnostics = true;
        else if (arg == "--frames")
            frames = std::atoi(value().c_str());
        else if (arg == "--run-ms")
            runMs = std::atoi(value().c_str());
        else if (arg == "--crash-after-ms") {
            runMs = std::atoi(value().c_str());
            crash = true;
        } else if (arg == "--quit-before-activate")
            quitBeforeActivate = true;
        else if (arg == "--activate-when")
            g_activateWhen = value();
        else if (arg == "--reload")
            reloads = std::atoi(value().c_str());
        else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else
            initial.push_back(arg);
    }
    if (initial.empty()) initial = pluginsFromVdfFiles();
    if (initial.empty()) {
        std::printf("[sim] no plugin to load\n");
        return 1;
    }
    setUpEngineObjects();
#ifdef _WIN32
    // A dedicated server has its own network started: Winsock stays loaded while plugins come and go.
    WSADATA winsock;
    WSAStartup(MAKEWORD(2, 2), &winsock);
#endif

    bool allLoaded = true;
    for (const std::string& name : initial) allLoaded = loadPlugin(name) && allLoaded;
    if (reloads > 0) allLoaded = reloadFirstPlugin(reloads) && allLoaded;
    allLoaded = runQueuedCommands() && allLoaded;

    if (quitBeforeActivate) {
        std::printf("[sim] quit before ServerActivate\n");
    } else if (runMs >= 0) {
        runServer(runMs);
        if (crash) dieAbruptly();
        for (Plugin& p : g_plugins) callSlot<void>(p.object, 8);
        std::printf("[sim] LevelShutdown\n");
    } else {
        driveMapCycle(frames);
    }
    printPlugins();
    for (Plugin& p : g_plugins) {
        std::printf("[sim] Unload %s\n", p.name.c_str());
        callSlot<void>(p.object, 1);
    }
    for (Plugin& p : g_plugins) simUnloadModule(p.module);
    std::printf("[sim] exit: %s\n", allLoaded ? "all plugins loaded" : "some plugin failed to load");
    std::fflush(stdout);
    return allLoaded ? 0 : 1;
}
