// Windows only (the build compiles this file for Windows): the 32-bit module's entry point, which closes
// the unwinder's semaphore, and c-ares' two iphlpapi calls reached without importing the DLL. The
// link options that route calls here are in utils/serverupdater/CMakeLists.txt.
#include <windows.h>

// ---- The unwinder's lock (32-bit Windows) ----
//
// GCC 12's win32 thread model gives the unwinder's frame-registration lock a semaphore at each load
// that its runtime never closes. The Windows module links a copy of the unwinder that creates it
// through zubUnwinderCreateSemaphoreW (cmake/unwinder-semaphore.cmake), which records the handle.
// It may be closed only after the frames are deregistered: the C runtime's first exit handler, so the
// last it runs at detach, after DllMain, destructors and atexit. Hence the module's entry point wraps
// the runtime's and closes the handle once that returns; nothing of the module runs after it.
// x86-64 unwinds through the SEH tables and registers no frames: no lock, no semaphore.
#if defined(__GNUC__) && defined(__i386__)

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

// ---- c-ares on Windows ----
//
// c-ares 1.18 calls GetUnicastIpAddressTable and FreeMibTable of iphlpapi.dll by name (for "localhost"
// when the hosts file lacks it), which would add iphlpapi.dll to the DLL's imports. These stand-ins
// reach them through the copy that c-ares loads itself for the time of a lookup (ares_library_init);
// without it they answer "not supported", and c-ares answers 127.0.0.1 on its own.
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
