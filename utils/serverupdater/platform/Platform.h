// The operating-system layer of the updater: TCP sockets, the clocks, the two file
// operations the updater needs, and a second thread with the semaphores that feed it. The only
// unit that knows whether it runs on Linux or Windows; this header includes no system header, so
// the rest of the plugin stays free of them.
#ifndef ZUB_PLATFORM_H
#define ZUB_PLATFORM_H

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
typedef std::uintptr_t PlatformSocket;  // SOCKET
#else
typedef int PlatformSocket;  // file descriptor
#endif
extern const PlatformSocket kInvalidPlatformSocket;

// Results of the calls below that can fail in more than one way.
enum PlatformResult {
    PLATFORM_OK = 0,
    PLATFORM_FAILED = -1,
    PLATFORM_TIMED_OUT = -2,
    PLATFORM_INTERRUPTED = -3,  // a signal cut the call short; nothing happened
};

// Starts the socket library (WSAStartup 2.0 on Windows; nothing on Linux). It is never shut
// down: every start is matched by nothing, as the library counts them.
bool platformStartSockets();

// IPv4 TCP socket, or kInvalidPlatformSocket.
PlatformSocket platformOpenTcpSocket();
void platformCloseSocket(PlatformSocket socket);

// Dotted text to an IPv4 address in network byte order (inet_aton / inet_addr). The two
// libraries differ on texts that are not four dotted decimal numbers; callers check first.
bool platformTextToIPv4(const char* text, std::uint32_t* address);

// Name lookup, IPv4 only (PlatformLookup.cpp): the hosts file first (/etc/hosts; on Windows the one
// in the registry's DataBasePath), then the system's name servers with its time-outs and attempts
// (/etc/resolv.conf, RES_OPTIONS). With limitMs above 0 it ends after at most that long; at 0 only
// the resolver's own limits apply. PLATFORM_OK with *address in network byte order,
// PLATFORM_TIMED_OUT when limitMs ran out first, PLATFORM_FAILED for no answer.
int platformLookupIPv4(const char* hostName, int limitMs, std::uint32_t* address);

// Binds to the address, any port.
bool platformBindIPv4(PlatformSocket socket, std::uint32_t address);
// Connects, waiting at most timeoutMs (at least 1) for the handshake. The socket is blocking
// again afterwards. PLATFORM_OK, PLATFORM_FAILED or PLATFORM_TIMED_OUT.
int platformConnectIPv4(PlatformSocket socket, std::uint32_t address, std::uint16_t port, int timeoutMs);

// The socket's receive buffer (SO_RCVBUF), set before connecting so that the window can match it;
// false when the system refuses, which changes nothing else.
bool platformSetReceiveBuffer(PlatformSocket socket, int bytes);

// Sends each write at once (TCP_NODELAY), without waiting for the ACK of the one before: the TLS
// handshake ends in small writes that Nagle's rule would hold up by the peer's delayed ACK (some 40
// ms). false when the system refuses, which changes nothing else.
bool platformSetNoDelay(PlatformSocket socket);

// Time-outs of later sends and receives, in milliseconds (at least 1; 0 would mean "never").
bool platformSetReceiveTimeout(PlatformSocket socket, int timeoutMs);
bool platformSetSendTimeout(PlatformSocket socket, int timeoutMs);

// One send call without SIGPIPE: bytes sent (> 0), or PLATFORM_FAILED, PLATFORM_TIMED_OUT,
// PLATFORM_INTERRUPTED.
int platformSend(PlatformSocket socket, const char* data, int length);
// One receive call: bytes received, 0 when the peer has closed, or PLATFORM_FAILED,
// PLATFORM_TIMED_OUT (the receive time-out expired), PLATFORM_INTERRUPTED.
int platformReceive(PlatformSocket socket, char* buffer, int length);
// One receive that does not wait: as platformReceive, with PLATFORM_TIMED_OUT when nothing has
// arrived yet. Where that needs more than one call (Windows) it always answers PLATFORM_TIMED_OUT,
// and the caller goes the waiting way.
int platformReceiveIfReady(PlatformSocket socket, char* buffer, int length);

// Waits at most timeoutMs (at least 1) until a receive would not block (bytes, the peer's close or
// an error): PLATFORM_OK, PLATFORM_TIMED_OUT, PLATFORM_INTERRUPTED or PLATFORM_FAILED. Ends on
// time, which the receive time-out alone does not on Linux: its timer wheel ends a wait of some
// seconds up to an eighth of it late.
int platformWaitReadable(PlatformSocket socket, int timeoutMs);

// The socket library's code for the last failed call (errno / WSAGetLastError), for diagnostics.
int platformLastSocketError();

// Milliseconds from an arbitrary start, never going backwards.
long long platformMonotonicMs();
// The system's clock: seconds since 1970 (UTC); 0 when it cannot be read.
long long platformWallClockSeconds();

// A block of the heap that is about to be filled from start to end (a body held in memory): on
// Linux its pages are asked for in large pages, so that filling it costs a few page faults instead
// of one per 4 KiB; elsewhere, and where the system declines, nothing changes. Only a hint.
void platformAdviseFilledBlock(void* start, std::size_t length);

// Puts from in place of to, replacing an existing to in one step. On Windows a read-only attribute of
// the file replaced or removed is cleared: these are only ever the updater's own files.
bool platformReplaceFile(const char* from, const char* to);
bool platformRemoveFile(const char* path);

// A second thread, for work that overlaps a transfer. It starts with a small stack and, on Linux,
// with every signal blocked, so that the server's signals stay on the server's own threads. The
// starter joins it, or leaves it to platformReleaseLeftThreads.
struct PlatformThread;
// Runs entry(argument) on a new thread (stackBytes 0: the small stack); null when no thread can be
// started.
PlatformThread* platformStartThread(void (*entry)(void*), void* argument, unsigned stackBytes = 0);
// Waits until the thread has returned, then releases it.
void platformJoinThread(PlatformThread* thread);
// Waits at most timeoutMs: true when the thread returned (it is released), false when the caller
// stops waiting and leaves it to finish by itself. platformReleaseLeftThreads, at Unload, releases
// the threads left: one still running goes on without its handle on Windows, where it keeps the
// module loaded until it returns (a system call that keeps no time-out of its own), and is waited
// for on Linux.
bool platformJoinThreadFor(PlatformThread* thread, int timeoutMs);
void platformReleaseLeftThreads();

// A counting semaphore; null when it cannot be made. Waits are not bounded: the semaphores feed a
// thread that waits for nothing else, so every wait ends when the other side posts.
struct PlatformSemaphore;
PlatformSemaphore* platformCreateSemaphore(unsigned initialCount);
void platformDestroySemaphore(PlatformSemaphore* semaphore);
void platformPostSemaphore(PlatformSemaphore* semaphore);
void platformWaitSemaphore(PlatformSemaphore* semaphore);

#endif
