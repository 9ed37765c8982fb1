// CallLock: puts one object's calls in order. Taken and released only by
// threads that hold the interpreter lock, which guards its state: a free lock
// costs a flag. A held one is waited for with the interpreter lock given up,
// within the call's deadline, in slices so that on the main thread signal
// handlers run while it waits.
#pragma once

#include "shared/errors.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "client/runtime.hpp"

namespace vessik::py {

class CallLock {
public:
    // Takes the lock: nothing, or the error to raise instead (Timeout once
    // `deadline` passes, or what a signal handler raised).
    std::optional<PyError> acquire(Deadline deadline);
    void release();

private:
    std::optional<PyError> wait_and_take(Deadline deadline);
    // Waits, with the interpreter lock given up, until the lock is released
    // after `seen` releases or `until` comes.
    void wait_for_release(std::uint64_t seen, TimePoint until);

    bool held_ = false;
    int waiting_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    std::atomic<std::uint64_t> releases_{0};  // changed with both locks held
};

// Holds a CallLock until it goes out of scope.
class HeldLock {
public:
    explicit HeldLock(CallLock& lock) noexcept : lock_(&lock) {}
    ~HeldLock() { lock_->release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    CallLock* lock_;
};

}  // namespace vessik::py
