// Runtime: the run time a blocking client owns. A single-threaded driver on the
// caller's thread: it resumes a Task, and while the task waits it parks the
// thread in poll(2) on the one descriptor the task waits for, bounded by the
// task's deadline. Waiting on the socket directly keeps a round trip to the
// system calls it needs. A host-name lookup runs on a thread of its own that
// exists only while the lookup does; the driver waits for it the same way.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/call_bounds.hpp"
#include "client/result.hpp"
#include "client/task.hpp"
#include "platform/socket.hpp"

namespace vessik {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Deadline = std::optional<TimePoint>;  // none: wait without limit

inline Deadline deadline_after(Clock::duration limit) { return Clock::now() + limit; }

enum class WaitOutcome { Ready, Expired };

// Work an awaitable does on the driving thread after each wait, before its
// coroutine resumes: true when the coroutine may resume, false to wait again
// for the same descriptor and deadline. Lets a read that needs several waits
// stay one awaitable instead of a chain of coroutine frames.
class WaitStep {
public:
    virtual bool after_wait(WaitOutcome outcome) = 0;

protected:
    ~WaitStep() = default;
};

struct Endpoint {
    sockaddr_storage address{};
    platform::AddressLength length = 0;
};

// Looks a host name up; each address it gives carries `port`.
using LookupFunction = std::function<Result<std::vector<Endpoint>>(const std::string& host, std::uint16_t port)>;

class Runtime {
public:
    // Host names are looked up with getaddrinfo.
    Runtime();
    // Host names are looked up with `lookup` instead (tests make a lookup fail or hang).
    explicit Runtime(LookupFunction lookup);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Drives `task` to completion on this thread and returns its result.
    template <class T>
    T run(Task<T> task) {
        enter();
        struct Leave {
            Runtime& rt;
            ~Leave() { rt.leave(); }
        } leave_on_exit{*this};
        if (auto handle = task.handle()) {
            handle.resume();
            drive_until(handle, Until::End);
        }
        return task.take_result();
    }

    // Drives a task that start() began, on this thread: to its end, or, with
    // Until::Pause, until it asks for a pause (a stream's reply waits to be
    // taken). The one loop that blocks for a task's waits.
    enum class Until { End, Pause };
    template <class T>
    void drive(Task<T>& task, Until until) {
        Driving driving;
        if (auto handle = task.handle(); handle && !handle.done()) drive_until(handle, until);
    }

    // Bounds the waits driven from now on (a face sets them around each call;
    // none: the steps' own limits alone).
    void bound_calls(std::optional<CallBounds> bounds) noexcept { bounds_ = bounds; }
    // Stops the call being driven: every bounded wait from now on expires at
    // once, and the command exchange cuts the call short. A face clears the
    // stop (StopReason::None) before its next call.
    void stop(StopReason reason) noexcept { stop_ = reason; }
    StopReason stop_reason() const noexcept { return stop_; }
    // Who is told of the packets of the call being driven, if anyone.
    PacketObserver* packet_observer() const noexcept { return bounds_ ? bounds_->packets : nullptr; }
    bool stopped() const noexcept { return stop_ != StopReason::None; }

    // Stepping: the same driver, resumed from outside (an event loop) instead
    // of by run()'s blocking loop. start() runs `task` to its first wait;
    // waiting() says what it waits for (NO_SOCKET: a pause, ready at once);
    // resume_wait() hands it the outcome of that wait. The task is done when
    // its handle is.
    struct WaitRequest {
        platform::Socket fd;
        short events;
        Deadline deadline;
    };
    template <class T>
    void start(Task<T>& task) {
        Driving driving;
        if (auto handle = task.handle()) handle.resume();
    }
    std::optional<WaitRequest> waiting() const noexcept {
        if (!pending_) return std::nullopt;
        return WaitRequest{pending_->fd, pending_->events, pending_->deadline};
    }
    void resume_wait(WaitOutcome outcome);
    // An event loop's side of a stepped wait: the deadline to wait until,
    // made earlier by the call's bounds (its whole-call deadline, its limit on
    // silence, which starts now), and then what its wait brought. A wait that
    // ends before any limit passed (a spurious wake) is to be waited again:
    // resume_external returns false and resumes nothing.
    Deadline external_deadline(const WaitRequest& request);
    bool resume_external(bool ready);

    // A sink that wants its text taken before more is received asks for a
    // pause; the exchange suspends after the reply that asked, and a run()
    // resumes it at once.
    void request_pause() noexcept { pause_requested_ = true; }
    bool take_pause_request() noexcept { return std::exchange(pause_requested_, false); }

    // Suspends the current task until `fd` is ready for `events`
    // (platform::READABLE, WRITABLE) or the deadline passes.
    auto ready(platform::Socket fd, short events, Deadline deadline) {
        struct Awaiter {
            Runtime& rt;
            platform::Socket fd;
            short events;
            Deadline deadline;
            WaitOutcome outcome = WaitOutcome::Expired;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) noexcept {
                rt.pending_ = PendingWait{h, fd, events, deadline, &outcome, nullptr};
            }
            WaitOutcome await_resume() const noexcept { return outcome; }
        };
        return Awaiter{*this, fd, events, deadline};
    }
    // The suspension a pause request asks for.
    auto paused() { return ready(platform::NO_SOCKET, 0, std::nullopt); }

    // Suspends `waiter` until `fd` is ready for `events` or the deadline
    // passes; `step` runs after every wait and decides when it resumes.
    void wait_with_step(std::coroutine_handle<> waiter, platform::Socket fd, short events, Deadline deadline,
                        WaitStep& step) {
        pending_ = PendingWait{waiter, fd, events, deadline, nullptr, &step};
    }

    // Looks `host` up on a thread started for this lookup; the task stops
    // waiting at the deadline (the lookup itself finishes in the background).
    Task<Result<std::vector<Endpoint>>> resolve(std::string host, std::uint16_t port, Deadline deadline);

private:
    struct PendingWait {
        std::coroutine_handle<> waiter;
        platform::Socket fd = platform::NO_SOCKET;
        short events = 0;
        Deadline deadline;
        WaitOutcome* outcome = nullptr;
        WaitStep* step = nullptr;  // set: decides after each wait whether to resume
    };

    // Marks this thread as driving a run time for one step.
    struct Driving {
        Driving();
        ~Driving();
        Driving(const Driving&) = delete;
        Driving& operator=(const Driving&) = delete;
    };

    void enter();
    void leave() noexcept;
    void drive_pending_wait();
    void drive_until(std::coroutine_handle<> handle, Until until);
    // The bounds' verdict on a wait that ended without readiness at `now`:
    // true (and the call stopped) when the whole call's deadline or its
    // silence passed.
    bool bounds_passed(TimePoint now, Deadline quiet);
    static bool settle(const PendingWait& wait, WaitOutcome outcome);
    WaitOutcome wait_fd(platform::Socket fd, short events, Deadline deadline);
    WaitOutcome bounded_wait(platform::Socket fd, short events, Deadline deadline);

    LookupFunction lookup_;
    std::optional<PendingWait> pending_;
    std::optional<CallBounds> bounds_;
    StopReason stop_ = StopReason::None;
    bool pause_requested_ = false;
    Deadline external_quiet_;  // when the silence of an event loop's wait passes
};

}  // namespace vessik
