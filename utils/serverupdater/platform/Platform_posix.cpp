// The Linux half of Platform.h: BSD sockets waited on with poll, the monotonic clock, rename and
// remove, POSIX threads and semaphores. What both systems share is in Platform.cpp; the build
// compiles this file for Linux only.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include "Platform.h"
#include "PlatformInternal.h"

using namespace platform_internal;

const PlatformSocket kInvalidPlatformSocket = -1;

namespace {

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

bool platformTextToIPv4(const char* text, std::uint32_t* address) {
    in_addr converted;
    if (inet_aton(text, &converted) == 0) return false;
    *address = converted.s_addr;
    return true;
}

int platformConnectIPv4(PlatformSocket socket, std::uint32_t address, std::uint16_t port, int timeoutMs) {
    sockaddr_in server = ipv4Address(address, port);
    if (!setBlocking(socket, false)) return PLATFORM_FAILED;
    int result = PLATFORM_OK;
    if (connect(socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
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
                if (ready < 0 && errno == EINTR) continue;
                if (ready == 0) {
                    result = PLATFORM_TIMED_OUT;
                    break;
                }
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
    if (ready > 0) return PLATFORM_OK;
    return ready == 0 ? PLATFORM_TIMED_OUT : classifyErrno();
}

int platformLastSocketError() { return errno; }

long long platformMonotonicMs() {
    // clock_gettime binds to GLIBC_2.17 on i386, the oldest C library the plugin supports; the system
    // call would avoid that but costs a kernel entry per receive where the vDSO costs none.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void platformAdviseFilledBlock(void* start, std::size_t length) {
#ifdef MADV_HUGEPAGE
    // Only the whole large pages inside the block: madvise wants an aligned start, and the pages
    // around the block belong to the rest of the heap.
    const std::uintptr_t kLargePage = 2u << 20;
    std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(start) + kLargePage - 1) & ~(kLargePage - 1);
    std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(kLargePage - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)start;
    (void)length;
#endif
}

long long platformWallClockSeconds() {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return static_cast<long long>(now.tv_sec);
}

bool platformReplaceFile(const char* from, const char* to) { return std::rename(from, to) == 0; }

// A file's mode does not matter to rename or unlink: only the folder's does.
bool platformRemoveFile(const char* path) { return std::remove(path) == 0; }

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

PlatformThread* platformStartThread(void (*entry)(void*), void* argument, unsigned stackBytes) {
    PlatformThread* thread = new (std::nothrow) PlatformThread{pthread_t(), entry, argument};
    if (thread == nullptr) return nullptr;
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setstacksize(&attributes, stackBytes != 0 ? stackBytes : kThreadStackBytes);
        // The new thread inherits the mask: all signals blocked, then the caller's mask restored.
        sigset_t all, callers;
        sigfillset(&all);
        bool masked = pthread_sigmask(SIG_SETMASK, &all, &callers) == 0;
        started = pthread_create(&thread->handle, &attributes, runPlatformThread, thread) == 0;
        if (masked) pthread_sigmask(SIG_SETMASK, &callers, nullptr);
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        delete thread;
        return nullptr;
    }
    return thread;
}

void platformJoinThread(PlatformThread* thread) {
    if (thread == nullptr) return;
    pthread_join(thread->handle, nullptr);
    delete thread;
}

// No thread may outlive the module on Linux: nothing would keep it mapped.
void platform_internal::releaseLeftThread(PlatformThread* thread) { platformJoinThread(thread); }

bool platformJoinThreadFor(PlatformThread* thread, int timeoutMs) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    long long nanoseconds = until.tv_nsec + static_cast<long long>(atLeastOne(timeoutMs)) * 1000000;
    until.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    until.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    if (pthread_timedjoin_np(thread->handle, nullptr, &until) == 0) {
        delete thread;
        return true;
    }
    leaveThread(thread);
    return false;
}

struct PlatformSemaphore {
    sem_t handle;
};

PlatformSemaphore* platformCreateSemaphore(unsigned initialCount) {
    PlatformSemaphore* semaphore = new (std::nothrow) PlatformSemaphore;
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
    while (sem_wait(&semaphore->handle) != 0 && errno == EINTR) {}
}

bool platformSetReceiveTimeout(PlatformSocket socket, int timeoutMs) {
    return setTimeout(socket, SO_RCVTIMEO, timeoutMs);
}

bool platformSetSendTimeout(PlatformSocket socket, int timeoutMs) { return setTimeout(socket, SO_SNDTIMEO, timeoutMs); }
