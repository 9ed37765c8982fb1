// A call that ends before its command's last reply (a limit, a reply that is
// not UTF-8, a header the parser refuses) closes its connection before it
// returns; so does a command that finds bytes no command asked for waiting
// on its connection, before it is sent. The next command goes out on a new
// connection whose handshake names the same device. A call that ends in step
// keeps it.
#include <functional>
#include <thread>
#include <tuple>

#include "refused.hpp"
#include "test_support.hpp"

namespace vessik::testing {
namespace {

const Operation SHELL = [](AsyncHdcClient& c) { return shell(c, "cmd"); };
const Operation HILOG = [](AsyncHdcClient& c) { return hilog(c, std::nullopt); };
const Operation INSTALL = [](AsyncHdcClient& c) {
    static const std::vector<std::string> packages{"a.hap"};
    return c.install(packages, false, false);
};
const Operation FILE_SEND = [](AsyncHdcClient& c) { return c.file_send("a", "/data/a", {}); };
const Operation FILE_RECV = [](AsyncHdcClient& c) { return c.file_recv("/data/a", "a", {}); };
const Operation UNINSTALL = [](AsyncHdcClient& c) { return c.uninstall("com.example", false, false); };
const Operation FPORT = [](AsyncHdcClient& c) {
    // The task refers to its nodes until it has run.
    static const ForwardNode local = ForwardNode::parse("tcp:1").value();
    static const ForwardNode remote = ForwardNode::parse("tcp:2").value();
    return c.fport(local, remote);
};

const Operation FILE_SEND_OK = FILE_SEND;
const Operation LIST_TARGETS = [](AsyncHdcClient& c) -> Task<Result<std::string>> {
    auto ids = co_await list_targets(c);
    if (!ids) co_return std::move(ids).error();
    std::string joined;
    for (const auto& id : ids.value()) joined += id + ";";
    co_return joined;
};
const Operation WAIT = [](AsyncHdcClient& c) { return c.wait_for_device(); };
const Operation RPORT = [](AsyncHdcClient& c) {
    static const ForwardNode remote = ForwardNode::parse("tcp:3").value();
    static const ForwardNode local = ForwardNode::parse("tcp:4").value();
    return c.rport(remote, local);
};

// Headers the parser refuses: nothing, and 4294967280 bytes (what a packet
// that the server meant as text may look like).
const std::string ZERO_LENGTH = packet("");
const std::string OVERSIZED = bytes("\xFF\xFF\xFF\xF0");
const std::string ZERO_LENGTH_ERROR = "error: Protocol error: Received zero-length packet";
const std::string OVERSIZED_ERROR = "error: Protocol error: Packet size 4294967280 exceeds maximum 523264";

const std::string DEVICE_KEY = "DEV-7" + std::string(27, '\0');
const std::string BAD_UTF8_REPLY = packet(bytes("\x01\x00\xFF"));
const std::string UTF8_ERROR = "error: UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0";

struct Case {
    std::string name;
    Operation operation;
    Script replies;  // after the command has arrived
    std::string expected;
};

// Whether bytes nobody read wait on the client's connection, within a
// moment: loopback delivers a write a little after it was made.
bool stray_bytes_arrived(AsyncHdcClient& client) {
    for (int i = 0; i < 500; ++i) {
        Connection* stream = ClientProbe::stream(client);
        if (stream && stream->holds_unread_bytes()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// The client binds to device DEV-7 (its first connection goes), then runs the operation.
std::unique_ptr<AsyncHdcClient> bound_client(Runtime& rt, const FakeServer& server) {
    auto client = open_client(rt, server.address());
    if (!client) return nullptr;
    if (auto bound = rt.run(client->connect_device("DEV-7")); !bound) {
        ADD_FAILURE() << bound.error().message();
        return nullptr;
    }
    return client;
}

TEST(CutShort, TheNextCommandGoesOutOnANewConnectionToTheSameDevice) {
    const Case cases[] = {
        {"shell: silence after a line end", SHELL,
         Script().send(reply("a\n")).pause(PAST_SHORT_LIMITS).send(reply("rest\n")), "a\n"},
        {"shell: silence after the command", SHELL, Script().pause(PAST_SHORT_LIMITS).send(reply("late\n")), ""},
        {"shell: a reply that is not UTF-8", SHELL, Script().send(reply("a")).send(BAD_UTF8_REPLY).send(reply("b")),
         UTF8_ERROR},
        {"hilog: silence after text", HILOG,
         Script().send(reply("log\n")).pause(PAST_SHORT_LIMITS).send(reply("more\n")), "log\n"},
        {"hilog: silence after the command", HILOG, Script().pause(PAST_SHORT_LIMITS).send(reply("late\n")),
         "error: Operation timed out"},
        {"install: silence after progress", INSTALL,
         Script().send(reply("50%")).pause(PAST_SHORT_LIMITS).send(reply("Success")), "50%"},
        {"file send: silence after the command", FILE_SEND,
         Script().pause(PAST_SHORT_LIMITS).send(reply("Transfer finish")), "error: Operation timed out"},
        {"file recv: a reply that is not UTF-8", FILE_RECV,
         Script().send(reply("10%")).send(BAD_UTF8_REPLY).send(reply("Transfer finish")), UTF8_ERROR},
        // What follows a refused header on the stream can no longer be told from a reply.
        {"shell: a zero-length header amid the output", SHELL,
         Script().send(reply("a")).send(ZERO_LENGTH).send(reply("rest of the output")), ZERO_LENGTH_ERROR},
        {"shell: a zero-length header in the follow-up read", SHELL,
         Script().send(reply("a\n")).send(ZERO_LENGTH).send(reply("b\n")).send(empty_reply()), "a\n"},
        {"shell: an oversized header in the follow-up read", SHELL,
         Script().send(reply("a\n") + OVERSIZED + reply("b\n")), "a\n"},
        {"hilog: an oversized header", HILOG, Script().send(reply("log\n") + OVERSIZED + reply("more\n")),
         OVERSIZED_ERROR},
        {"install: a zero-length header", INSTALL, Script().send(ZERO_LENGTH + reply("Success")), ZERO_LENGTH_ERROR},
        {"file send: an oversized header", FILE_SEND, Script().send(OVERSIZED + reply("FileTransfer finish")),
         OVERSIZED_ERROR},
        {"uninstall: an oversized header hiding a packet", UNINSTALL, Script().send(OVERSIZED + reply("SMUGGLED\n")),
         OVERSIZED_ERROR},
        {"list targets: a zero-length header", LIST_TARGETS, Script().send(ZERO_LENGTH + reply("DEV-X\n")),
         ZERO_LENGTH_ERROR},
        {"wait: an oversized header", WAIT, Script().send(OVERSIZED + reply("DEV-X\n")), OVERSIZED_ERROR},
        {"fport: a zero-length header", FPORT, Script().send(ZERO_LENGTH + reply("Forwardport result:OK")),
         ZERO_LENGTH_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script cut = after_command();
        cut.steps.insert(cut.steps.end(), c.replies.steps.begin(), c.replies.steps.end());
        FakeServer server(
            {Script().handshake().drain(), cut.drain(), Script().handshake().expect().send(reply("DEV-7\n")).drain()});
        Runtime rt;
        auto client = bound_client(rt, server);
        ASSERT_TRUE(client);
        EXPECT_EQ(outcome(rt.run(c.operation(*client))), c.expected);
        // Closed by the call itself: nothing the client does later is needed for it.
        EXPECT_TRUE(server.played_within(2, 2s));
        auto ids = rt.run(list_targets(*client));
        ASSERT_TRUE(ids) << ids.error().message();
        EXPECT_EQ(ids.value(), std::vector<std::string>{"DEV-7"});
        client.reset();
        const auto& logs = server.finish();
        EXPECT_TRUE(logs[1].client_closed);
        ASSERT_EQ(logs[2].packets.size(), 2u);
        EXPECT_EQ(key_field(logs[2].packets[0]), DEVICE_KEY);
        EXPECT_EQ(logs[2].packets[1], "list targets");
    }
}

TEST(CutShort, CallsThatEndInStepKeepTheirConnection) {
    const Case cases[] = {
        {"shell: the empty reply", SHELL, Script().send(reply("a")).send(empty_reply()), "a"},
        {"shell: a code alone in the follow-up read", SHELL,
         Script().send(reply("a\n")).send(packet(bytes("\x01\x00"))), "a\n"},
        {"hilog: the empty reply", HILOG, Script().send(reply("log\n")).send(empty_reply()), "log\n"},
        {"install: a marker", INSTALL, Script().send(reply("50%")).send(reply("Success")), "50%Success"},
        {"file send: a marker", FILE_SEND, Script().send(reply("FileTransfer finish")), "FileTransfer finish"},
        {"uninstall: its one reply, even when it is not UTF-8", UNINSTALL, Script().send(BAD_UTF8_REPLY), UTF8_ERROR},
        {"fport: its one reply", FPORT, Script().send(reply("Forwardport result:OK")), "Forwardport result:OK"},
        {"rport: its one reply", RPORT, Script().send(reply("OK")), "OK"},
        {"wait: its one reply", WAIT, Script().send(reply("DEV-9")), "DEV-9"},
        {"list targets: its one reply", LIST_TARGETS, Script().send(reply("DEV-7\nDEV-8\n")), "DEV-7;DEV-8;"},
        {"file recv: a marker", FILE_RECV, Script().send(reply("Transfer finish")), "Transfer finish"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script in_step = after_command();
        in_step.steps.insert(in_step.steps.end(), c.replies.steps.begin(), c.replies.steps.end());
        // No third connection is served: a client that opened one would time out in its handshake.
        FakeServer server({Script().handshake().drain(), in_step.expect().send(reply("DEV-7\n")).drain()});
        Runtime rt;
        auto client = bound_client(rt, server);
        ASSERT_TRUE(client);
        EXPECT_EQ(outcome(rt.run(c.operation(*client))), c.expected);
        auto ids = rt.run(list_targets(*client));
        ASSERT_TRUE(ids) << ids.error().message();
        EXPECT_EQ(ids.value(), std::vector<std::string>{"DEV-7"});
        client.reset();
        EXPECT_EQ(server.finish()[1].packets.back(), "list targets");
    }
}

// Bytes that came after a call's last reply, before the next command was
// sent, answer none of our commands: the next command finds them, drops them
// with their connection and goes out on a new one.
TEST(StrayBytes, TheNextCommandGoesOutOnANewConnectionToTheSameDevice) {
    const std::string half_packet = packet("HALF A PACKET").substr(0, 9);
    struct StrayCase {
        std::string name;
        Operation operation;
        Script replies;  // after the command has arrived
        std::string expected;
        std::size_t sends;  // send() steps played before the next command may go
    } cases[] = {
        {"uninstall: a packet in the same write as the reply", UNINSTALL,
         Script().send(reply("Success") + reply("NEXT1\n")), "Success", 1},
        {"list targets: a packet 50 ms after the reply", LIST_TARGETS,
         Script().send(reply("DEV-7\n")).pause(50ms).send(reply("NEXT1\n")), "DEV-7;", 2},
        {"fport: garbage after the reply", FPORT, Script().send(reply("Forwardport result:OK") + "NEXT1\n"),
         "Forwardport result:OK", 1},
        {"hilog: half a packet after the empty reply", HILOG,
         Script().send(reply("log\n") + empty_reply()).pause(20ms).send(half_packet), "log\n", 2},
        {"shell: a reply after the empty reply", SHELL, Script().send(reply("a") + empty_reply() + reply("late\n")),
         "a", 1},
        {"install: a reply after the marker", INSTALL, Script().send(reply("Success")).send(reply("NEXT1\n")),
         "Success", 2},
        {"file send: a reply after the marker", FILE_SEND_OK,
         Script().send(reply("FileTransfer finish")).pause(20ms).send(reply("NEXT1\n")), "FileTransfer finish", 2},
        {"wait: a zero-length header after the reply", WAIT, Script().send(reply("DEV-9") + ZERO_LENGTH), "DEV-9", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script stray = after_command();
        stray.steps.insert(stray.steps.end(), c.replies.steps.begin(), c.replies.steps.end());
        // Served one after the other: the new connection is accepted only once the old one is closed.
        FakeServer server({Script().handshake().drain(), stray.drain(),
                           Script().handshake().expect().send(reply("DEV-7\n")).drain()});
        Runtime rt;
        auto client = bound_client(rt, server);
        ASSERT_TRUE(client);
        EXPECT_EQ(outcome(rt.run(c.operation(*client))), c.expected);
        EXPECT_EQ(state(*client), SessionState::InStep);
        ASSERT_TRUE(server.sent_within(c.sends, 2s));
        // Stray bytes may still be on their way through loopback.
        ASSERT_TRUE(stray_bytes_arrived(*client));
        EXPECT_EQ(outcome(rt.run(LIST_TARGETS(*client))), "DEV-7;");
        client.reset();
        const auto& logs = server.finish();
        EXPECT_TRUE(logs[1].client_closed);
        ASSERT_EQ(logs[1].packets.size(), 2u);  // the handshake answer and the first command only
        ASSERT_EQ(logs[2].packets.size(), 2u);
        EXPECT_EQ(key_field(logs[2].packets[0]), DEVICE_KEY);
        EXPECT_EQ(logs[2].packets[1], "list targets");
    }
}

// A fresh connection's first bytes are its first reply, even when they came
// before the command: nothing is stray on a connection that carried none.
TEST(StrayBytes, AFreshConnectionIsNotLookedAt) {
    FakeServer server(Script().handshake().send(reply("early\n")).expect().drain());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    ASSERT_TRUE(server.sent_within(1, 2s));
    EXPECT_EQ(outcome(rt.run(LIST_TARGETS(*client))), "early;");
    client.reset();
    EXPECT_EQ(server.finish()[0].packets.back(), "list targets");
}

// A connection that failed under a call is left as it is, a packet it never
// finished buffered or not: later commands meet the closed socket, as any
// command after a server's close does, and nothing reconnects.
TEST(StrayBytes, AFailedConnectionIsNeverReopened) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"closed after a whole reply", reply("DEV-7\n"), "DEV-7;"},
        {"closed inside a header", bytes("\x00\x00"), "error: I/O error: early eof"},
        {"closed inside a payload", reply("DEV-7\n").substr(0, 7), "error: I/O error: early eof"},
    };
    for (const auto& [name, bytes_before_close, first] : cases) {
        SCOPED_TRACE(name);
        FakeServer server({Script().handshake().expect().send(bytes_before_close).close()});
        Runtime rt;
        auto client = open_client(rt, server.address());
        ASSERT_TRUE(client);
        EXPECT_EQ(outcome(rt.run(LIST_TARGETS(*client))), first);
        server.finish();
        for (int call = 0; call < 2; ++call) {
            const std::string later = outcome(rt.run(LIST_TARGETS(*client)));
            EXPECT_TRUE(later.starts_with("error: I/O error: ")) << later;
            EXPECT_EQ(state(*client), SessionState::Broken);
        }
    }
}

// Bytes that came after the last reply are stray even when the server closed
// right after them: they could never be the next command's reply.
TEST(StrayBytes, BytesBeforeTheServersCloseAreStillStray) {
    FakeServer server({Script().handshake().drain(), after_command().send(reply("DEV-7\n") + bytes("\x00\x00")).close(),
                       Script().handshake().expect().send(reply("DEV-8\n")).drain()});
    Runtime rt;
    auto client = bound_client(rt, server);
    ASSERT_TRUE(client);
    EXPECT_EQ(outcome(rt.run(LIST_TARGETS(*client))), "DEV-7;");
    ASSERT_TRUE(server.played_within(2, 2s));
    EXPECT_EQ(outcome(rt.run(LIST_TARGETS(*client))), "DEV-8;");
    client.reset();
    EXPECT_EQ(key_field(server.finish()[2].packets.at(0)), DEVICE_KEY);
}

TEST(CutShort, AFailedReopeningLeavesTheClientNotConnected) {
    std::string bad_record = server_record();
    bad_record[7] = 'X';
    const std::pair<std::optional<Script>, std::string> cases[] = {
        {std::nullopt, REFUSED},
        {Script().handshake(bad_record),
         "Invalid banner: expected 'OHOS HDC', got [79, 72, 79, 83, 32, 72, 68, 88, 0, 0, 0, 0]"},
    };
    for (const auto& [reopening, message] : cases) {
        SCOPED_TRACE(message);
        Runtime rt;
        std::unique_ptr<AsyncHdcClient> client;
        std::uint16_t port = 0;
        {
            FakeServer server({Script().handshake().drain(), after_command().send(reply("a\n")).drain()});
            port = server.port();
            client = bound_client(rt, server);
            ASSERT_TRUE(client);
            EXPECT_EQ(outcome(rt.run(shell(*client, "cmd"))), "a\n");
        }  // nothing listens on the port any more
        std::optional<FakeServer> next;
        if (reopening) next.emplace(*reopening, port);
        EXPECT_EQ(message_of(rt.run(list_targets(*client))), message);
        EXPECT_EQ(message_of(rt.run(list_targets(*client))), "Not connected to HDC server");
        EXPECT_EQ(outcome(rt.run(shell(*client, "cmd"))), "error: Not connected to HDC server");
        client.reset();  // a failed handshake leaves its connection held until then
    }
}

}  // namespace
}  // namespace vessik::testing
