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
    Runtime();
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
        auto handle = task.handle();
        if (!handle) return task.take_result();
        handle.resume();
        while (!handle.done()) drive_pending_wait();
        return task.take_result();
    }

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

    // Suspends `waiter` until `fd` is ready for `events` or the deadline
    // passes; `step` runs after every wait and decides when it resumes.
    void wait_with_step(std::coroutine_handle<> waiter, platform::Socket fd, short events, Deadline deadline,
                        WaitStep& step) {
        pending_ = PendingWait{waiter, fd, events, deadline, nullptr, &step};
    }

    // Drives any awaitable to completion on this thread (tests await the
    // frame-free reads this way).
    template <class Awaitable>
    auto run(Awaitable awaitable) -> decltype(awaitable.await_resume()) {
        return run(await_in_task(std::move(awaitable)));
    }

    // Looks `host` up on a thread started for this lookup; the task stops
    // waiting at the deadline (the lookup itself finishes in the background).
    Task<Result<std::vector<Endpoint>>> resolve(std::string host, std::uint16_t port, Deadline deadline);

    // Replaces the system resolver (getaddrinfo) for this run time's lookups;
    // tests make a lookup fail or hang with it.
    void set_lookup(LookupFunction lookup) { lookup_ = std::move(lookup); }

private:
    struct PendingWait {
        std::coroutine_handle<> waiter;
        platform::Socket fd = platform::NO_SOCKET;
        short events = 0;
        Deadline deadline;
        WaitOutcome* outcome = nullptr;
        WaitStep* step = nullptr;  // set: decides after each wait whether to resume
    };

    template <class Awaitable>
    static auto await_in_task(Awaitable awaitable) -> Task<decltype(awaitable.await_resume())> {
        co_return co_await std::move(awaitable);
    }

    void enter();
    void leave() noexcept;
    void drive_pending_wait();
    WaitOutcome wait_fd(platform::Socket fd, short events, Deadline deadline);

    LookupFunction lookup_;
    std::optional<PendingWait> pending_;
};

}  // namespace vessik
