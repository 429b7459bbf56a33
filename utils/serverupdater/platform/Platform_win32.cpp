// The Windows half of Platform.h: Winsock sockets, the performance counter, wide-character file
// replacement and removal, and threads and semaphores of the Win32 API. What both systems share is
// in Platform.cpp; the build compiles this file for Windows only.
#include <cstdio>
#include <cstring>
#include <new>

#include "Platform.h"
#include "PlatformInternal.h"
#include "WidePath.h"

using namespace platform_internal;

static_assert(sizeof(SOCKET) == sizeof(PlatformSocket), "PlatformSocket holds a SOCKET");
const PlatformSocket kInvalidPlatformSocket = INVALID_SOCKET;

namespace {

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

int platformConnectIPv4(PlatformSocket socket, std::uint32_t address, std::uint16_t port, int timeoutMs) {
    SOCKET s = static_cast<SOCKET>(socket);
    sockaddr_in server = ipv4Address(address, port);
    if (!setBlocking(s, false)) return PLATFORM_FAILED;
    int result = PLATFORM_OK;
    if (connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            result = PLATFORM_FAILED;
        } else {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            int wait = atLeastOne(timeoutMs);
            timeval limit;
            limit.tv_sec = wait / 1000;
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
    if (!setBlocking(s, true) && result == PLATFORM_OK) result = PLATFORM_FAILED;
    return result;
}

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
    return now.QuadPart / perSecond * 1000 + now.QuadPart % perSecond * 1000 / perSecond;
}

// Wine and Windows fault the heap's pages in by themselves; nothing to ask for.
void platformAdviseFilledBlock(void*, std::size_t) {}

long long platformWallClockSeconds() {
    FILETIME now;  // 100 ns units since 1601
    GetSystemTimeAsFileTime(&now);
    unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const unsigned long long kUnixEpochTicks = 116444736000000000ULL;
    return ticks > kUnixEpochTicks ? static_cast<long long>((ticks - kUnixEpochTicks) / 10000000ULL) : 0;
}

// The updater replaces and removes only files of its own: a read-only attribute on one (set by hand,
// or kept by a copy from a read-only medium) is cleared, as it would otherwise stop every update.
bool platformReplaceFile(const char* from, const char* to) {
    WidePath wideFrom(from), wideTo(to);
    if (wideFrom.get() == nullptr || wideTo.get() == nullptr) return false;
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(wideFrom.get(), wideTo.get(), flags)) return true;
    return GetLastError() == ERROR_ACCESS_DENIED && clearReadOnlyAttribute(wideTo.get()) &&
           MoveFileExW(wideFrom.get(), wideTo.get(), flags);
}

bool platformRemoveFile(const char* path) {
    WidePath wide(path);
    if (wide.get() == nullptr) return false;
    if (DeleteFileW(wide.get())) return true;
    return GetLastError() == ERROR_ACCESS_DENIED && clearReadOnlyAttribute(wide.get()) && DeleteFileW(wide.get());
}

struct PlatformThread {
    HANDLE handle;
    void (*entry)(void*);
    void* argument;
};

namespace {
// The thread holds a reference to the module while it runs, and drops it as it ends, so that even a
// thread left running (platformJoinThreadFor) never returns into a module that is gone.
DWORD WINAPI runPlatformThread(LPVOID started) {
    PlatformThread* thread = static_cast<PlatformThread*>(started);
    HMODULE self = nullptr;
    bool pinned = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                     reinterpret_cast<LPCWSTR>(&runPlatformThread), &self) != 0;
    thread->entry(thread->argument);
    if (pinned) FreeLibraryAndExitThread(self, 0);
    return 0;
}

void closeThread(PlatformThread* thread) {
    CloseHandle(thread->handle);
    delete thread;
}
}  // namespace

PlatformThread* platformStartThread(void (*entry)(void*), void* argument, unsigned stackBytes) {
    PlatformThread* thread = new (std::nothrow) PlatformThread{nullptr, entry, argument};
    if (thread == nullptr) return nullptr;
    thread->handle = CreateThread(nullptr, stackBytes != 0 ? stackBytes : kThreadStackBytes, runPlatformThread, thread,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread->handle == nullptr) {
        delete thread;
        return nullptr;
    }
    return thread;
}

// A thread still running goes on without its handle: it holds the module until it returns, and
// reads nothing of its PlatformThread after its entry began.
void platform_internal::releaseLeftThread(PlatformThread* thread) { closeThread(thread); }

bool platformJoinThreadFor(PlatformThread* thread, int timeoutMs) {
    if (WaitForSingleObject(thread->handle, static_cast<DWORD>(atLeastOne(timeoutMs))) == WAIT_OBJECT_0) {
        closeThread(thread);
        return true;
    }
    leaveThread(thread);
    return false;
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

PlatformSemaphore* platformCreateSemaphore(unsigned initialCount) {
    HANDLE handle = CreateSemaphoreW(nullptr, static_cast<LONG>(initialCount), 0x7fffffff, nullptr);
    if (handle == nullptr) return nullptr;
    PlatformSemaphore* semaphore = new (std::nothrow) PlatformSemaphore{handle};
    if (semaphore == nullptr) CloseHandle(handle);
    return semaphore;
}

void platformDestroySemaphore(PlatformSemaphore* semaphore) {
    if (semaphore == nullptr) return;
    CloseHandle(semaphore->handle);
    delete semaphore;
}

void platformPostSemaphore(PlatformSemaphore* semaphore) { ReleaseSemaphore(semaphore->handle, 1, nullptr); }

void platformWaitSemaphore(PlatformSemaphore* semaphore) { WaitForSingleObject(semaphore->handle, INFINITE); }

bool platformSetReceiveTimeout(PlatformSocket socket, int timeoutMs) {
    return setTimeout(socket, SO_RCVTIMEO, timeoutMs);
}

bool platformSetSendTimeout(PlatformSocket socket, int timeoutMs) { return setTimeout(socket, SO_SNDTIMEO, timeoutMs); }
