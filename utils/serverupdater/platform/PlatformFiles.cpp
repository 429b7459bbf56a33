// What the file calls of both systems share: making the module's folder relative to the current
// one. Each system's half is PlatformFiles_posix.cpp or PlatformFiles_win32.cpp, chosen by the build.
#include <cstring>

#include "PlatformFiles.h"
#include "PlatformInternal.h"

namespace {
char lowerAscii(char c, bool ignoreCase) {
    return ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

void platform_internal::relativeToCurrent(char* path, const char* current, bool ignoreCase) {
    size_t length = std::strlen(current);
    while (length > 0 && current[length - 1] == '/') --length;
    if (length == 0) return;
    for (size_t i = 0; i < length; ++i)
        if (lowerAscii(path[i], ignoreCase) != lowerAscii(current[i], ignoreCase)) return;
    if (path[length] != '/' || path[length + 1] == '\0') return;
    std::memmove(path, path + length + 1, std::strlen(path + length + 1) + 1);
}
