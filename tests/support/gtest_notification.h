// GoogleTest's Notification for the Windows build, whose win32 thread model (GCC 12) has no std::mutex
// or std::condition_variable, which GoogleTest's own one uses. Included before every GoogleTest unit.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
public:
    Notification() : notified_(false) {}
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    void Notify() { notified_.store(true); }
    // Only gates the start of GoogleTest's own test threads: polling is enough.
    void WaitForNotification() {
        while (!notified_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::atomic<bool> notified_;
};

}  // namespace internal
}  // namespace testing
