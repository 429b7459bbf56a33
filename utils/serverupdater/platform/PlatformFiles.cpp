#include "PlatformFiles.h"

#include <cstdio>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
bool hasPrefix(const char* name, const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }
bool isDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }
}  // namespace

#ifdef _WIN32

// The plugin's paths are ASCII and relative; the ANSI calls take them as they are.

bool platformCreateExclusive(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

bool platformFlushFile(const char* path) {
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    HANDLE file =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    char pattern[MAX_PATH];
    int length = std::snprintf(pattern, sizeof pattern, "%s\\*", path);
    if (length <= 0 || length >= static_cast<int>(sizeof pattern)) return false;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern, &entry);
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        if (!isDotEntry(entry.cFileName) && hasPrefix(entry.cFileName, prefix)) visit(entry.cFileName, context);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return true;
}

bool platformFileFingerprint(const char* path, char* text, unsigned size) {
    HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

bool platformPathExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool platformFileHeld(const char* path) {
    HANDLE file = CreateFileA(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool platformLinkFile(const char* existing, const char* link) { return CreateHardLinkA(link, existing, nullptr) != 0; }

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

void platformSleepMs(int milliseconds) {
    if (milliseconds < 1) milliseconds = 1;
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

unsigned long platformProcessId() { return static_cast<unsigned long>(getpid()); }

#endif
