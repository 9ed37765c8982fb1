#include "client/runtime.hpp"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <poll.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace vessik {

namespace {

// Only one run time may be driven by a thread at a time. Initial-exec: see frame_pool.hpp.
[[gnu::tls_model("initial-exec")]] thread_local bool driving_a_runtime = false;

constexpr std::size_t RESOLVER_THREADS = 2;

int poll_timeout_ms(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Round up so a wait never ends before its deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

struct Runtime::Lookup {
    std::string host;
    std::uint16_t port;
    // Written by the pool thread before it posts `done`; read on the driving
    // thread only once `done` is set, so the io_context orders the two.
    Result<std::vector<Endpoint>> result = std::vector<Endpoint>{};
    bool done = false;  // touched on the driving thread only
};

namespace {

// getaddrinfo for `host`, each address given `port`.
Result<std::vector<Endpoint>> look_up(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc == EAI_SYSTEM) return HdcError::io_os(errno);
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

}  // namespace

Runtime::Runtime() = default;

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (pool_) {
        pool_->join();
        pool_.reset();
    }
}

void Runtime::enter() {
    if (driving_a_runtime) panic("Cannot start a runtime from within a runtime");
    driving_a_runtime = true;
}

void Runtime::leave() noexcept {
    driving_a_runtime = false;
    pending_.reset();
}

void Runtime::drive_pending_wait() {
    if (!pending_) panic("task suspended without a pending wait");
    const PendingWait wait = *pending_;
    pending_.reset();
    for (;;) {
        const WaitOutcome outcome =
            wait.done ? wait_io(*wait.done, wait.deadline) : wait_fd(wait.fd, wait.events, wait.deadline);
        if (!wait.step) {
            *wait.outcome = outcome;
            break;
        }
        if (wait.step->after_wait(outcome)) break;
    }
    wait.waiter.resume();
}

WaitOutcome Runtime::wait_fd(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        const int n = ::poll(&pfd, 1, poll_timeout_ms(deadline));
        if (n > 0) return WaitOutcome::Ready;  // errors and hang-ups show in the next I/O call
        if (n < 0 && errno != EINTR) return WaitOutcome::Ready;
        if (n == 0 && deadline && Clock::now() >= *deadline) return WaitOutcome::Expired;
    }
}

WaitOutcome Runtime::wait_io(const bool& done, Deadline deadline) {
    auto work = asio::make_work_guard(*io_);
    while (!done) {
        if (!deadline) {
            io_->run_one();
        } else if (io_->run_one_until(*deadline) == 0 && Clock::now() >= *deadline) {
            break;
        }
    }
    work.reset();
    if (io_->stopped()) io_->restart();
    return done ? WaitOutcome::Ready : WaitOutcome::Expired;
}

Task<Result<std::vector<Endpoint>>> Runtime::resolve(std::string host, std::uint16_t port, Deadline deadline) {
    auto lookup = std::make_shared<Lookup>();
    lookup->host = std::move(host);
    lookup->port = port;
    // Both are made on the first lookup: numeric addresses, the common case, never need them.
    if (!io_) io_ = std::make_unique<asio::io_context>(1);
    if (!pool_) pool_ = std::make_unique<asio::thread_pool>(RESOLVER_THREADS);
    asio::post(*pool_, [lookup, &io = *io_] {
        lookup->result = look_up(lookup->host, lookup->port);
        // An abandoned lookup's result is simply never read.
        asio::post(io, [lookup] { lookup->done = true; });
    });
    if (co_await io_done(lookup->done, deadline) == WaitOutcome::Expired) co_return HdcError::timeout();
    co_return std::move(lookup->result);
}

}  // namespace vessik
