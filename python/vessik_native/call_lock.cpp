#include "vessik_native/call_lock.hpp"

#include <algorithm>

#include "client/time_limits.hpp"
#include "vessik_native/python_waits.hpp"
#include "vessik_native/typed_errors.hpp"

namespace vessik::py {

void CallLock::release() {
    held_ = false;
    if (waiting_ == 0) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        releases_.fetch_add(1);
    }
    released_.notify_all();
}

void CallLock::wait_for_release(std::uint64_t seen, TimePoint until) {
    ++waiting_;
    Py_BEGIN_ALLOW_THREADS
    {
        // Let go of before the interpreter lock is taken again: release() takes it with that lock held.
        std::unique_lock<std::mutex> guard(mutex_);
        released_.wait_until(guard, until, [&] { return releases_.load() != seen; });
    }
    Py_END_ALLOW_THREADS
    --waiting_;
}

std::optional<PyError> CallLock::acquire(Deadline deadline) {
    if (held_) return wait_and_take(deadline);
    held_ = true;
    return std::nullopt;
}

std::optional<PyError> CallLock::wait_and_take(Deadline deadline) {
    const bool main_thread = on_main_thread();
    while (held_) {
        TimePoint until = Clock::now() + SIGNAL_CHECK_SLICE;
        if (deadline) until = std::min(until, *deadline);
        wait_for_release(releases_.load(), until);
        if (!held_) break;
        if (main_thread && PyErr_CheckSignals() != 0) return PyError::fetch();
        if (deadline && Clock::now() >= *deadline) return call_timed_out();
    }
    held_ = true;
    return std::nullopt;
}

}  // namespace vessik::py
