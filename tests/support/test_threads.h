// A thread, a mutex and a condition for the test servers. The Windows build uses MinGW's win32 thread
// model, whose GCC 12 library has no std::thread, std::mutex or std::condition_variable; there these
// stand on the Win32 calls, elsewhere on the standard types.
#pragma once

#include <chrono>
#include <functional>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max in the tests that include this
#endif
#include <winsock2.h>
#include <windows.h>
#else
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace testsync {

#ifdef _WIN32
// A critical section may be entered again by the thread that holds it, while a std::mutex may not,
// so code shared by both builds must not lock twice. Copying is deleted because the section must
// stay at its address.
class Mutex {
public:
    Mutex() { InitializeCriticalSection(&section_); }
    ~Mutex() { DeleteCriticalSection(&section_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() { EnterCriticalSection(&section_); }
    void unlock() { LeaveCriticalSection(&section_); }
    CRITICAL_SECTION* native() { return &section_; }

private:
    CRITICAL_SECTION section_;
};

class Lock {
public:
    explicit Lock(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Lock() { mutex_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Mutex& mutex() { return mutex_; }

private:
    Mutex& mutex_;
};

class Condition {
public:
    Condition() { InitializeConditionVariable(&condition_); }
    // Waits until done() holds or waitMs passed; answers done().
    template <typename Done>
    bool waitFor(Lock& lock, int waitMs, Done done) {
        // The deadline is fixed once, so early or spurious wakeups do not lengthen the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (!done()) {
            // The cast cuts to whole milliseconds: 0.4 ms left counts as 0 and ends the wait. The
            // check below also keeps a negative rest out of the DWORD.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return done();
            // The sleep gives the section up and takes it back before returning, also on a
            // timeout, so done() runs with the lock held.
            SleepConditionVariableCS(&condition_, lock.mutex().native(), static_cast<DWORD>(left.count()));
        }
        return true;
    }
    void notifyAll() { WakeAllConditionVariable(&condition_); }

private:
    CONDITION_VARIABLE condition_;
};

class Thread {
public:
    Thread() = default;
    // Closing the handle neither ends nor awaits the thread, so join() has to come first while
    // entry() still uses this object.
    ~Thread() {
        if (handle_) CloseHandle(handle_);
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    void start(std::function<void()> body) {
        body_ = std::move(body);
        // body_ is set beforehand because the new thread may run entry() before CreateThread
        // returns.
        handle_ = CreateThread(nullptr, 0, &Thread::entry, this, 0, nullptr);
    }
    bool joinable() const { return handle_ != nullptr; }
    void join() {
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
        // A null handle makes joinable() false and keeps the destructor from closing it twice.
        handle_ = nullptr;
    }

private:
    static DWORD WINAPI entry(void* self) {
        static_cast<Thread*>(self)->body_();
        return 0;
    }
    std::function<void()> body_;
    HANDLE handle_ = nullptr;
};
#else
using Mutex = std::mutex;
using Lock = std::unique_lock<std::mutex>;

class Condition {
public:
    template <typename Done>
    bool waitFor(Lock& lock, int waitMs, Done done) {
        return condition_.wait_for(lock, std::chrono::milliseconds(waitMs), done);
    }
    void notifyAll() { condition_.notify_all(); }

private:
    std::condition_variable condition_;
};

// Destroying a std::thread that is still joinable ends the program, so join() must come first.
class Thread {
public:
    void start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }
    bool joinable() const { return thread_.joinable(); }
    void join() { thread_.join(); }

private:
    std::thread thread_;
};
#endif

}  // namespace testsync
