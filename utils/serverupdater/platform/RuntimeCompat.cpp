// Toolchain, C library and CPU compatibility of the deliverables: each piece below serves one old
// C library, one runtime or one CPU check, and none of it has to do with what the plugin does. Here
// what both systems need; RuntimeCompat_posix.cpp and RuntimeCompat_win32.cpp hold each system's own,
// and the build compiles one of them. The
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
