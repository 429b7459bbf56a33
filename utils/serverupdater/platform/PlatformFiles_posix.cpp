// The Linux half of PlatformFiles.h: open with O_EXCL, fsync, fcntl record locks, readdir, stat and
// the file's attribute flags, the module's folder from the loader's list. The build compiles this
// file for Linux only; what both systems share is in PlatformFiles.cpp.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <linux/fs.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformFiles.h"
#include "PlatformInternal.h"

using namespace platform_internal;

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
