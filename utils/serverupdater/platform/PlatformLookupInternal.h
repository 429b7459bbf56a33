// Inside platform/ only: what the name lookup's shared part (PlatformLookup.cpp) and its two halves
// (PlatformLookup_posix.cpp, PlatformLookup_win32.cpp, the build picks one) hand each other.
#pragma once

#include <ares.h>

namespace platform_internal {

// The resolver's time-out and attempts as the C library takes them: "options timeout:N attempts:N" in
// /etc/resolv.conf, then RES_OPTIONS, the later winning. c-ares before 1.20 reads neither word.
struct ResolverLimits {
    int timeoutSeconds;  // 0: not given
    int attempts;        // 0: not given
};

// Reads the words of one options line into limits (PlatformLookup.cpp).
void readOptions(const char* text, ResolverLimits* limits);
// Each half: the system's own resolver file, where it has one.
void readSystemResolverOptions(ResolverLimits* limits);

// The channel's sockets, sockets[0..count), and their wanted directions (PlatformLookup.cpp).
int wantedSockets(ares_channel channel, ares_socket_t* sockets, int* wanted);
// Each half: waits at most waitMs for the channel's sockets and lets c-ares handle what happened,
// time-outs included. false when the wait itself failed.
bool waitAndProcess(ares_channel channel, int waitMs);

}  // namespace platform_internal
