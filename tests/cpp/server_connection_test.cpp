#include "test_support.hpp"

namespace vessik::testing {
namespace {

Result<std::unique_ptr<AsyncHdcClient>> open_at(Runtime& rt, const std::string& address,
                                               TimeLimits limits = short_limits()) {
    return rt.run(AsyncHdcClient::open(rt, address, limits));
}

TEST(Open, ReachesReadyAndAnswersTheHandshakeWithoutKey) {
    FakeServer server(Script().handshake().drain());
    Runtime rt;
    {
        auto client = open_at(rt, server.address());
        ASSERT_TRUE(client) << client.error().message();
        EXPECT_TRUE(client.value()->connected());
        EXPECT_TRUE(client.value()->has_stream());
    }
    const auto& log = server.finish()[0];
    ASSERT_EQ(log.packets.size(), 1u);
    std::string expected = server_record();
    expected.replace(12, 32, std::string(32, '\0'));
    EXPECT_EQ(log.packets[0], expected);
    EXPECT_TRUE(log.client_closed);  // dropping the client closed the socket
}

TEST(Open, ResolvesHostNamesOffTheDrivingThread) {
    FakeServer server(Script().handshake());
    Runtime rt;
    auto client = open_at(rt, "localhost:" + std::to_string(server.port()));
    ASSERT_TRUE(client) << client.error().message();
}

TEST(Open, FailuresCarryExactMessages) {
    Runtime rt;
    EXPECT_EQ(message_of(open_at(rt, unused_address())), "I/O error: Connection refused (os error 111)");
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
        {Script().handshake(bad), "Invalid banner: expected 'OHOS HDC', got [79, 72, 79, 83, 32, 72, 68, 88, 0, 0, 0, 0]"},
        {Script().send(packet(std::string(43, 'a'))).drain(),
         "Protocol error: Handshake data too short: expected at least 44, got 43"},
        {Script().send(std::string("\x00\x00\x00\x2C" "OHOS", 8)).close(), "I/O error: early eof"},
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
    FakeServer server(Script().pause(800ms));
    Runtime rt;
    const auto start = Clock::now();
    EXPECT_EQ(message_of(open_at(rt, server.address())), "Operation timed out");
    EXPECT_LT(Clock::now() - start, 700ms);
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
