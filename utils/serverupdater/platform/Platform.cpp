/*
 * Puts TCP sockets, clocks, file replacement, threads and counting semaphores behind one set of
 * functions, with a Windows half and a Linux half of which the build takes one. Raw system errors
 * are folded into the few PlatformResult values, so callers can tell a wait that ran out or was
 * interrupted from a real failure. Sends and receives work on a blocking socket and wait as long
 * as the time-outs last set on it; connecting makes the socket non-blocking for its own duration
 * only. On Windows platformStartSockets has to succeed before any socket call. Threads and
 * semaphores are heap objects: joining or destroying releases them, after which the pointer is
 * dead.
 */
#include "Platform.h"

#include <cstdio>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace {

// Keeps a zero or negative wait from changing meaning: as a socket time-out 0 means no limit, and
// a negative poll time-out waits without end.
int atLeastOne(int milliseconds) { return milliseconds < 1 ? 1 : milliseconds; }

// The second thread only hashes: a small stack is plenty.
const unsigned kThreadStackBytes = 256 * 1024;

// The port arrives in host order and is swapped here; the address must already be in network
// order, as platformTextToIPv4 delivers it, and is stored as it is.
sockaddr_in ipv4Address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

}  // namespace

#ifdef _WIN32

// Platform.h declares the type as an integer to stay free of winsock2.h, so the build stops here
// should the two sizes ever differ.
static_assert(sizeof(SOCKET) == sizeof(PlatformSocket), "PlatformSocket holds a SOCKET");
const PlatformSocket kInvalidPlatformSocket = INVALID_SOCKET;

namespace {

// Must run straight after the failed call, since a later socket call can overwrite the code. An
// expired SO_RCVTIMEO or SO_SNDTIMEO shows up as WSAETIMEDOUT.
int classifyLastError() {
    int error = WSAGetLastError();
    if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) return PLATFORM_TIMED_OUT;
    if (error == WSAEINTR) return PLATFORM_INTERRUPTED;
    return PLATFORM_FAILED;
}

bool setBlocking(SOCKET socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

// Winsock takes the time-out as a DWORD of milliseconds, where Linux wants a timeval; that is why
// each half has its own version.
bool setTimeout(PlatformSocket socket, int option, int timeoutMs) {
    DWORD milliseconds = static_cast<DWORD>(atLeastOne(timeoutMs));
    return setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&milliseconds),
                      sizeof milliseconds) == 0;
}

}  // namespace

bool platformStartSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

PlatformSocket platformOpenTcpSocket() { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

void platformCloseSocket(PlatformSocket socket) { closesocket(static_cast<SOCKET>(socket)); }

bool platformTextToIPv4(const char* text, std::uint32_t* address) {
    unsigned long converted = inet_addr(text);
    // inet_addr answers INADDR_NONE for errors and for the one address that equals it.
    if (converted == INADDR_NONE && std::strcmp(text, "255.255.255.255") != 0) return false;
    *address = static_cast<std::uint32_t>(converted);
    return true;
}

// Starts the connect on a non-blocking socket and waits for it with select, because a blocking
// connect would keep the system's own time limit instead of timeoutMs.
int platformConnectIPv4(PlatformSocket socket, std::uint32_t address, std::uint16_t port, int timeoutMs) {
    SOCKET s = static_cast<SOCKET>(socket);
    sockaddr_in server = ipv4Address(address, port);
    if (!setBlocking(s, false)) return PLATFORM_FAILED;
    int result = PLATFORM_OK;
    if (connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        // WSAEWOULDBLOCK only says that the handshake is under way; another code means that the
        // connect failed at once.
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            result = PLATFORM_FAILED;
        } else {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            // Winsock reports a failed connect in the exception set, not the writable one. Without
            // this set a refused connection would look like a time-out.
            FD_SET(s, &failed);
            int wait = atLeastOne(timeoutMs);
            timeval limit;
            limit.tv_sec = wait / 1000;
            // A wait of 2500 ms becomes 2 s and 500000 microseconds.
            limit.tv_usec = (wait % 1000) * 1000;
            int ready = select(0, nullptr, &writable, &failed, &limit);
            if (ready == 0) {
                result = PLATFORM_TIMED_OUT;
            } else if (ready < 0 || FD_ISSET(s, &failed) || !FD_ISSET(s, &writable)) {
                result = PLATFORM_FAILED;
            } else {
                int error = 0;
                int size = sizeof error;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 || error != 0)
                    result = PLATFORM_FAILED;
            }
        }
    }
    // Blocking mode is restored on every outcome past the first switch. A failure to restore it
    // replaces only a success, so an earlier PLATFORM_TIMED_OUT still reaches the caller.
    if (!setBlocking(s, true) && result == PLATFORM_OK) result = PLATFORM_FAILED;
    return result;
}

// The count can be smaller than length; the caller has to send the rest itself.
int platformSend(PlatformSocket socket, const char* data, int length) {
    int sent = send(static_cast<SOCKET>(socket), data, length, 0);
    return sent >= 0 ? sent : classifyLastError();
}

int platformReceive(PlatformSocket socket, char* buffer, int length) {
    int received = recv(static_cast<SOCKET>(socket), buffer, length, 0);
    return received >= 0 ? received : classifyLastError();
}

int platformReceiveIfReady(PlatformSocket, char*, int) { return PLATFORM_TIMED_OUT; }

int platformWaitReadable(PlatformSocket, int) {
    // The receive time-out is exact here, and a select first would not do: Wine's select reads
    // (and so clears) a reset's pending error, and the receive after it sees an orderly close.
    return PLATFORM_OK;
}

int platformLastSocketError() { return WSAGetLastError(); }

long long platformMonotonicMs() {
    // The performance counter, not GetTickCount64: that one moves in steps of 10 to 16 ms. Its frequency
    // is read each time: a local static would take the runtime's guard lock, whose semaphore (win32
    // thread model) stays behind at every unload.
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    long long perSecond = frequency.QuadPart;
    // Whole seconds and the remainder are scaled apart, so that the full counter is never
    // multiplied by 1000, which could overflow after a long uptime. With 10000000 counts a second,
    // a reading of 25000000 gives 2 * 1000 + 5000000 * 1000 / 10000000 = 2500 ms.
    return now.QuadPart / perSecond * 1000 + now.QuadPart % perSecond * 1000 / perSecond;
}

long long platformWallClockSeconds() {
    FILETIME now;  // 100 ns units since 1601
    GetSystemTimeAsFileTime(&now);
    // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
    unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const unsigned long long kUnixEpochTicks = 116444736000000000ULL;
    // Ticks of 100 ns go 10000000 to the second, so 25000000 ticks past the 1970 mark give 2. A
    // clock at or before that mark gives 0, the value for an unreadable clock.
    return ticks > kUnixEpochTicks ? static_cast<long long>((ticks - kUnixEpochTicks) / 10000000ULL) : 0;
}

bool platformReplaceFile(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Shared by the starter and the new thread: the thread reads entry and argument, the starter keeps
// handle. It has to outlive the thread's start, so it lives on the heap and the join deletes it.
struct PlatformThread {
    HANDLE handle;
    void (*entry)(void*);
    void* argument;
};

namespace {
DWORD WINAPI runPlatformThread(LPVOID started) {
    PlatformThread* thread = static_cast<PlatformThread*>(started);
    thread->entry(thread->argument);
    return 0;
}
}  // namespace

PlatformThread* platformStartThread(void (*entry)(void*), void* argument) {
    PlatformThread* thread = new (std::nothrow) PlatformThread{nullptr, entry, argument};
    if (thread == nullptr) return nullptr;
    // The thread may run before handle is assigned, which does no harm as runPlatformThread never
    // reads it. The flag makes the stack size the reserved size; without it, it would be the
    // initially committed size.
    thread->handle =
        CreateThread(nullptr, kThreadStackBytes, runPlatformThread, thread, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread->handle == nullptr) {
        delete thread;
        return nullptr;
    }
    return thread;
}

void platformJoinThread(PlatformThread* thread) {
    if (thread == nullptr) return;
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

struct PlatformSemaphore {
    HANDLE handle;
};

// The maximum count is the largest LONG, so a post does not fail for a full semaphore in practice.
PlatformSemaphore* platformCreateSemaphore(unsigned initialCount) {
    HANDLE handle = CreateSemaphoreW(nullptr, static_cast<LONG>(initialCount), 0x7fffffff, nullptr);
    if (handle == nullptr) return nullptr;
    PlatformSemaphore* semaphore = new (std::nothrow) PlatformSemaphore{handle};
    if (semaphore == nullptr) CloseHandle(handle);
    return semaphore;
}

// No thread may still be waiting on the semaphore or about to post it.
void platformDestroySemaphore(PlatformSemaphore* semaphore) {
    if (semaphore == nullptr) return;
    CloseHandle(semaphore->handle);
    delete semaphore;
}

void platformPostSemaphore(PlatformSemaphore* semaphore) { ReleaseSemaphore(semaphore->handle, 1, nullptr); }

void platformWaitSemaphore(PlatformSemaphore* semaphore) { WaitForSingleObject(semaphore->handle, INFINITE); }

#else  // Linux

const PlatformSocket kInvalidPlatformSocket = -1;

namespace {

// ETIMEDOUT is not listed: on Linux it means that TCP gave up on the connection, which counts as a
// failure, while an expired socket time-out arrives as EAGAIN.
int classifyErrno() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PLATFORM_TIMED_OUT;
    if (errno == EINTR) return PLATFORM_INTERRUPTED;
    return PLATFORM_FAILED;
}

// ioctl rather than fcntl: fcntl binds to a newer C library symbol on i386.
bool setBlocking(int socket, bool blocking) {
    int nonBlocking = blocking ? 0 : 1;
    return ioctl(socket, FIONBIO, &nonBlocking) == 0;
}

bool setTimeout(PlatformSocket socket, int option, int timeoutMs) {
    int wait = atLeastOne(timeoutMs);
    timeval span;
    span.tv_sec = wait / 1000;
    span.tv_usec = (wait % 1000) * 1000;
    return setsockopt(socket, SOL_SOCKET, option, &span, sizeof span) == 0;
}

}  // namespace

bool platformStartSockets() { return true; }

PlatformSocket platformOpenTcpSocket() { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

void platformCloseSocket(PlatformSocket socket) { close(socket); }

// inet_aton also takes short forms, such as 127.1 for 127.0.0.1. *address is written only on
// success.
bool platformTextToIPv4(const char* text, std::uint32_t* address) {
    in_addr converted;
    if (inet_aton(text, &converted) == 0) return false;
    *address = converted.s_addr;
    return true;
}

// The same scheme as on Windows, with poll in place of select and a fixed deadline, so that
// signals cannot stretch the wait.
int platformConnectIPv4(PlatformSocket socket, std::uint32_t address, std::uint16_t port, int timeoutMs) {
    sockaddr_in server = ipv4Address(address, port);
    if (!setBlocking(socket, false)) return PLATFORM_FAILED;
    int result = PLATFORM_OK;
    if (connect(socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        // A connect cut short by a signal carries on in the background, so EINTR is waited out
        // like EINPROGRESS instead of calling connect again.
        if (errno != EINPROGRESS && errno != EINTR) {
            result = PLATFORM_FAILED;
        } else {
            // poll, not select: the server may hold descriptors beyond FD_SETSIZE.
            long long deadline = platformMonotonicMs() + atLeastOne(timeoutMs);
            for (;;) {
                long long left = deadline - platformMonotonicMs();
                if (left <= 0) {
                    result = PLATFORM_TIMED_OUT;
                    break;
                }
                pollfd watched;
                watched.fd = socket;
                watched.events = POLLOUT;
                watched.revents = 0;
                int ready = poll(&watched, 1, static_cast<int>(left));
                // The next round works out left anew: with 3000 ms allowed and a signal after
                // 1200, the second poll gets 1800.
                if (ready < 0 && errno == EINTR) continue;
                if (ready == 0) {
                    result = PLATFORM_TIMED_OUT;
                    break;
                }
                // poll also wakes for a connect that failed; SO_ERROR tells the two apart, 0
                // meaning connected.
                int error = 0;
                socklen_t size = sizeof error;
                if (ready < 0 || getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                    result = PLATFORM_FAILED;
                break;
            }
        }
    }
    if (!setBlocking(socket, true) && result == PLATFORM_OK) result = PLATFORM_FAILED;
    return result;
}

int platformSend(PlatformSocket socket, const char* data, int length) {
    // A server that resets the connection must not raise SIGPIPE in the game server.
    ssize_t sent = send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    return sent >= 0 ? static_cast<int>(sent) : classifyErrno();
}

int platformReceive(PlatformSocket socket, char* buffer, int length) {
    ssize_t received = recv(socket, buffer, static_cast<size_t>(length), 0);
    return received >= 0 ? static_cast<int>(received) : classifyErrno();
}

// MSG_DONTWAIT holds for this call alone, so the socket stays blocking. An empty queue gives
// EAGAIN and so PLATFORM_TIMED_OUT, on which receiveWithin goes on to its timed wait.
int platformReceiveIfReady(PlatformSocket socket, char* buffer, int length) {
    ssize_t received = recv(socket, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    return received >= 0 ? static_cast<int>(received) : classifyErrno();
}

int platformWaitReadable(PlatformSocket socket, int timeoutMs) {
    pollfd watched;
    watched.fd = socket;
    watched.events = POLLIN;
    watched.revents = 0;
    int ready = poll(&watched, 1, atLeastOne(timeoutMs));
    // revents need not be looked at: a hang-up or an error also counts as readable, and the
    // receive that follows reports which it was.
    if (ready > 0) return PLATFORM_OK;
    return ready == 0 ? PLATFORM_TIMED_OUT : classifyErrno();
}

int platformLastSocketError() { return errno; }

long long platformMonotonicMs() {
    // clock_gettime binds to GLIBC_2.17 on i386, the oldest C library the plugin supports; the system
    // call would avoid that but costs a kernel entry per receive where the vDSO costs none.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Fractions are cut off: 5 s and 250900000 ns give 5250.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long platformWallClockSeconds() {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return static_cast<long long>(now.tv_sec);
}

// rename replaces an existing target on Linux in one step, but fails when the two paths lie on
// different file systems.
bool platformReplaceFile(const char* from, const char* to) { return std::rename(from, to) == 0; }

struct PlatformThread {
    pthread_t handle;
    void (*entry)(void*);
    void* argument;
};

namespace {
void* runPlatformThread(void* started) {
    PlatformThread* thread = static_cast<PlatformThread*>(started);
    thread->entry(thread->argument);
    return nullptr;
}
}  // namespace

PlatformThread* platformStartThread(void (*entry)(void*), void* argument) {
    PlatformThread* thread = new (std::nothrow) PlatformThread{pthread_t(), entry, argument};
    if (thread == nullptr) return nullptr;
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setstacksize(&attributes, kThreadStackBytes);
        // The new thread inherits the mask: all signals blocked, then the caller's mask restored.
        sigset_t all, callers;
        sigfillset(&all);
        bool masked = pthread_sigmask(SIG_SETMASK, &all, &callers) == 0;
        // entry and argument are set before this call, because the new thread may read them before
        // pthread_create returns.
        started = pthread_create(&thread->handle, &attributes, runPlatformThread, thread) == 0;
        // Runs whether or not the thread was created, or the caller would be left with its signals
        // blocked. callers holds a mask only if the first call succeeded, hence the test.
        if (masked) pthread_sigmask(SIG_SETMASK, &callers, nullptr);
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        delete thread;
        return nullptr;
    }
    return thread;
}

// Valid once per thread: the join frees the object. It blocks for as long as entry runs.
void platformJoinThread(PlatformThread* thread) {
    if (thread == nullptr) return;
    pthread_join(thread->handle, nullptr);
    delete thread;
}

struct PlatformSemaphore {
    sem_t handle;
};

PlatformSemaphore* platformCreateSemaphore(unsigned initialCount) {
    PlatformSemaphore* semaphore = new (std::nothrow) PlatformSemaphore;
    // The 0 keeps the semaphore private to the threads of this process.
    if (semaphore != nullptr && sem_init(&semaphore->handle, 0, initialCount) != 0) {
        delete semaphore;
        semaphore = nullptr;
    }
    return semaphore;
}

void platformDestroySemaphore(PlatformSemaphore* semaphore) {
    if (semaphore == nullptr) return;
    sem_destroy(&semaphore->handle);
    delete semaphore;
}

void platformPostSemaphore(PlatformSemaphore* semaphore) { sem_post(&semaphore->handle); }

void platformWaitSemaphore(PlatformSemaphore* semaphore) {
    // A signal handler can end sem_wait without a post having been taken; returning then would let
    // the waiter run ahead of the other side.
    while (sem_wait(&semaphore->handle) != 0 && errno == EINTR) {}
}

#endif

// Shared by both: the calls are the same, only their headers differ.

bool platformBindIPv4(PlatformSocket socket, std::uint32_t address) {
    // Port 0 leaves the choice of a free local port to the system.
    sockaddr_in local = ipv4Address(address, 0);
    return bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

bool platformSetReceiveBuffer(PlatformSocket socket, int bytes) {
    // Winsock declares the option value as const char*, Linux as const void*; the cast suits both.
    return setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool platformSetNoDelay(PlatformSocket socket) {
    int on = 1;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool platformSetReceiveTimeout(PlatformSocket socket, int timeoutMs) {
    return setTimeout(socket, SO_RCVTIMEO, timeoutMs);
}

bool platformSetSendTimeout(PlatformSocket socket, int timeoutMs) { return setTimeout(socket, SO_SNDTIMEO, timeoutMs); }

bool platformRemoveFile(const char* path) { return std::remove(path) == 0; }
