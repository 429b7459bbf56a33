// Linux only (the build compiles this file for Linux): the replacements that let the modules load on
// C libraries older than the build roots'. The link options that route calls here are set in the
// top-level CMakeLists.txt.

// ---- Old C libraries (Linux) ----
//
// The Linux modules must load on servers whose C library is older than the build roots'. Debian's
// libsodium.a binds getrandom and __explicit_bzero_chk (GLIBC_2.25, from randombytes and
// sodium_memzero) on both widths; on i386 it also binds fcntl (GLIBC_2.28, the i386 LFS rework), and
// Debian's libcares.a fcntl64 (GLIBC_2.28) for its non-blocking sockets.
// The modules are linked with -Wl,--wrap=getrandom,--wrap=__explicit_bzero_chk,--wrap=explicit_bzero
// (and on i386 --wrap=fcntl,--wrap=fcntl64) so that those references land on the replacements below,
// which use only old symbols. Without the --wrap options nothing calls them.
#include <cstdlib>  // any C library header: tells whether it is GNU's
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
