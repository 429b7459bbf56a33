// The Windows half of the name lookup: the channel's sockets waited on with select. Windows keeps no
// resolver file of the C library's kind; RES_OPTIONS alone applies. Compiled for Windows only.
#include "Platform.h"
#include "PlatformInternal.h"
#include "PlatformLookupInternal.h"

using namespace platform_internal;

void platform_internal::readSystemResolverOptions(ResolverLimits*) {}

bool platform_internal::waitAndProcess(ares_channel channel, int waitMs) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    int wanted = 0;
    int count = wantedSockets(channel, sockets, &wanted);
    if (count == 0) {
        // select refuses empty sets here.
        Sleep(static_cast<DWORD>(waitMs));
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        return true;
    }
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    for (int i = 0; i < count; ++i) {
        if (ARES_GETSOCK_READABLE(wanted, i)) FD_SET(sockets[i], &readable);
        if (ARES_GETSOCK_WRITABLE(wanted, i)) FD_SET(sockets[i], &writable);
    }
    timeval limit;
    limit.tv_sec = waitMs / 1000;
    limit.tv_usec = (waitMs % 1000) * 1000;
    int ready = select(0, &readable, &writable, nullptr, &limit);
    if (ready < 0) return false;
    bool handled = false;
    for (int i = 0; i < count && ready > 0; ++i) {
        bool canRead = FD_ISSET(sockets[i], &readable) != 0;
        bool canWrite = FD_ISSET(sockets[i], &writable) != 0;
        if (!canRead && !canWrite) continue;
        ares_process_fd(channel, canRead ? sockets[i] : ARES_SOCKET_BAD, canWrite ? sockets[i] : ARES_SOCKET_BAD);
        handled = true;
    }
    if (!handled) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return true;
}
