// The module's hash, computed on a second thread while the first receives the module, so that
// hashing and receiving overlap instead of adding up in the server's start.
#ifndef ZUB_BACKGROUND_HASHER_H
#define ZUB_BACKGROUND_HASHER_H

#include <stddef.h>

#include "ModuleVerifier.h"

struct PlatformSemaphore;
struct PlatformThread;

// update() copies the bytes into one of a few slots and returns; the second thread hashes the
// slots in order. It waits only while every slot is still to be hashed. Where no thread or slot
// can be had, it hashes in the caller's thread instead: the same hash, only not overlapped.
// The thread ends in finish() or, at the latest, in the destructor.
class BackgroundHasher {
public:
    static const size_t kSlotCount = 2;
    static const size_t kSlotBytes = 128 * 1024;

    // inBackground false: always in the caller's thread (as when no thread can be started).
    explicit BackgroundHasher(bool inBackground = true);
    ~BackgroundHasher();
    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;

    // As ModuleHasher's, except that a refused or failed update also fails finish(): a piece is missing.
    bool ready() const { return hasher_.ready(); }
    bool update(const void* bytes, size_t length);
    // Waits for every byte to be hashed, then writes the hash once; later calls fail.
    bool finish(unsigned char hash[MINISIGN_HASH_BYTES]);

    bool inBackground() const { return thread_ != nullptr; }

private:
    static void hashSlots(void* self);
    unsigned char* slot(size_t index) { return slotBytes_ + index * kSlotBytes; }
    void handOver();  // the slot being filled, to the thread
    void stop();      // hands over what is left, then the end, and joins the thread

    ModuleHasher hasher_;
    unsigned char* slotBytes_;
    size_t slotLength_[kSlotCount];  // 0 in a handed-over slot: the end
    size_t filling_;                 // the slot update() fills; it owns it until handOver()
    size_t filled_;                  // bytes in it so far
    PlatformSemaphore* freeSlots_;
    PlatformSemaphore* fullSlots_;
    PlatformThread* thread_;
    bool lostPiece_;  // update() refused a piece, or it failed in the caller's thread
    bool failed_;     // it failed in the thread (written there, read after the join)
};

#endif
