/*
 * Wraps the system's module loader, LoadLibraryA on Windows and dlopen elsewhere, behind opaque
 * handles: the one simLoadModule returns serves symbol lookups until simUnloadModule releases it.
 */
#include "HostPlatform.h"

#ifdef _WIN32
#include <windows.h>

void* simLoadModule(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) error = "LoadLibrary error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}
void* simFindSymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
void simUnloadModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }

#else
#include <dlfcn.h>

void* simLoadModule(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved function fail the load here instead of at a later call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) error = dlerror();
    return module;
}
void* simFindSymbol(void* module, const char* name) { return dlsym(module, name); }
void simUnloadModule(void* module) { dlclose(module); }
#endif
