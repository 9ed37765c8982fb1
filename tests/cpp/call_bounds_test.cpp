// A call's own bounds: its deadline and an observer's interruption stop it
// whatever its steps' limits, through the session (the next command opens a
// new connection); the stepping entry drives a call as run() does.
#include "platform/wait.hpp"
#include "test_support.hpp"

namespace vessik::testing {
namespace {

Task<Result<std::string>> shell_to_end(AsyncHdcClient& c, std::string command) {
    StringSink out;
    if (auto status = co_await c.shell_to_end(command, out); !status) co_return std::move(status).error();
    co_return out.take();
}

// Asks to stop after a given number of waits; counts what it was told.
struct CountingObserver final : WaitObserver {
    int interrupt_after = -1;
    int blocks = 0;
    int released = 0;
    std::optional<std::chrono::milliseconds> slice() const noexcept override { return 10ms; }
    void before_block() noexcept override { ++released; }
    void after_block() noexcept override {
        --released;
        ++blocks;
    }
    bool interrupted() override { return interrupt_after >= 0 && blocks >= interrupt_after; }
};

TEST(CallBounds, StopsAWaitWithoutLimitAndTheNextCommandOpensAnotherConnection) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> deadline;
        int interrupt_after;
        StopReason reason;
    };
    for (const Case& c : {Case{"deadline", 150ms, -1, StopReason::Deadline},
                          Case{"interruption", std::nullopt, 3, StopReason::Interrupted}}) {
        SCOPED_TRACE(c.name);
        // The first command gets no end before the call's bound; the next one is
        // answered on a second connection, which this server accepts once the
        // first script is over (hence the default handshake limit below).
        FakeServer server({Script().handshake().expect().send(reply("partial")).pause(600ms),
                           Script().handshake().expect().send(reply("fresh")).send(empty_reply())});
        Runtime rt;
        auto client = open_client(rt, server.address(), TimeLimits{});
        ASSERT_TRUE(client);
        CountingObserver observer;
        observer.interrupt_after = c.interrupt_after;
        Deadline deadline;
        if (c.deadline) deadline = Clock::now() + *c.deadline;
        rt.bound_calls(CallBounds{deadline, &observer, std::nullopt});
        // Had the call not been stopped, the server's close would end it with an I/O error.
        EXPECT_EQ(outcome(rt.run(shell_to_end(*client, "sleep"))), "error: Operation timed out");
        EXPECT_EQ(rt.stop_reason(), c.reason);
        EXPECT_EQ(observer.released, 0);
        EXPECT_GT(observer.blocks, 0);
        EXPECT_EQ(state(*client), SessionState::OutOfStep);
        rt.bound_calls(std::nullopt);
        rt.stop(StopReason::None);
        EXPECT_EQ(outcome(rt.run(shell_to_end(*client, "next"))), "fresh");
        client.reset();
    }
}

TEST(CallBounds, SteppingDrivesACallAsRunDoes) {
    FakeServer server(Script().handshake().expect().send(reply("a")).pause(50ms).send(reply("b")).send(empty_reply()));
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    auto task = shell_to_end(*client, "x");
    rt.start(task);
    int waits = 0;
    // As an event loop steps it: wait for the socket (or the deadline), then hand over what came.
    while (!task.handle().done()) {
        const auto request = rt.waiting();
        ASSERT_TRUE(request);
        ++waits;
        const Deadline until = rt.external_deadline(*request);
        bool ready = request->fd == platform::NO_SOCKET;
        if (!ready) {
            const int ms =
                until ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count())
                      : -1;
            ready = platform::wait_ready(request->fd, request->events, std::max(ms, 0)) == platform::Readiness::Ready;
        }
        rt.resume_external(ready);
    }
    EXPECT_GT(waits, 0);
    EXPECT_EQ(outcome(task.take_result()), "ab");
    EXPECT_EQ(state(*client), SessionState::InStep);
}

TEST(CallBounds, DriveRunsAStartedCallToItsEnd) {
    FakeServer server(Script().handshake().expect().send(reply("a")).pause(50ms).send(reply("b")).send(empty_reply()));
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    auto task = shell_to_end(*client, "x");
    rt.start(task);
    rt.drive(task, Runtime::Until::End);
    ASSERT_TRUE(task.handle().done());
    EXPECT_EQ(outcome(task.take_result()), "ab");
}

// A server that stops answering ends a call bounded by a limit on silence,
// and one that keeps answering within it does not.
TEST(CallBounds, SilenceStopsACallWhoseServerStopsAnswering) {
    FakeServer server(Script().handshake().expect().send(reply("a")).pause(2000ms));
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    rt.bound_calls(CallBounds{std::nullopt, nullptr, 200ms});
    const auto started = Clock::now();
    EXPECT_EQ(outcome(rt.run(shell_to_end(*client, "x"))), "error: Operation timed out");
    EXPECT_LT(Clock::now() - started, 1900ms);
    EXPECT_EQ(rt.stop_reason(), StopReason::Silence);
    EXPECT_EQ(state(*client), SessionState::OutOfStep);
}

TEST(CallBounds, SilenceRestartsWithEveryReply) {
    Script script;
    script.handshake().expect();
    for (int i = 0; i < 6; ++i) script.send(reply("r")).pause(100ms);
    script.send(empty_reply());
    FakeServer server(std::move(script));
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    rt.bound_calls(CallBounds{std::nullopt, nullptr, 400ms});
    EXPECT_EQ(outcome(rt.run(shell_to_end(*client, "x"))), "rrrrrr");
    EXPECT_EQ(rt.stop_reason(), StopReason::None);
}

TEST(CallBounds, AStopWhileSteppingCutsTheCallShort) {
    FakeServer server(Script().handshake().expect().send(reply("a")).pause(2000ms));
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    auto task = shell_to_end(*client, "x");
    rt.start(task);
    rt.stop(StopReason::Deadline);
    while (!task.handle().done())
        rt.resume_wait(rt.waiting()->fd == platform::NO_SOCKET ? WaitOutcome::Ready : WaitOutcome::Expired);
    EXPECT_EQ(outcome(task.take_result()), "error: Operation timed out");
    EXPECT_EQ(state(*client), SessionState::OutOfStep);
    EXPECT_FALSE(has_stream(*client));
}

}  // namespace
}  // namespace vessik::testing
