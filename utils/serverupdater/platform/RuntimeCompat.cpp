// Toolchain, C library and CPU compatibility of the deliverables: each piece below serves one old
// C library, one runtime or one CPU check, and none of it has to do with what the plugin does. The
// link options that route calls here are set in the top-level CMakeLists.txt and in
// utils/serverupdater/CMakeLists.txt.

// ---- The module's own C++ runtime ----
//
// Both deliverables link the C++ runtime statically (-static-libstdc++). Its exception-handling
// emergency pool (some 19 KB, allocated when the module is loaded) is never freed by the runtime
// itself, so every unload of the module left it behind on the server's heap. It is released when the
// module is unloaded, by which time nothing of the module throws any more. (Where the runtime is
// shared, as in the test programs, this happens at exit, as valgrind itself does.)
#include <new>  // any C++ header: tells whether the runtime is GNU's
#if defined(__GLIBCXX__)
namespace __gnu_cxx {
void __freeres();
}

namespace {
struct RuntimePoolRelease {
    ~RuntimePoolRelease() { __gnu_cxx::__freeres(); }
} runtimePoolRelease;
}  // namespace
#endif

// ---- The unwinder's lock (32-bit Windows) ----
//
// GCC 12's win32 thread model gives the unwinder's frame-registration lock a semaphore at each load
// that its runtime never closes. The Windows module links a copy of the unwinder that creates it
// through zubUnwinderCreateSemaphoreW (cmake/unwinder-semaphore.cmake), which records the handle.
// It may be closed only after the frames are deregistered: the C runtime's first exit handler, so the
// last it runs at detach, after DllMain, destructors and atexit. Hence the module's entry point wraps
// the runtime's and closes the handle once that returns; nothing of the module runs after it.
// x86-64 unwinds through the SEH tables and registers no frames: no lock, no semaphore.
#if defined(_WIN32) && defined(__GNUC__) && defined(__i386__)
#include <windows.h>

namespace {
HANDLE unwinderSemaphores[4];  // one per load under the unwinder's once; room for a few more
LONG unwinderSemaphoreCount;

HANDLE WINAPI createUnwinderSemaphore(LPSECURITY_ATTRIBUTES attributes, LONG initial, LONG maximum, LPCWSTR name) {
    HANDLE semaphore = CreateSemaphoreW(attributes, initial, maximum, name);
    if (semaphore == nullptr) return semaphore;
    LONG slot = InterlockedIncrement(&unwinderSemaphoreCount) - 1;
    if (slot < LONG(sizeof unwinderSemaphores / sizeof unwinderSemaphores[0])) unwinderSemaphores[slot] = semaphore;
    return semaphore;
}

void closeUnwinderSemaphores() {
    for (HANDLE& semaphore : unwinderSemaphores) {
        HANDLE recorded = InterlockedExchangePointer(&semaphore, nullptr);
        if (recorded != nullptr) CloseHandle(recorded);
    }
    InterlockedExchange(&unwinderSemaphoreCount, 0);
}
}  // namespace

extern "C" {
// Called through, as the import table's entry it replaces; constant, so set before any constructor.
extern HANDLE(WINAPI* const zubUnwinderCreateSemaphoreW)(LPSECURITY_ATTRIBUTES, LONG, LONG,
                                                         LPCWSTR) = createUnwinderSemaphore;

// The C runtime's entry point; weak, since the test programs link this unit without it.
BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved) __attribute__((weak));

BOOL WINAPI zubModuleEntry(HANDLE module, DWORD reason, LPVOID reserved) {
    BOOL result = DllMainCRTStartup(module, reason, reserved);
    // A failed attach has shut the runtime down already (the loader may still send a detach).
    if (reason == DLL_PROCESS_DETACH || (reason == DLL_PROCESS_ATTACH && !result)) closeUnwinderSemaphores();
    return result;
}
}  // extern "C"
#endif

// ---- Old C libraries (Linux) ----
//
// The Linux modules must load on servers whose C library is older than the build roots'. Debian's
// libsodium.a binds getrandom and __explicit_bzero_chk (GLIBC_2.25, from randombytes and
// sodium_memzero) on both widths; on i386 it also binds fcntl (GLIBC_2.28, the i386 LFS rework), and
// Debian's libcares.a fcntl64 (GLIBC_2.28) for its non-blocking sockets.
// The modules are linked with -Wl,--wrap=getrandom,--wrap=__explicit_bzero_chk,--wrap=explicit_bzero
// (and on i386 --wrap=fcntl,--wrap=fcntl64) so that those references land on the replacements below,
// which use only old symbols. Without the --wrap options nothing calls them.
#if defined(__linux__) && (defined(__i386__) || defined(__x86_64__)) && defined(__GLIBC__)
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {

// A kernel without getrandom (before 3.17) answers ENOSYS and libsodium falls back to /dev/urandom.
ssize_t __wrap_getrandom(void* buffer, size_t length, unsigned int flags) {
    return (ssize_t)syscall(SYS_getrandom, buffer, length, flags);
}

// A memset the compiler may not drop: the barrier makes the zeroed bytes observable.
void __wrap_explicit_bzero(void* bytes, size_t length) {
    memset(bytes, 0, length);
    __asm__ __volatile__("" : : "r"(bytes) : "memory");
}

void __wrap___explicit_bzero_chk(void* bytes, size_t length, size_t destinationLength) {
    if (destinationLength < length) abort();
    __wrap_explicit_bzero(bytes, length);
}

}  // extern "C"

#if defined(__i386__)
// The fcntl of GLIBC_2.0; it takes the same arguments for the commands libsodium uses.
extern "C" int zubFcntlGlibc20(int fd, int command, ...);
__asm__(".symver zubFcntlGlibc20,fcntl@GLIBC_2.0");

extern "C" {

int __wrap_fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);  // int or pointer: one word on i386
    va_end(arguments);
    return zubFcntlGlibc20(fd, command, argument);
}

// c-ares asks only F_GETFL and F_SETFL, which the old fcntl takes as they are.
int __wrap_fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return zubFcntlGlibc20(fd, command, argument);
}

}  // extern "C"
#endif
#endif

// ---- AVX2 on 32-bit x86 ----
//
// libsodium 1.0.18 reads XCR0 (which register state the system saves) only on x86_64, so on 32-bit x86
// it never reports AVX2 and hashes with its SSE4.1 BLAKE2b, at about half the speed of the AVX2 code it
// has compiled in. The 32-bit modules are linked with -Wl,--wrap=sodium_runtime_has_avx2, so that
// libsodium's choice of BLAKE2b asks this check instead: the one libsodium makes on x86_64.
#if defined(__i386__) && defined(__GNUC__)
#include <cpuid.h>

extern "C" int __wrap_sodium_runtime_has_avx2(void) {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    const unsigned int avxWithOsSupport = bit_AVX | bit_XSAVE | bit_OSXSAVE;
    if ((ecx & avxWithOsSupport) != avxWithOsSupport) return 0;
    unsigned int xcr0 = 0, xcr0High = 0;
    __asm__ __volatile__(".byte 0x0f, 0x01, 0xd0" : "=a"(xcr0), "=d"(xcr0High) : "c"(0u));  // XGETBV 0
    const unsigned int sseAndAvxState = 0x6u;
    if ((xcr0 & sseAndAvxState) != sseAndAvxState) return 0;
    if (__get_cpuid_max(0, nullptr) < 7) return 0;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & bit_AVX2) != 0;
}
#endif

// ---- c-ares on Windows ----
//
// c-ares 1.18 calls GetUnicastIpAddressTable and FreeMibTable of iphlpapi.dll by name (for "localhost"
// when the hosts file lacks it), which would add iphlpapi.dll to the DLL's imports. These stand-ins
// reach them through the copy that c-ares loads itself for the time of a lookup (ares_library_init);
// without it they answer "not supported", and c-ares answers 127.0.0.1 on its own.
#if defined(_WIN32)
#include <windows.h>

extern "C" {

unsigned long __stdcall GetUnicastIpAddressTable(unsigned short family, void** table) {
    typedef unsigned long(__stdcall * Function)(unsigned short, void**);
    HMODULE library = GetModuleHandleW(L"iphlpapi.dll");
    FARPROC found = library != nullptr ? GetProcAddress(library, "GetUnicastIpAddressTable") : nullptr;
    if (found == nullptr) return ERROR_NOT_SUPPORTED;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(found))(family, table);
}

void __stdcall FreeMibTable(void* memory) {
    typedef void(__stdcall * Function)(void*);
    HMODULE library = GetModuleHandleW(L"iphlpapi.dll");
    FARPROC found = library != nullptr ? GetProcAddress(library, "FreeMibTable") : nullptr;
    if (found != nullptr) reinterpret_cast<Function>(reinterpret_cast<void*>(found))(memory);
}

}  // extern "C"
#endif
