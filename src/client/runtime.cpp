#include "client/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <netdb.h>
#endif

#include "platform/wait.hpp"
#include "platform/wakeup.hpp"

namespace vessik {

namespace {

// Only one run time may be driven by a thread at a time. Initial-exec: see frame_pool.hpp.
[[gnu::tls_model("initial-exec")]] thread_local bool driving_a_runtime = false;

int poll_timeout_ms(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Round up so a wait never ends before its deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

Deadline earlier(const Deadline& a, const Deadline& b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

Deadline quiet_from(TimePoint now, const std::optional<CallBounds>& bounds) {
    if (!bounds || !bounds->silence) return std::nullopt;
    return now + *bounds->silence;
}

// getaddrinfo for `host`, each address given `port`.
Result<std::vector<Endpoint>> system_lookup(const std::string& host, std::uint16_t port) {
    if (const int error = platform::start_sockets(); error != 0) return HdcError::io_os(error);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
#ifdef EAI_SYSTEM
    if (rc == EAI_SYSTEM) return HdcError::io_os(errno);
#endif
    if (rc != 0) return HdcError::io(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
    std::vector<Endpoint> endpoints;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        Endpoint ep;
        if (ai->ai_addrlen > sizeof ep.address) continue;
        std::memcpy(&ep.address, ai->ai_addr, ai->ai_addrlen);
        ep.length = ai->ai_addrlen;
        if (ai->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in&>(ep.address).sin_port = htons(port);
        else if (ai->ai_family == AF_INET6)
            reinterpret_cast<sockaddr_in6&>(ep.address).sin6_port = htons(port);
        else
            continue;
        endpoints.push_back(ep);
    }
    ::freeaddrinfo(list);
    return endpoints;
}

// What the driving thread and a lookup's thread share. Whichever lets go last
// frees it, so a lookup abandoned at its deadline still has somewhere to put a
// result that nobody reads.
struct Lookup {
    Lookup(LookupFunction function, std::string host, std::uint16_t port)
        : function(std::move(function)), host(std::move(host)), port(port) {}
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    const LookupFunction function;
    const std::string host;
    const std::uint16_t port;
    // Signalled by the lookup's thread once `result` is set; the driver waits on it.
    platform::Wakeup ready;
    Result<std::vector<Endpoint>> result = std::vector<Endpoint>{};
    std::atomic<bool> finished = false;  // set (release) once `result` is written
};

// The thread of one lookup: joined once it has set its result, detached when
// the task waiting for it ends before that (see Runtime::resolve).
class LookupThread {
public:
    LookupThread() = default;
    LookupThread(const LookupThread&) = delete;
    LookupThread& operator=(const LookupThread&) = delete;
    ~LookupThread() {
        if (thread_.joinable()) thread_.detach();
    }

    Status start(std::shared_ptr<Lookup> lookup) {
        try {
            thread_ = std::thread(run, std::move(lookup));
        } catch (const std::system_error& e) {
            return HdcError::io_os(e.code().value());
        }
        return success();
    }
    void join() { thread_.join(); }

private:
    static void run(const std::shared_ptr<Lookup>& lookup) {
        lookup->result = lookup->function(lookup->host, lookup->port);
        lookup->finished.store(true, std::memory_order_release);
        lookup->ready.signal();
    }

    std::thread thread_;
};

}  // namespace

Runtime::Runtime() : lookup_(system_lookup) {}

Runtime::Runtime(LookupFunction lookup) : lookup_(std::move(lookup)) {}

Runtime::~Runtime() = default;

void Runtime::enter() {
    if (driving_a_runtime) panic("Cannot start a runtime from within a runtime");
    driving_a_runtime = true;
}

Runtime::Driving::Driving() {
    if (driving_a_runtime) panic("Cannot start a runtime from within a runtime");
    driving_a_runtime = true;
}

Runtime::Driving::~Driving() { driving_a_runtime = false; }

void Runtime::leave() noexcept {
    driving_a_runtime = false;
    pending_.reset();
}

void Runtime::drive_pending_wait() {
    if (!pending_) panic("task suspended without a pending wait");
    const PendingWait wait = *pending_;
    pending_.reset();
    for (;;) {
        // A pause is over as soon as it is driven.
        const WaitOutcome outcome =
            wait.fd == platform::NO_SOCKET ? WaitOutcome::Ready : wait_fd(wait.fd, wait.events, wait.deadline);
        if (settle(wait, outcome)) break;
    }
    wait.waiter.resume();
}

void Runtime::drive_until(std::coroutine_handle<> handle, Until until) {
    // A pause it finds on entry is the last piece's, already taken: it goes on from there.
    for (bool entered = true; !handle.done(); entered = false) {
        if (until == Until::Pause && !entered && pending_ && pending_->fd == platform::NO_SOCKET) {
            // Replies that keep coming never make a stream wait: its deadline is looked at here too.
            if (bounds_ && bounds_->deadline && Clock::now() >= *bounds_->deadline) stop_ = StopReason::Deadline;
            return;
        }
        drive_pending_wait();
    }
}

bool Runtime::bounds_passed(TimePoint now, Deadline quiet) {
    if (bounds_ && bounds_->deadline && now >= *bounds_->deadline) {
        stop_ = StopReason::Deadline;
        return true;
    }
    if (quiet && now >= *quiet) {
        stop_ = StopReason::Silence;
        return true;
    }
    return false;
}

Deadline Runtime::external_deadline(const WaitRequest& request) {
    const TimePoint now = Clock::now();
    external_quiet_ = request.fd == platform::NO_SOCKET ? Deadline() : quiet_from(now, bounds_);
    return earlier(earlier(request.deadline, bounds_ ? bounds_->deadline : Deadline()), external_quiet_);
}

bool Runtime::resume_external(bool ready) {
    if (!pending_) panic("task resumed without a pending wait");
    if (ready || pending_->fd == platform::NO_SOCKET || stopped()) {
        resume_wait(ready || pending_->fd == platform::NO_SOCKET ? WaitOutcome::Ready : WaitOutcome::Expired);
        return true;
    }
    const TimePoint now = Clock::now();
    if (bounds_passed(now, external_quiet_) || (pending_->deadline && now >= *pending_->deadline)) {
        resume_wait(WaitOutcome::Expired);
        return true;
    }
    return false;
}

bool Runtime::settle(const PendingWait& wait, WaitOutcome outcome) {
    if (!wait.step) {
        *wait.outcome = outcome;
        return true;
    }
    return wait.step->after_wait(outcome);
}

void Runtime::resume_wait(WaitOutcome outcome) {
    if (!pending_) panic("task resumed without a pending wait");
    Driving driving;
    const PendingWait wait = *pending_;
    // A read that needs more waits the same way again.
    if (!settle(wait, outcome)) return;
    pending_.reset();
    wait.waiter.resume();
}

WaitOutcome Runtime::wait_fd(platform::Socket fd, short events, Deadline deadline) {
    if (bounds_) return bounded_wait(fd, events, deadline);
    for (;;) {
        const auto readiness = platform::wait_ready(fd, events, poll_timeout_ms(deadline));
        if (readiness == platform::Readiness::Ready) return WaitOutcome::Ready;  // errors show in the next I/O call
        if (readiness == platform::Readiness::TimedOut && deadline && Clock::now() >= *deadline)
            return WaitOutcome::Expired;
    }
}

WaitOutcome Runtime::bounded_wait(platform::Socket fd, short events, Deadline deadline) {
    const CallBounds bounds = *bounds_;
    WaitObserver* observer = bounds.observer;
    const Deadline quiet = quiet_from(Clock::now(), bounds_);
    const Deadline until = earlier(earlier(deadline, bounds.deadline), quiet);
    for (;;) {
        if (stopped()) return WaitOutcome::Expired;
        Deadline wake = until;
        if (observer)
            if (const auto slice = observer->slice()) wake = earlier(until, Clock::now() + *slice);
        if (observer) observer->before_block();
        const auto readiness = platform::wait_ready(fd, events, poll_timeout_ms(wake));
        if (observer) observer->after_block();
        if (observer && observer->interrupted()) {
            stop_ = StopReason::Interrupted;
            return WaitOutcome::Expired;
        }
        if (readiness == platform::Readiness::Ready) return WaitOutcome::Ready;
        const TimePoint now = Clock::now();
        if (bounds_passed(now, quiet)) return WaitOutcome::Expired;
        if (deadline && now >= *deadline) return WaitOutcome::Expired;
    }
}

Task<Result<std::vector<Endpoint>>> Runtime::resolve(std::string host, std::uint16_t port, Deadline deadline) {
    auto lookup = std::make_shared<Lookup>(lookup_, std::move(host), port);
    if (const int error = lookup->ready.error(); error != 0) co_return HdcError::io_os(error);
    LookupThread thread;
    if (auto started = thread.start(lookup); !started) co_return std::move(started).error();
    for (;;) {
        const WaitOutcome outcome = co_await ready(lookup->ready.handle(), platform::READABLE, deadline);
        if (lookup->finished.load(std::memory_order_acquire)) break;
        // A resolver that does not answer can hold getaddrinfo far longer than
        // the deadline. The caller goes on without it: `thread` is detached
        // when this task ends, keeps its share of `lookup`, and ends when
        // getaddrinfo returns, freeing `lookup` with the result nobody reads.
        if (outcome == WaitOutcome::Expired) co_return HdcError::timeout();
    }
    // All the thread has left to do is return: joining it here means no
    // thread outlives the lookup (a fork that follows finds none).
    thread.join();
    co_return std::move(lookup->result);
}

}  // namespace vessik
