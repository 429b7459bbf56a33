#include "PlatformFiles.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#ifdef _WIN32
#include <windows.h>

#include "WidePath.h"
#else
#include <cerrno>
#include <dirent.h>
#include <link.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
bool hasPrefix(const char* name, const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }
bool isDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

char lowerAscii(char c, bool ignoreCase) {
    return ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A path inside the current folder made relative to it ("cstrike/addons", in the console lines as
// ever); any other path stays as it is. Both '/'-separated.
void relativeToCurrent(char* path, const char* current, bool ignoreCase) {
    size_t length = std::strlen(current);
    while (length > 0 && current[length - 1] == '/') --length;
    if (length == 0) return;
    for (size_t i = 0; i < length; ++i)
        if (lowerAscii(path[i], ignoreCase) != lowerAscii(current[i], ignoreCase)) return;
    if (path[length] != '/' || path[length + 1] == '\0') return;
    std::memmove(path, path + length + 1, std::strlen(path + length + 1) + 1);
}
}  // namespace

#ifdef _WIN32

// Paths are UTF-8 and go to the wide-character calls (WidePath.h): a game folder of any characters
// and any length works, which the ANSI calls, bound to the code page and MAX_PATH, do not.

namespace {
// CreateFileW, tried again once without the read-only attribute when writing is refused for it.
HANDLE openFile(const wchar_t* path, DWORD access, DWORD share, DWORD disposition) {
    if (path == nullptr) return INVALID_HANDLE_VALUE;
    HANDLE file = CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    HANDLE file =
        openFile(wide.get(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 create ? OPEN_ALWAYS : OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    OVERLAPPED whole;
    std::memset(&whole, 0, sizeof whole);
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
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
    OVERLAPPED whole;
    std::memset(&whole, 0, sizeof whole);
    UnlockFileEx(lock->file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(lock->file);
    delete lock;
}

bool platformListDirectory(const char* path, const char* prefix, void (*visit)(const char*, void*), void* context) {
    const size_t length = std::strlen(path);
    char* pattern = new (std::nothrow) char[length + 3];
    if (pattern == nullptr) return false;
    std::memcpy(pattern, path, length);
    std::memcpy(pattern + length, "\\*", 3);
    WidePath wide(pattern);
    delete[] pattern;
    if (wide.get() == nullptr) return false;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(wide.get(), &entry);
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    char name[MAX_PATH * 3];  // a name is at most MAX_PATH units, each at most three bytes of UTF-8
    do {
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
    bool known = GetFileInformationByHandle(file, &info) &&
                 GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(file);
    if (!known) return false;
    int length = std::snprintf(text, size, "%lu.%lu:%lu.%lu:%lld:%lu:%lu.%lu", info.nFileSizeHigh, info.nFileSizeLow,
                               info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime,
                               static_cast<long long>(basic.ChangeTime.QuadPart), info.dwVolumeSerialNumber,
                               info.nFileIndexHigh, info.nFileIndexLow);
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
    for (; mode[i] != '\0' && i + 1 < sizeof wideMode / sizeof wideMode[0]; ++i) wideMode[i] = mode[i];
    wideMode[i] = L'\0';
    return wide.get() == nullptr || mode[i] != '\0' ? nullptr : _wfopen(wide.get(), wideMode);
}

bool platformModuleDirectory(char* dir, unsigned size) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&platformModuleDirectory), &self))
        return false;
    // The longest path the system has: 32767 units.
    const DWORD capacity = 32768;
    wchar_t* path = new (std::nothrow) wchar_t[capacity];
    if (path == nullptr) return false;
    DWORD units = GetModuleFileNameW(self, path, capacity);
    bool found = units > 0 && units < capacity;
    if (found) {
        const wchar_t* start = path;
        wchar_t* share = nullptr;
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
        if (current != nullptr && utf8FromWide(path, current, capacity * 3)) relativeToCurrent(dir, current, true);
        delete[] current;
    }
    delete[] path;
    return found;
}

bool platformFileHeld(const char* path) {
    WidePath wide(path);
    if (wide.get() == nullptr) return false;
    HANDLE file = CreateFileW(wide.get(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool platformLinkFile(const char* existing, const char* link) {
    WidePath wideExisting(existing), wideLink(link);
    return wideExisting.get() != nullptr && wideLink.get() != nullptr &&
           CreateHardLinkW(wideLink.get(), wideExisting.get(), nullptr) != 0;
}

void platformSleepMs(int milliseconds) { Sleep(milliseconds < 1 ? 1 : static_cast<DWORD>(milliseconds)); }

unsigned long platformProcessId() { return GetCurrentProcessId(); }

#else  // Linux

bool platformCreateExclusive(const char* path) {
    int file = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0) return false;
    close(file);
    return true;
}

bool platformFlushFile(const char* path) {
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    bool flushed = fsync(file) == 0;
    return close(file) == 0 && flushed;
}

bool platformFlushDirectory(const char* path) {
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool flushed = fsync(dir) == 0;
    close(dir);
    return flushed;
}

// An fcntl record lock: the system drops it when the process dies. It belongs to the process, and
// closing any descriptor of the file would drop it, so each lock file is opened once, here.
struct PlatformFileLock {
    int file;
};

PlatformFileLock* platformTryLockFile(const char* path, bool create, bool* busy) {
    if (busy) *busy = false;
    int file = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    // A lock file of this user's made read-only: writable again, as the updater's own file.
    struct stat info;
    if (file < 0 && errno == EACCES && stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
        (info.st_mode & S_IWUSR) == 0 && chmod(path, (info.st_mode & 07777) | S_IWUSR) == 0)
        file = open(path, O_RDWR | O_CLOEXEC, 0644);
    if (file < 0) return nullptr;
    struct flock whole;
    std::memset(&whole, 0, sizeof whole);
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(file, F_SETLK, &whole) != 0) {
        if (busy) *busy = errno == EACCES || errno == EAGAIN;
        close(file);
        return nullptr;
    }
    PlatformFileLock* lock = new (std::nothrow) PlatformFileLock{file};
    if (lock == nullptr) close(file);
    return lock;
}

void platformUnlockFile(PlatformFileLock* lock) {
    if (lock == nullptr) return;
    close(lock->file);  // releases the lock
    delete lock;
}

bool platformListDirectory(const char* path, const char* prefix, void (*visit)(const char*, void*), void* context) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return false;
    while (dirent* entry = readdir(dir))
        if (!isDotEntry(entry->d_name) && hasPrefix(entry->d_name, prefix)) visit(entry->d_name, context);
    closedir(dir);
    return true;
}

bool platformFileFingerprint(const char* path, char* text, unsigned size) {
    struct stat info;
    if (stat(path, &info) != 0) return false;
    int length =
        std::snprintf(text, size, "%lld:%lld.%09ld:%lld.%09ld:%llu:%llu", static_cast<long long>(info.st_size),
                      static_cast<long long>(info.st_mtim.tv_sec), static_cast<long>(info.st_mtim.tv_nsec),
                      static_cast<long long>(info.st_ctim.tv_sec), static_cast<long>(info.st_ctim.tv_nsec),
                      static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino));
    return length > 0 && static_cast<unsigned>(length) < size;
}

bool platformPathExists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0;
}

bool platformFileHeld(const char* path) {
    int file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) return false;
    int flags = 0;
    bool known = ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
    close(file);
    return known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

bool platformLinkFile(const char* existing, const char* link) { return ::link(existing, link) == 0; }

std::FILE* platformOpenFile(const char* path, const char* mode) { return std::fopen(path, mode); }

namespace {
struct ModuleSearch {
    const void* address;
    const char* path;
};

int findModuleOf(dl_phdr_info* info, size_t, void* context) {
    ModuleSearch* search = static_cast<ModuleSearch*>(context);
    const ElfW(Addr) address = reinterpret_cast<ElfW(Addr)>(search->address);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const ElfW(Addr) start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz) {
            search->path = info->dlpi_name;
            return 1;
        }
    }
    return 0;
}
}  // namespace

// The loader's list, not dladdr: that one lives in libdl before glibc 2.34. The name is the path the
// module was opened by (relative to the current folder when it was given so). No symbolic link is
// resolved: an updater linked into addons/ from elsewhere still serves that addons/.
bool platformModuleDirectory(char* dir, unsigned size) {
    ModuleSearch search = {reinterpret_cast<const void*>(&platformModuleDirectory), nullptr};
    if (dl_iterate_phdr(findModuleOf, &search) == 0 || search.path == nullptr || search.path[0] == '\0') return false;
    const char* slash = std::strrchr(search.path, '/');
    if (slash == nullptr) return false;
    size_t length = static_cast<size_t>(slash - search.path);
    if (length == 0) length = 1;  // the root folder
    if (length >= size) return false;
    std::memcpy(dir, search.path, length);
    dir[length] = '\0';
    char current[4096];
    if (dir[0] == '/' && getcwd(current, sizeof current) != nullptr) relativeToCurrent(dir, current, false);
    return true;
}

void platformSleepMs(int milliseconds) {
    if (milliseconds < 1) milliseconds = 1;
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

unsigned long platformProcessId() { return static_cast<unsigned long>(getpid()); }

#endif
