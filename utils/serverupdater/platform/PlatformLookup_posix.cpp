// The Linux half of the name lookup: the channel's sockets waited on with poll, and the options line
// of /etc/resolv.conf. Compiled for Linux only.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>

#include "Platform.h"
#include "PlatformInternal.h"
#include "PlatformLookupInternal.h"

using namespace platform_internal;

void platform_internal::readSystemResolverOptions(ResolverLimits* limits) {
    if (std::FILE* file = std::fopen("/etc/resolv.conf", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            // The blank after the word is required, so a longer word that merely begins with
            // "options" is not taken. When several such lines set the same value, the last one
            // wins.
            if (std::strncmp(line, "options", 7) == 0 && (line[7] == ' ' || line[7] == '\t'))
                readOptions(line + 7, limits);
        }
        std::fclose(file);
    }
}

bool platform_internal::waitAndProcess(ares_channel channel, int waitMs) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    int wanted = 0;
    int count = wantedSockets(channel, sockets, &wanted);
    // poll, not select: the server may hold descriptors beyond FD_SETSIZE.
    pollfd watched[ARES_GETSOCK_MAXNUM];
    for (int i = 0; i < count; ++i) {
        watched[i].fd = sockets[i];
        watched[i].events = static_cast<short>((ARES_GETSOCK_READABLE(wanted, i) ? POLLIN : 0) |
                                               (ARES_GETSOCK_WRITABLE(wanted, i) ? POLLOUT : 0));
        watched[i].revents = 0;
    }
    int ready = poll(watched, static_cast<nfds_t>(count), waitMs);
    // An interrupted wait counts as success: platformLookupIPv4 then works out the time left and
    // calls again.
    if (ready < 0) return errno == EINTR;
    bool handled = false;
    for (int i = 0; i < count && ready > 0; ++i) {
        short events = watched[i].revents;
        if (events == 0) continue;
        // Errors and hang-ups are reported as readable, so that c-ares meets the failure in its
        // own read and can act on it.
        bool canRead = (events & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
        bool canWrite = (events & POLLOUT) != 0;
        ares_process_fd(channel, canRead ? sockets[i] : ARES_SOCKET_BAD, canWrite ? sockets[i] : ARES_SOCKET_BAD);
        handled = true;
    }
    // With no socket ready, or none to watch, this call still lets c-ares act on expired
    // time-outs; without it a silent name server would never lead to a retry or a final failure.
    if (!handled) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return true;
}
