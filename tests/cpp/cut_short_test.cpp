// A call that ends before its command's last reply closes its connection
// before it returns; the next command goes out on a new connection whose
// handshake names the same device. A call that ends in step keeps it.
#include <functional>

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

const std::string DEVICE_KEY = "DEV-7" + std::string(27, '\0');
const std::string BAD_UTF8_REPLY = packet(bytes("\x01\x00\xFF"));
const std::string UTF8_ERROR = "error: UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0";

struct Case {
    std::string name;
    Operation operation;
    Script replies;  // after the command has arrived
    std::string expected;
};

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
        {"shell: silence after a line end", SHELL, Script().send(reply("a\n")).pause(150ms).send(reply("rest\n")),
         "a\n"},
        {"shell: silence after the command", SHELL, Script().pause(400ms).send(reply("late\n")), ""},
        {"shell: a reply that is not UTF-8", SHELL, Script().send(reply("a")).send(BAD_UTF8_REPLY).send(reply("b")),
         UTF8_ERROR},
        {"hilog: silence after text", HILOG, Script().send(reply("log\n")).pause(400ms).send(reply("more\n")),
         "log\n"},
        {"hilog: silence after the command", HILOG, Script().pause(400ms).send(reply("late\n")),
         "error: Operation timed out"},
        {"install: silence after progress", INSTALL, Script().send(reply("50%")).pause(400ms).send(reply("Success")),
         "50%"},
        {"file send: silence after the command", FILE_SEND, Script().pause(400ms).send(reply("Transfer finish")),
         "error: Operation timed out"},
        {"file recv: a reply that is not UTF-8", FILE_RECV,
         Script().send(reply("10%")).send(BAD_UTF8_REPLY).send(reply("Transfer finish")), UTF8_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script cut = after_command();
        cut.steps.insert(cut.steps.end(), c.replies.steps.begin(), c.replies.steps.end());
        FakeServer server({Script().handshake().drain(), cut.drain(),
                           Script().handshake().expect().send(reply("DEV-7\n")).drain()});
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
        {"shell: a code alone in the follow-up read", SHELL, Script().send(reply("a\n")).send(packet(bytes("\x01\x00"))),
         "a\n"},
        {"hilog: the empty reply", HILOG, Script().send(reply("log\n")).send(empty_reply()), "log\n"},
        {"install: a marker", INSTALL, Script().send(reply("50%")).send(reply("Success")), "50%Success"},
        {"file send: a marker", FILE_SEND, Script().send(reply("FileTransfer finish")), "FileTransfer finish"},
        {"uninstall: its one reply, even when it is not UTF-8", UNINSTALL, Script().send(BAD_UTF8_REPLY), UTF8_ERROR},
        {"fport: its one reply", FPORT, Script().send(reply("Forwardport result:OK")), "Forwardport result:OK"},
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

TEST(CutShort, AFailedReopeningLeavesTheClientNotConnected) {
    std::string bad_record = server_record();
    bad_record[7] = 'X';
    const std::pair<std::optional<Script>, std::string> cases[] = {
        {std::nullopt, "I/O error: Connection refused (os error 111)"},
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
