/*
 * Passes a single turn among callers, first come, first served. Threads wait in take; asyncio
 * waiters are queued by enqueue and told through their future. mutex_ guards held_, queue_ and the
 * granted flags. release hands the turn to the front waiter with held_ still true, so a newcomer
 * can't slip in between. The queue holds bare pointers, so a waiter must live until it is granted
 * or withdrawn.
 */
#include "vessik_native/turns.hpp"

#include <algorithm>

#include "client/time_limits.hpp"
#include "vessik_native/python_waits.hpp"
#include "vessik_native/typed_errors.hpp"

namespace vessik::py {

// _wake(future, value) of aio_call.cpp.
PyObject* wake_callable();

namespace {

// A future completed through its loop, from whatever thread grants the
// turn; a future its timer completed first is left as it is.
void complete_through_loop(PyObject* loop, PyObject* future, PyObject* value) {
    PyObject* wake = wake_callable();
    PyRef handle = wake != nullptr
                       ? PyRef::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "OOO", wake, future, value))
                       : PyRef();
    // A loop already closed has nobody left to wake.
    if (!handle) PyErr_Clear();
}

}  // namespace

bool Turns::try_take() {
    std::lock_guard lock(mutex_);
    if (held_ || !queue_.empty()) return false;
    held_ = true;
    return true;
}

std::optional<PyError> Turns::take(Deadline deadline, const std::atomic<bool>& closed) {
    if (try_take()) return std::nullopt;
    Waiter waiter;
    {
        std::lock_guard lock(mutex_);
        // Looks again because a release between try_take and this lock would have found an empty
        // queue, leaving nobody to wake this waiter.
        if (!held_ && queue_.empty()) {
            held_ = true;
            return std::nullopt;
        }
        queue_.push_back(&waiter);
    }
    auto refused = wait_for_grant(waiter, deadline, closed);
    // A grant can still arrive after the wait gave up. withdraw then returns false, and the turn
    // is passed on instead of being lost.
    if (refused && !withdraw(waiter)) release();
    return refused;
}

std::optional<PyError> Turns::wait_for_grant(Waiter& waiter, Deadline deadline, const std::atomic<bool>& closed) {
    const bool main_thread = on_main_thread();
    for (;;) {
        bool granted = false;
        // The interpreter lock is given up before mutex_ is taken and regained after it is let go.
        // Waiting for it with mutex_ held could deadlock with a thread that holds it and wants
        // mutex_.
        PyThreadState* saved = PyEval_SaveThread();
        {
            std::unique_lock lock(mutex_);
            // The main thread wakes in slices so that its signal handlers run in time.
            Deadline wake = deadline;
            // Without a deadline TimePoint::max() stands in, so the slice wins; a deadline nearer
            // than the slice wins over it.
            if (main_thread) wake = std::min(deadline.value_or(TimePoint::max()), Clock::now() + SIGNAL_CHECK_SLICE);
            const auto ready = [&] { return waiter.granted || closed.load(std::memory_order_acquire); };
            if (wake)
                waiter.wake.wait_until(lock, *wake, ready);
            else
                waiter.wake.wait(lock, ready);
            granted = waiter.granted;
        }
        PyEval_RestoreThread(saved);
        // A close outweighs a grant that came with it, and take then passes that turn on. A grant
        // in turn outweighs a deadline that has just passed.
        if (closed.load(std::memory_order_acquire)) return connection_lost("closed while waiting for its turn");
        if (granted) return std::nullopt;
        if (main_thread && PyErr_CheckSignals() != 0) return PyError::fetch();
        if (deadline && Clock::now() >= *deadline) return call_timed_out();
    }
}

void Turns::enqueue(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    queue_.push_back(&waiter);
}

// False means the turn is already the caller's, to use or to release.
bool Turns::withdraw(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter.granted) return false;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &waiter), queue_.end());
    return true;
}

void Turns::release() {
    Waiter* next = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            held_ = false;
            freed_.notify_all();
            return;
        }
        next = queue_.front();
        queue_.pop_front();
        next->granted = true;
        if (!next->future) next->wake.notify_one();
    }
    // True tells the future it was granted the turn; complete and wake_all send False.
    if (next->future) complete_through_loop(next->loop.get(), next->future.get(), Py_True);
}

// Only reports that the turn was free and does not take it, so another caller may have it by the
// time this returns.
bool Turns::wait_until_free(TimePoint deadline) {
    bool free = false;
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::unique_lock lock(mutex_);
        free = freed_.wait_until(lock, deadline, [&] { return !held_; });
    }
    PyEval_RestoreThread(saved);
    return free;
}

void Turns::complete(PyObject* loop, PyObject* future) { complete_through_loop(loop, future, Py_False); }

// Grants nothing and leaves the queue as it is. A woken thread goes back to sleep unless its
// closed flag is set, so the flag must be set first.
void Turns::wake_all() {
    std::vector<Waiter*> futures;
    {
        std::lock_guard lock(mutex_);
        for (Waiter* waiter : queue_) {
            if (waiter->future)
                futures.push_back(waiter);
            else
                waiter->wake.notify_one();
        }
    }
    for (Waiter* waiter : futures) complete_through_loop(waiter->loop.get(), waiter->future.get(), Py_False);
}

}  // namespace vessik::py
