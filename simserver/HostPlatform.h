// The simulated server's platform layer: loading modules and calling objects by virtual-table slot.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#define SIM_THISCALL __attribute__((thiscall))
#define SIM_MODULE_SUFFIX ".dll"
#else
#define SIM_THISCALL
#define SIM_MODULE_SUFFIX ".so"
#endif

typedef void* (*SimFactory)(const char* name, int* returnCode);

// The command line as UTF-8 (on Windows from the wide command line: a game folder of any characters).
std::vector<std::string> simArguments(int argc, char** argv);
// The paths of the files in dir whose names end with suffix; their contents. Paths are UTF-8.
std::vector<std::string> simFilesEndingWith(const std::string& dir, const std::string& suffix);
std::string simReadFile(const std::string& path);

// Loads a module; on failure returns null and fills `error`.
void* simLoadModule(const std::string& path, std::string& error);
void* simFindSymbol(void* module, const char* name);
void simUnloadModule(void* module);

// Calls slot `slot` of the object's first virtual table with the engine's member calling convention.
template <typename Result, typename... Args>
Result callSlot(void* object, int slot, Args... args) {
    typedef Result(SIM_THISCALL * Method)(void*, Args...);
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<Method>(table[slot])(object, args...);
}
