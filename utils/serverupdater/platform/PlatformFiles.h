// The file-system calls of the install: exclusive creation, flushing to the disk, an advisory lock
// that the system drops when its process dies, a directory listing, and the process's identity.
// Like Platform.h, it includes no system header. Paths are UTF-8 (on Windows the calls take them in
// UTF-16, absolute ones past MAX_PATH too).
#pragma once

#include <cstdio>

// Creates the file only when no file of that name exists (O_CREAT|O_EXCL / CREATE_NEW), empty.
bool platformCreateExclusive(const char* path);

// Flushes the file's data and size to the disk (fsync / FlushFileBuffers).
bool platformFlushFile(const char* path);

// Makes the renames and removals in the directory durable (fsync of the directory on Linux; on
// Windows the renames are written through already, and this does nothing).
bool platformFlushDirectory(const char* path);

// An exclusive lock on a whole file, created when missing if create is set. The system releases it
// when the process dies; the file itself stays. Null when another process holds it (or it cannot be
// opened; *busy, when given, tells which). On Linux a process's second lock on a file it has locked
// already succeeds: callers never lock one file twice.
struct PlatformFileLock;
PlatformFileLock* platformTryLockFile(const char* path, bool create, bool* busy = nullptr);
// Releases the lock and closes the file.
void platformUnlockFile(PlatformFileLock* lock);

// Calls visit(name, context) for each entry of the directory whose name starts with prefix, "." and
// ".." aside. False when the directory cannot be read.
bool platformListDirectory(const char* path, const char* prefix, void (*visit)(const char* name, void* context),
                           void* context);

// What the system tells of a file without reading it, as text: size, modification and change times,
// device and file id (Windows: volume serial and file index, ChangeTime). A file rewritten, replaced
// or touched gives other text. False when the file cannot be examined.
bool platformFileFingerprint(const char* path, char* text, unsigned size);

// True when a file or directory of that name exists.
bool platformPathExists(const char* path);

// True when the system refuses, for now, to rename, replace or remove the file: on Windows another
// program holds it open without delete sharing (a scanner, a backup tool); on Linux it is immutable
// or append-only. False when it is free or missing.
bool platformFileHeld(const char* path);

// A second name for an existing file (a hard link); false when the link exists, or the file system
// or the file refuses one.
bool platformLinkFile(const char* existing, const char* link);

// fopen for the plugin's paths (_wfopen on Windows); null when the file cannot be opened.
std::FILE* platformOpenFile(const char* path, const char* mode);

// The folder this module was loaded from, '/'-separated, into dir[0..size): relative to the current
// folder when it lies inside it, else absolute. False when the system does not tell or it does not
// fit. A symbolic link on the way is not resolved.
bool platformModuleDirectory(char* dir, unsigned size);

void platformSleepMs(int milliseconds);
unsigned long platformProcessId();
