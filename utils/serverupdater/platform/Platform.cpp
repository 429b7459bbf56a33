// The operating-system layer's calls that read the same on both systems (only their headers
// differ, and PlatformInternal.h picks those), and the list of threads left running. Each system's
// own half is Platform_posix.cpp or Platform_win32.cpp, chosen by the build.
#include "Platform.h"
#include "PlatformInternal.h"

using namespace platform_internal;

namespace {
// Threads whose starter stopped waiting for them (platformJoinThreadFor), until
// platformReleaseLeftThreads. Only the engine's thread starts and joins threads: no lock.
PlatformThread* g_leftThreads[16];
unsigned g_leftThreadCount = 0;
}  // namespace

void platform_internal::leaveThread(PlatformThread* thread) {
    if (g_leftThreadCount < sizeof g_leftThreads / sizeof g_leftThreads[0])
        g_leftThreads[g_leftThreadCount++] = thread;
    else
        platformJoinThread(thread);  // never expected: so many left at once
}

void platformReleaseLeftThreads() {
    while (g_leftThreadCount > 0) releaseLeftThread(g_leftThreads[--g_leftThreadCount]);
}

bool platformBindIPv4(PlatformSocket socket, std::uint32_t address) {
    sockaddr_in local = ipv4Address(address, 0);
    return bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

bool platformSetReceiveBuffer(PlatformSocket socket, int bytes) {
    return setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool platformSetNoDelay(PlatformSocket socket) {
    int on = 1;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}
