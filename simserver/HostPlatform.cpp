#include "HostPlatform.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

namespace {
// UTF-8 to UTF-16, '/' as '\', and an absolute path with the \\?\ prefix, which lifts MAX_PATH.
std::wstring widePath(const std::string& path, bool longForm) {
    std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    wide.resize(wide.size() - 1);
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    if (longForm && wide.size() > 2 && wide[1] == L':' && wide[2] == L'\\') wide = L"\\\\?\\" + wide;
    return wide;
}

std::string utf8(const wchar_t* text) {
    std::string out(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}
}  // namespace

std::vector<std::string> simArguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; wide != nullptr && i < count; ++i) arguments.push_back(utf8(wide[i]));
    LocalFree(wide);
    return arguments;
}

std::vector<std::string> simFilesEndingWith(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> files;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(widePath(dir + "/*" + suffix, true).c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do files.push_back(dir + "/" + utf8(entry.cFileName));
        while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    return files;
}

std::string simReadFile(const std::string& path) {
    std::string text;
    if (std::FILE* file = _wfopen(widePath(path, true).c_str(), L"rb")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

void* simLoadModule(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryW(widePath(path, path.size() >= MAX_PATH).c_str());
    if (!module) error = "LoadLibrary error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}
void* simFindSymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
void simUnloadModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }

#else
#include <dirent.h>
#include <dlfcn.h>

std::vector<std::string> simArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::vector<std::string> simFilesEndingWith(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                files.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    return files;
}

std::string simReadFile(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

void* simLoadModule(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved function fail the load here instead of at a later call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) error = dlerror();
    return module;
}
void* simFindSymbol(void* module, const char* name) { return dlsym(module, name); }
void simUnloadModule(void* module) { dlclose(module); }
#endif
