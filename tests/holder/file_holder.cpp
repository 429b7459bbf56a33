// The test suite's stand-in for a scanner or a backup tool: holds one file the way it is told until
// the stop file appears.
//   file_holder MODE FILE READY STOP
// MODE: share-none, share-read, share-read-write, share-all (Windows: the file opened for reading
// with that sharing), or lock (the whole file locked as the updater locks its lock file; created
// when missing). READY is written once the file is held.
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {
bool exists(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file) std::fclose(file);
    return file != nullptr;
}

void waitAWhile() {
#ifdef _WIN32
    Sleep(20);
#else
    usleep(20000);
#endif
}

#ifdef _WIN32
bool hold(const char* mode, const char* path) {
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (std::strcmp(mode, "lock") == 0) {
        file =
            CreateFileA(path, GENERIC_READ | GENERIC_WRITE, all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED whole;
        std::memset(&whole, 0, sizeof whole);
        if (file != INVALID_HANDLE_VALUE &&
            !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
            return false;
    } else {
        DWORD share = std::strcmp(mode, "share-none") == 0         ? 0
                      : std::strcmp(mode, "share-read") == 0       ? FILE_SHARE_READ
                      : std::strcmp(mode, "share-read-write") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE
                      : std::strcmp(mode, "share-all") == 0        ? all
                                                                   : MAXDWORD;
        if (share == MAXDWORD) return false;
        file = CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return file != INVALID_HANDLE_VALUE;  // held until the process ends
}
#else
bool hold(const char* mode, const char* path) {
    if (std::strcmp(mode, "lock") != 0) return false;
    int file = open(path, O_RDWR | O_CREAT, 0644);
    struct flock whole;
    std::memset(&whole, 0, sizeof whole);
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return file >= 0 && fcntl(file, F_SETLK, &whole) == 0;
}
#endif
}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: file_holder MODE FILE READY STOP\n");
        return 2;
    }
    if (!hold(argv[1], argv[2])) {
        std::fprintf(stderr, "file_holder: cannot hold %s (%s)\n", argv[2], argv[1]);
        return 1;
    }
    std::FILE* ready = std::fopen(argv[3], "wb");
    if (ready) std::fclose(ready);
    while (!exists(argv[4])) waitAWhile();
    return 0;
}
