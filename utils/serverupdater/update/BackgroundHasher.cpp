/*
 * Hashes a stream of bytes on a second thread through a ring of fixed slots. update() fills one
 * slot, handOver() publishes it through fullSlots_ and waits on freeSlots_ for the next, and
 * hashSlots() takes the slots in the same order and gives them back. finish() or the destructor
 * sends a zero-length slot and joins the thread, after which hasher_ and failed_ belong to the
 * caller again. Without a thread, update() feeds hasher_ directly.
 */
#include "BackgroundHasher.h"

#include <cstring>
#include <new>

#include "Platform.h"

BackgroundHasher::BackgroundHasher(bool inBackground)
    : slotBytes_(nullptr),
      slotLength_(),
      filling_(0),
      filled_(0),
      freeSlots_(nullptr),
      fullSlots_(nullptr),
      thread_(nullptr),
      lostPiece_(false),
      failed_(false) {
    if (!inBackground || !hasher_.ready()) return;
    slotBytes_ = new (std::nothrow) unsigned char[kSlotCount * kSlotBytes];
    // The slot being filled is taken at once: the rest are free for the ones after it.
    freeSlots_ = platformCreateSemaphore(kSlotCount - 1);
    fullSlots_ = platformCreateSemaphore(0);
    if (slotBytes_ != nullptr && freeSlots_ != nullptr && fullSlots_ != nullptr)
        thread_ = platformStartThread(hashSlots, this);
    if (thread_ == nullptr) {
        delete[] slotBytes_;
        slotBytes_ = nullptr;
    }
}

BackgroundHasher::~BackgroundHasher() {
    stop();
    platformDestroySemaphore(freeSlots_);
    platformDestroySemaphore(fullSlots_);
    delete[] slotBytes_;
}

void BackgroundHasher::hashSlots(void* self) {
    BackgroundHasher* hasher = static_cast<BackgroundHasher*>(self);
    for (size_t next = 0;; next = (next + 1) % kSlotCount) {
        platformWaitSemaphore(hasher->fullSlots_);
        size_t length = hasher->slotLength_[next];
        if (length == 0) return;
        // After a failure the loop still takes and frees slots, or handOver() would wait forever
        // for a free one.
        if (!hasher->failed_ && !hasher->hasher_.update(hasher->slot(next), length)) hasher->failed_ = true;
        platformPostSemaphore(hasher->freeSlots_);
    }
}

void BackgroundHasher::handOver() {
    slotLength_[filling_] = filled_;
    platformPostSemaphore(fullSlots_);
    // Returns once another slot is free: with kSlotCount at 4, the fourth handover waits until the
    // first slot has been hashed.
    platformWaitSemaphore(freeSlots_);
    filling_ = (filling_ + 1) % kSlotCount;
    filled_ = 0;
}

bool BackgroundHasher::update(const void* bytes, size_t length) {
    if (thread_ == nullptr) {
        if (!hasher_.update(bytes, length)) lostPiece_ = true;
        return !lostPiece_;
    }
    if (bytes == nullptr && length > 0) {
        lostPiece_ = true;
        return false;
    }
    const unsigned char* from = static_cast<const unsigned char*>(bytes);
    while (length > 0) {
        size_t piece = kSlotBytes - filled_ < length ? kSlotBytes - filled_ : length;
        std::memcpy(slot(filling_) + filled_, from, piece);
        filled_ += piece;
        from += piece;
        length -= piece;
        if (filled_ == kSlotBytes) handOver();
    }
    return true;
}

void BackgroundHasher::stop() {
    if (thread_ == nullptr) return;
    // Only a slot holding bytes is handed over here, since a length of 0 would end the thread.
    if (filled_ > 0) handOver();
    slotLength_[filling_] = 0;  // an empty slot: the end
    platformPostSemaphore(fullSlots_);
    platformJoinThread(thread_);
    thread_ = nullptr;
}

bool BackgroundHasher::finish(unsigned char hash[MINISIGN_HASH_BYTES]) {
    stop();
    return !lostPiece_ && !failed_ && hasher_.finish(hash);
}
