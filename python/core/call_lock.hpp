// CallLock: puts one object's calls in order. A free lock is taken at once,
// with the interpreter lock kept; a held one is waited for with the
// interpreter lock given up, within the call's deadline, and on the main
// thread in slices so that signal handlers run while it waits.
#pragma once

#include "../errors.hpp"

#include <optional>

#include "client/runtime.hpp"

namespace vessik::py {

class CallLock {
public:
    CallLock();
    ~CallLock();
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;

    // Takes the lock: nothing, or the error to raise instead (Timeout once
    // `deadline` passes, or what a signal handler raised).
    std::optional<PyError> acquire(Deadline deadline);
    void release() noexcept;

private:
    // Waits for the lock with the interpreter lock given up, at most until `until`.
    bool wait_until(TimePoint until) noexcept;

    PyThread_type_lock lock_;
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
