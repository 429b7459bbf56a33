// The simulated server's platform layer: loading modules and calling objects by virtual-table slot.
#pragma once

#include <string>

#ifdef _WIN32
#define SIM_THISCALL __attribute__((thiscall))
#define SIM_MODULE_SUFFIX ".dll"
#else
#define SIM_THISCALL
#define SIM_MODULE_SUFFIX ".so"
#endif

typedef void* (*SimFactory)(const char* name, int* returnCode);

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
