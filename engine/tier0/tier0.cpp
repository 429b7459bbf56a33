// Stand-in for the engine's tier0 console: Msg prints to standard output, as a dedicated server's
// console does, and keeps a copy that tests can read back.
#include "tier0/tier0.h"
#include "tier0/standin_console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
char* g_text = nullptr;
size_t g_length = 0;
size_t g_capacity = 0;

void keep(const char* text, size_t length) {
    if (g_length + length + 1 > g_capacity) {
        size_t wanted = (g_length + length + 1) * 2;
        char* grown = static_cast<char*>(std::realloc(g_text, wanted));
        if (!grown) return;
        g_text = grown;
        g_capacity = wanted;
    }
    std::memcpy(g_text + g_length, text, length);
    g_length += length;
    g_text[g_length] = '\0';
}
}  // namespace

ZUB_EXPORT_C void Msg(const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    std::fwrite(line, 1, length, stdout);
    std::fflush(stdout);
    keep(line, length);
}

ZUB_EXPORT_C void StandinConsole_Reset() {
    g_length = 0;
    if (g_text) g_text[0] = '\0';
}

ZUB_EXPORT_C const char* StandinConsole_Text() { return g_text ? g_text : ""; }
