// Inside platform/ only: what the shared part of each unit and its two halves (*_posix.cpp,
// *_win32.cpp, the build picks one) hand each other. Here, once, the system's socket headers are
// chosen; nothing outside platform/ includes this file.
#pragma once

#include <cstdint>
#include <cstring>

struct PlatformThread;  // Platform.h

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace platform_internal {

inline int atLeastOne(int milliseconds) { return milliseconds < 1 ? 1 : milliseconds; }

// The second thread only hashes: a small stack is plenty.
const unsigned kThreadStackBytes = 256 * 1024;

inline sockaddr_in ipv4Address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

// A thread whose starter stopped waiting for it, kept until platformReleaseLeftThreads (Platform.cpp).
void leaveThread(PlatformThread* thread);
// Each half: what becomes of a left thread at release.
void releaseLeftThread(PlatformThread* thread);

// Directory listings (PlatformFiles_*.cpp).
inline bool hasPrefix(const char* name, const char* prefix) {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}
inline bool isDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// A path inside the current folder made relative to it ("cstrike/addons", in the console lines as
// ever); any other path stays as it is. Both '/'-separated (PlatformFiles.cpp).
void relativeToCurrent(char* path, const char* current, bool ignoreCase);

}  // namespace platform_internal
