#include "refused.hpp"
#include "client/server_address.hpp"

#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace vessik::testing {
namespace {

Result<std::unique_ptr<AsyncHdcClient>> open_at(Runtime& rt, const std::string& address,
                                                TimeLimits limits = short_limits()) {
    return rt.run(AsyncHdcClient::open(rt, address, limits));
}

#ifdef _WIN32
// Windows has no /proc: the system's list of every thread, filtered to ours.
std::ptrdiff_t threads_of_this_process() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    std::ptrdiff_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return count;
}
#else
std::ptrdiff_t threads_of_this_process() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
}
#endif

// Holds whoever waits on it until released, or for 3 s at most: a resolver
// that does not answer, which still lets a test that waits for it fail.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, 3s, [this] { return open_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

TEST(Open, ReachesReadyAndAnswersTheHandshakeWithoutKey) {
    FakeServer server(Script().handshake().drain());
    Runtime rt;
    {
        auto client = open_at(rt, server.address());
        ASSERT_TRUE(client) << client.error().message();
        EXPECT_EQ(state(*client.value()), SessionState::Fresh);
        EXPECT_TRUE(has_stream(*client.value()));
    }
    const auto& log = server.finish()[0];
    ASSERT_EQ(log.packets.size(), 1u);
    std::string expected = server_record();
    expected.replace(12, 32, std::string(32, '\0'));
    EXPECT_EQ(log.packets[0], expected);
    EXPECT_TRUE(log.client_closed);  // dropping the client closed the socket
}

TEST(Open, ResolvesHostNamesLeavingNoThreadBehind) {
    FakeServer server(Script().handshake().drain());  // its thread lasts as long as the client
    const auto threads = threads_of_this_process();
    Runtime rt;
    auto client = open_at(rt, "localhost:" + std::to_string(server.port()));
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(threads_of_this_process(), threads);
}

TEST(Resolve, NamesGoToTheLookupOffTheDrivingThreadAndNumericAddressesNever) {
    FakeServer server(std::vector<Script>{Script().handshake(), Script().handshake()});
    const Endpoint server_endpoint = std::get<Endpoint>(parse_server_address(server.address()).value());
    // Written on a lookup's thread, read here once that thread is joined.
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    std::thread::id looked_up_on;
    Runtime rt([&](const std::string& host, std::uint16_t port) -> Result<std::vector<Endpoint>> {
        asked.emplace_back(host, port);
        looked_up_on = std::this_thread::get_id();
        return std::vector<Endpoint>{server_endpoint};
    });
    ASSERT_TRUE(open_at(rt, server.address()));
    EXPECT_TRUE(asked.empty());
    auto named = open_at(rt, "hdc.test:4242");
    ASSERT_TRUE(named) << named.error().message();  // connected to the endpoint the lookup gave
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint16_t>>{{"hdc.test", 4242}}));
    EXPECT_NE(looked_up_on, std::this_thread::get_id());
}

TEST(Resolve, LookupAnswersWithoutAnAddressAreErrors) {
    using Answer = Result<std::vector<Endpoint>>;
    const std::pair<LookupFunction, std::string> cases[] = {
        {[](const std::string&, std::uint16_t) -> Answer {
             return HdcError::io("failed to lookup address information: Name or service not known");
         },
         "I/O error: failed to lookup address information: Name or service not known"},
        {[](const std::string&, std::uint16_t) -> Answer { return std::vector<Endpoint>{}; },
         "I/O error: could not resolve to any address"},
    };
    for (const auto& [lookup, message] : cases) {
        Runtime rt(lookup);
        EXPECT_EQ(message_of(open_at(rt, "hdc.test:4242")), message);
    }
}

TEST(Resolve, LookupThatHangsTimesOutAtTheConnectDeadlineAndEndsWhenItReturns) {
    auto gate = std::make_shared<Gate>();
    TimeLimits limits = short_limits();
    limits.connect = 200ms;
    const auto threads = threads_of_this_process();
    const auto start = Clock::now();
    {
        Runtime rt([gate](const std::string&, std::uint16_t) -> Result<std::vector<Endpoint>> {
            gate->wait();
            return std::vector<Endpoint>{};
        });
        EXPECT_EQ(message_of(open_at(rt, "hdc.test:4242", limits)), "Operation timed out");
    }
    const auto took = Clock::now() - start;  // the run time is gone too: nothing waited for the lookup
    EXPECT_GE(took, limits.connect);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(threads_of_this_process(), threads + 1);  // the abandoned lookup, still waiting

    gate->release();
    // Its thread ends and lets go of everything it shared, the lookup function included.
    const auto limit = Clock::now() + 5s;
    while ((gate.use_count() > 1 || threads_of_this_process() > threads) && Clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(gate.use_count(), 1);
    EXPECT_EQ(threads_of_this_process(), threads);
}

TEST(Open, FailuresCarryExactMessages) {
    Runtime rt;
    EXPECT_EQ(message_of(open_at(rt, unused_address())), REFUSED);
    EXPECT_EQ(message_of(open_at(rt, "localhost")), "I/O error: invalid socket address");
    EXPECT_EQ(message_of(open_at(rt, "localhost:99999")), "I/O error: invalid port value");
    const std::string unresolved = message_of(open_at(rt, "no-such-host.invalid:80"));
    EXPECT_TRUE(unresolved.starts_with("I/O error: failed to lookup address information: ")) << unresolved;
}

TEST(Open, HandshakeFailuresSendNoAnswer) {
    std::string bad = server_record();
    bad[7] = 'X';
    struct Case {
        Script script;
        std::string message;
    } cases[] = {
        {Script().handshake(bad),
         "Invalid banner: expected 'OHOS HDC', got [79, 72, 79, 83, 32, 72, 68, 88, 0, 0, 0, 0]"},
        {Script().send(packet(std::string(43, 'a'))).drain(),
         "Protocol error: Handshake data too short: expected at least 44, got 43"},
        {Script()
             .send(std::string("\x00\x00\x00\x2C"
                               "OHOS",
                               8))
             .close(),
         "I/O error: early eof"},
        {Script().close(), "I/O error: early eof"},
    };
    for (auto& c : cases) {
        FakeServer server(std::move(c.script));
        Runtime rt;
        EXPECT_EQ(message_of(open_at(rt, server.address())), c.message);
        const auto& log = server.finish()[0];
        // A rejected record is never answered: the server sees the client close instead.
        for (const auto& p : log.packets) EXPECT_NE(p.size(), 44u);
    }
}

TEST(Open, SilentServerTimesOutInTheHandshake) {
    // Had the client waited out the pause, the server's close would read as an early eof.
    FakeServer server(Script().pause(PAST_SHORT_LIMITS));
    Runtime rt;
    EXPECT_EQ(message_of(open_at(rt, server.address())), "Operation timed out");
}

TEST(Open, ConnectThatNeverCompletesTimesOut) {
    // A loopback listener that never accepts, its queue filled: further SYNs are dropped.
    BacklogFullListener listener;
    TimeLimits limits = short_limits();
    limits.connect = 200ms;
    Runtime rt;
    const auto start = Clock::now();
    auto opened = open_at(rt, listener.address(), limits);
    const auto took = Clock::now() - start;
    EXPECT_EQ(message_of(opened), "Operation timed out");
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 1s);
}

TEST(Runtime, RefusesToBeDrivenFromInsideARun) {
    Runtime outer;
    Runtime inner;
    auto nested = [&]() -> Task<int> {
        inner.run([]() -> Task<int> { co_return 1; }());
        co_return 0;
    };
    EXPECT_THROW(outer.run(nested()), Panic);
    // Both stay usable afterwards.
    EXPECT_EQ(outer.run([]() -> Task<int> { co_return 2; }()), 2);
}

}  // namespace
}  // namespace vessik::testing
