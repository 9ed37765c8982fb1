#include "call_lock.hpp"

#include <algorithm>
#include <chrono>
#include <new>

#include "client/time_limits.hpp"
#include "python_waits.hpp"
#include "typed_errors.hpp"

namespace vessik::py {

CallLock::CallLock() : lock_(PyThread_allocate_lock()) {
    if (lock_ == nullptr) throw std::bad_alloc();
}

CallLock::~CallLock() { PyThread_free_lock(lock_); }

void CallLock::release() noexcept { PyThread_release_lock(lock_); }

bool CallLock::wait_until(TimePoint until) noexcept {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    PyLockStatus status = PY_LOCK_FAILURE;
    Py_BEGIN_ALLOW_THREADS
    status = PyThread_acquire_lock_timed(lock_, std::max<PY_TIMEOUT_T>(left.count(), 0), 1);
    Py_END_ALLOW_THREADS
    return status == PY_LOCK_ACQUIRED;
}

std::optional<PyError> CallLock::acquire(Deadline deadline) {
    if (PyThread_acquire_lock(lock_, NOWAIT_LOCK)) return std::nullopt;
    const bool main_thread = on_main_thread();
    for (;;) {
        TimePoint until = Clock::now() + SIGNAL_CHECK_SLICE;
        if (deadline) until = std::min(until, *deadline);
        if (wait_until(until)) return std::nullopt;
        if (main_thread && PyErr_CheckSignals() != 0) return PyError::fetch();
        if (deadline && Clock::now() >= *deadline) return call_timed_out();
    }
}

}  // namespace vessik::py
