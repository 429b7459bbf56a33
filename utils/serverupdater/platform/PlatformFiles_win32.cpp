// The Windows half of PlatformFiles.h: every path through the wide-character calls (WidePath.h),
// locks by LockFileEx, listings by FindFirstFileW, the module's folder from GetModuleFileNameW. The
// build compiles this file for Windows only; what both systems share is in PlatformFiles.cpp.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "PlatformFiles.h"
#include "PlatformInternal.h"
#include "WidePath.h"

using namespace platform_internal;

// Paths are UTF-8 and go to the wide-character calls (WidePath.h): a game folder of any characters
// and any length works, which the ANSI calls, bound to the code page and MAX_PATH, do not.

namespace {
// CreateFileW, tried again once without the read-only attribute when writing is refused for it.
HANDLE openFile(const wchar_t* path, DWORD access, DWORD share, DWORD disposition) {
    // WidePath::get can be null, and callers pass it on unchecked; refusing it here leaves them
    // INVALID_HANDLE_VALUE as the one failure to test.
    if (path == nullptr) return INVALID_HANDLE_VALUE;
    HANDLE file = CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only an open that asks for GENERIC_WRITE may clear the attribute, so the fingerprint's
    // attribute-only open never alters the file it examines.
    if (file == INVALID_HANDLE_VALUE && (access & GENERIC_WRITE) != 0 && GetLastError() == ERROR_ACCESS_DENIED &&
        clearReadOnlyAttribute(path))
        file = CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file;
}
}  // namespace

bool platformCreateExclusive(const char* path) {
    WidePath wide(path);
    HANDLE file = openFile(wide.get(), GENERIC_WRITE, 0, CREATE_NEW);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

bool platformFlushFile(const char* path) {
    WidePath wide(path);
    // FlushFileBuffers demands a handle with write access, though nothing is written here. The
    // open fails while another handle has the file open for writing, because only reading is
    // shared.
    HANDLE file = openFile(wide.get(), GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool flushed = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return flushed;
}

bool platformFlushDirectory(const char*) { return true; }

struct PlatformFileLock {
    HANDLE file;
};

PlatformFileLock* platformTryLockFile(const char* path, bool create, bool* busy) {
    if (busy) *busy = false;
    WidePath wide(path);
    // All sharing is granted so that a second process gets past the open and is refused by
    // LockFileEx instead; a sharing failure at the open would return null with *busy still false.
    HANDLE file =
        openFile(wide.get(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 create ? OPEN_ALWAYS : OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    // The zeroed structure sets the range's start at offset 0, and the two MAXDWORD lengths
    // stretch it over any file size, an empty file included.
    OVERLAPPED whole;
    std::memset(&whole, 0, sizeof whole);
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        // The error is read before CloseHandle, which may overwrite it.
        if (busy) *busy = GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING;
        CloseHandle(file);
        return nullptr;
    }
    PlatformFileLock* lock = new (std::nothrow) PlatformFileLock{file};
    if (lock == nullptr) CloseHandle(file);  // closing the handle releases the lock
    return lock;
}

void platformUnlockFile(PlatformFileLock* lock) {
    if (lock == nullptr) return;
    // UnlockFileEx must be given exactly the range that was locked: offset 0 and both lengths
    // MAXDWORD. Change the two calls together.
    OVERLAPPED whole;
    std::memset(&whole, 0, sizeof whole);
    UnlockFileEx(lock->file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(lock->file);
    delete lock;
}

bool platformListDirectory(const char* path, const char* prefix, void (*visit)(const char*, void*), void* context) {
    const size_t length = std::strlen(path);
    // Three extra bytes hold the backslash, the star and the terminator, which the memcpy of 3
    // takes from the literal: "addons" (6) needs 9 bytes for "addons\*".
    char* pattern = new (std::nothrow) char[length + 3];
    if (pattern == nullptr) return false;
    std::memcpy(pattern, path, length);
    std::memcpy(pattern + length, "\\*", 3);
    WidePath wide(pattern);
    delete[] pattern;
    if (wide.get() == nullptr) return false;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(wide.get(), &entry);
    // A folder without a single entry, not even the dot ones (an empty drive root), gives
    // ERROR_FILE_NOT_FOUND and counts as read; a missing folder gives another error and false.
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    char name[MAX_PATH * 3];  // a name is at most MAX_PATH units, each at most three bytes of UTF-8
    do {
        // An entry whose name does not convert is passed over. The name buffer is reused for the
        // next entry, so visit must copy what it wants to keep.
        if (utf8FromWide(entry.cFileName, name, sizeof name) && !isDotEntry(name) && hasPrefix(name, prefix))
            visit(name, context);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return true;
}

bool platformFileFingerprint(const char* path, char* text, unsigned size) {
    WidePath wide(path);
    HANDLE file = openFile(wide.get(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    // The second query is there for ChangeTime, which BY_HANDLE_FILE_INFORMATION does not carry.
    bool known = GetFileInformationByHandle(file, &info) &&
                 GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(file);
    if (!known) return false;
    // The 64-bit values are printed as separate high and low halves, so a file of 5368709120 bytes
    // starts with "1.1073741824". The text is fit for comparing, not for reading a size from it.
    int length = std::snprintf(text, size, "%lu.%lu:%lu.%lu:%lld:%lu:%lu.%lu", info.nFileSizeHigh, info.nFileSizeLow,
                               info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime,
                               static_cast<long long>(basic.ChangeTime.QuadPart), info.dwVolumeSerialNumber,
                               info.nFileIndexHigh, info.nFileIndexLow);
    // snprintf returns the length it needed; a cut text is refused, since two files differing only
    // past the cut would look the same.
    return length > 0 && static_cast<unsigned>(length) < size;
}

bool platformPathExists(const char* path) {
    WidePath wide(path);
    return wide.get() != nullptr && GetFileAttributesW(wide.get()) != INVALID_FILE_ATTRIBUTES;
}

std::FILE* platformOpenFile(const char* path, const char* mode) {
    WidePath wide(path);
    wchar_t wideMode[8];
    size_t i = 0;
    // Copies at most 7 characters, one to one, which suits ASCII modes such as "rb". A longer mode
    // leaves mode[i] short of its end, and the open is refused rather than made with a cut mode.
    for (; mode[i] != '\0' && i + 1 < sizeof wideMode / sizeof wideMode[0]; ++i) wideMode[i] = mode[i];
    wideMode[i] = L'\0';
    return wide.get() == nullptr || mode[i] != '\0' ? nullptr : _wfopen(wide.get(), wideMode);
}

bool platformModuleDirectory(char* dir, unsigned size) {
    HMODULE self = nullptr;
    // This function's own address identifies the module, whatever its file is called. The
    // reference count stays unchanged, so no FreeLibrary is owed.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&platformModuleDirectory), &self))
        return false;
    // The longest path the system has: 32767 units.
    const DWORD capacity = 32768;
    wchar_t* path = new (std::nothrow) wchar_t[capacity];
    if (path == nullptr) return false;
    DWORD units = GetModuleFileNameW(self, path, capacity);
    // A result equal to the capacity means the path was cut.
    bool found = units > 0 && units < capacity;
    if (found) {
        const wchar_t* start = path;
        wchar_t* share = nullptr;
        // The longer prefix is tested first, because a "\\?\UNC\" path also matches "\\?\". Index
        // 6 is the C, overwritten with a backslash; index 7 already is one.
        if (std::wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
            share = path + 6;  // "\\?\UNC\server" -> "\\server"
            share[0] = L'\\';
            start = share;
        } else if (std::wcsncmp(path, L"\\\\?\\", 4) == 0) {
            start = path + 4;
        }
        wchar_t* last = nullptr;
        for (wchar_t* c = const_cast<wchar_t*>(start); *c != L'\0'; ++c) {
            if (*c == L'\\') *c = L'/';
            if (*c == L'/') last = c;
        }
        // Cutting at the last separator drops the file name: "C:/hlds/addons/x.dll" becomes
        // "C:/hlds/addons".
        found = last != nullptr && last != start;
        if (found) *last = L'\0';
        found = found && utf8FromWide(start, dir, size);
    }
    // The current folder, in the same form, into the same buffer.
    DWORD currentUnits = found ? GetCurrentDirectoryW(capacity, path) : 0;
    if (currentUnits > 0 && currentUnits < capacity) {
        for (wchar_t* c = path; *c != L'\0'; ++c)
            if (*c == L'\\') *c = L'/';
        char* current = new (std::nothrow) char[capacity * 3];
        // Case is ignored, so "C:/hlds/cstrike/addons" under the current folder "c:/HLDS" becomes
        // "cstrike/addons".
        if (current != nullptr && utf8FromWide(path, current, capacity * 3)) relativeToCurrent(dir, current, true);
        delete[] current;
    }
    delete[] path;
    return found;
}

bool platformFileHeld(const char* path) {
    WidePath wide(path);
    if (wide.get() == nullptr) return false;
    // Asks for the DELETE right, which a rename or removal needs, without deleting anything.
    // Sharing everything leaves a refusal to the other holder's share mode.
    HANDLE file = CreateFileW(wide.get(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool platformLinkFile(const char* existing, const char* link) {
    // CreateHardLinkW takes the new name first, the reverse of this function's order.
    WidePath wideExisting(existing), wideLink(link);
    return wideExisting.get() != nullptr && wideLink.get() != nullptr &&
           CreateHardLinkW(wideLink.get(), wideExisting.get(), nullptr) != 0;
}

// A negative value cast to DWORD would sleep for weeks, and -1 forever, hence the floor of 1.
void platformSleepMs(int milliseconds) { Sleep(milliseconds < 1 ? 1 : static_cast<DWORD>(milliseconds)); }

unsigned long platformProcessId() { return GetCurrentProcessId(); }
