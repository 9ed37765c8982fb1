// The managed face's side of one vessik object (a Client or a Device) and of
// each call on it. A Channel owns the object's run time and client (through
// BlockingHdcClient, the one owner for both faces), puts its calls in order
// (Turns), and knows whether it is closed. A Flight is one call holding the
// turn: started, driven (on this thread, or stepped by an event loop), cut
// short, and finished into its Python result. Whatever ends a call early
// ends it through the run time, so its connection is dropped by the session
// and nothing of its command reaches a later call.
#pragma once

#include "shared/errors.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "blocking/blocking_client.hpp"
#include "client/call_bounds.hpp"
#include "vessik_native/python_waits.hpp"
#include "vessik_native/trace.hpp"
#include "vessik_native/turns.hpp"
#include "vessik_native/work.hpp"

namespace vessik::py {

class Flight;

// A call's limits as its caller gave them.
struct Limits {
    Deadline deadline;                       // the whole call (timeout=)
    std::optional<Clock::duration> silence;  // the longest silence of the server (silence=)
};

// Every field but `turns` (its own mutex) and `closed` (an atomic) is its
// object's ObjectLock's: touched only by the thread holding it, which it
// lets go while a call waits. On a CPython with the interpreter lock that
// lock is the interpreter's.
struct Channel {
    std::optional<BlockingHdcClient> owner;  // none once closed
    Turns turns;
    std::atomic<bool> closed{false};
    PyRef closed_error;                      // what calls raise once closed (none: "the ... is closed")
    std::optional<Clock::duration> silence;  // the object's default limit on silence
    bool device = false;
    std::string name;  // its device's serial, or the server's address: what the trace names it by

    // The call that holds the turn while no thread drives it (a stream
    // between pieces, an asyncio call between steps), for close() to cut.
    Flight* idle = nullptr;
    // Who holds the turn with a stream open, so that a call of theirs that
    // would wait for it forever is refused instead.
    std::optional<std::thread::id> stream_thread;
    PyObject* stream_task = nullptr;  // compared, never used
    std::string stream_name;
    // The future an asyncio call between steps waits on, and its loop: a
    // close completes it, so the call's task wakes and sees the close.
    PyRef waiting_future;
    PyRef waiting_loop;

    // The error a call on the closed object raises.
    PyError closed_failure() const;
    // Closes: every waiting call and the call holding the turn end at once
    // with `error` (null: the ordinary "closed" error); later calls raise it.
    // `settle`: a call that another thread drives is waited for (it sees the
    // close within a slice of its wait), so nothing of it runs once close
    // returns; the asyncio face's close does not wait, its loop must go on.
    void close(PyRef error, bool settle);
    // Passes the turn on; once closed, the connection goes first.
    void pass_on();
};

class Flight {
public:
    Flight(Channel& channel, Work& work, Limits limits);
    ~Flight();
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;

    // Starts the call on the channel's client (it holds the turn).
    void start();
    // Blocks this thread, the interpreter lock given up while it waits, until
    // the call ends or, for a stream, until its next reply.
    void drive(Runtime::Until until);
    // An event loop's side: the wait the call asks for (fd -1: a pause, ready
    // at once) and its deadline, and then what the wait brought.
    struct Wanted {
        long long fd;
        short events;
        std::optional<double> seconds;
    };
    std::optional<Wanted> wanted();
    void resume(bool ready);
    // Cuts the call short and ends it; its outcome is dropped.
    void cut();

    bool ended() const;
    // Whether its outcome was taken (a close cut it short meanwhile).
    bool finished() const { return finished_; }
    // A stream's next piece, once it holds one.
    bool holds_piece() const;
    PyRef take_piece();
    // The call's outcome once ended: its result or its error.
    PyResult<PyRef> finish();

    Work& work() { return *work_; }

private:
    void bind();
    void unbind();
    PyResult<PyRef> outcome();

    Channel& channel_;
    Work* work_;
    Limits limits_;
    PythonWaits waits_;
    std::optional<CallTrace> trace_;
    std::optional<Task<Status>> task_;
    std::optional<PyError> raised_;
    bool finished_ = false;
};

// Runs `work` on `channel` to its end on this thread: waits for the turn,
// drives the call, passes the turn on. The blocking face's every call.
PyResult<PyRef> run_blocking(Channel& channel, Work& work, Limits limits);

// Refuses a call of the thread (or task) that holds the channel's turn with a
// stream open: it would wait for itself.
std::optional<PyError> refuse_own_stream(const Channel& channel, PyObject* task);

}  // namespace vessik::py
