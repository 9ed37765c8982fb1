// Turns: the one thing that puts a vessik object's calls in order, first come
// first served, for the blocking face and for asyncio alike. A call takes the
// turn, runs, and passes it to the call that has waited longest. A thread
// waits for its turn with the interpreter lock given up; an asyncio task
// awaits a future that the turn before it completes. Every wait is bounded
// by the call's own deadline, and a close ends every wait at once.
#pragma once

#include "shared/errors.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "client/runtime.hpp"

namespace vessik::py {

class Turns {
public:
    // One place in the queue. A thread waits on `wake`; a task's future
    // (with its loop) is completed through the loop when the turn is granted.
    struct Waiter {
        std::condition_variable wake;
        PyRef future;
        PyRef loop;
        bool granted = false;
    };

    // Takes the turn at once when it is free and nobody waits before us.
    bool try_take();
    // Blocks this thread (the interpreter lock given up) until the turn is
    // ours: nothing, or why not (Timeout at `deadline`, the object closed,
    // what a signal handler raised).
    std::optional<PyError> take(Deadline deadline, const std::atomic<bool>& closed);
    // Queues a task's future; granting the turn completes it with True.
    void enqueue(Waiter& waiter);
    // Leaves the queue (a limit passed, or the task was cancelled): false
    // when the turn was granted meanwhile and is now the caller's.
    bool withdraw(Waiter& waiter);
    // Passes the turn on. Call with the interpreter lock held.
    void release();
    // Wakes every waiter, so each sees that the object is closed.
    void wake_all();
    // Blocks this thread (the interpreter lock given up) until nobody holds
    // the turn or `deadline` passes: whether it is free.
    bool wait_until_free(TimePoint deadline);
    // Completes an asyncio future with False through its loop, once.
    static void complete(PyObject* loop, PyObject* future);

private:
    std::optional<PyError> wait_for_grant(Waiter& waiter, Deadline deadline, const std::atomic<bool>& closed);

    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
    std::deque<Waiter*> queue_;
};

}  // namespace vessik::py
