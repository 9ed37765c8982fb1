#include <functional>

#include "refused.hpp"
#include "client/rules/channel_handshake.hpp"
#include "client/rules/forward_node.hpp"
#include "test_support.hpp"

namespace vessik::testing {
namespace {

// The commands carry the canonical form of each node, so "tcp:+080" is sent as "tcp:80". A reply
// of "[Fail]" is an ordinary result here, unlike in the removal tests below.
TEST(FportRport, SendCanonicalNodesAndReturnTheReplyUnchanged) {
    struct Case {
        bool reverse;  // rport: device end point first
        std::string first, second;
        std::string sent;
        std::string reply;
        std::chrono::milliseconds delay{0};
    } cases[] = {
        {false, "tcp:8080", "tcp:8080", "fport tcp:8080 tcp:8080", "Forwardport result:OK"},
        {false, "tcp:+080", "localabstract:a b", "fport tcp:80 localabstract:a b",
         "[Fail]TCP Port listen failed at 80"},
        {false, "tcp:1", "jdwp:+0012", "fport tcp:1 jdwp:12", "Fail"},
        {true, "tcp:9090", "tcp:9091", "rport tcp:9090 tcp:9091", "Forwardport result:OK"},
        {true, "ark:01@02@x", "dev:", "rport ark:1@2@x dev:", "[Fail]", PAST_SHORT_LIMITS},
    };
    Script script = Script().handshake();
    // One connection serves the whole table, so the answers are queued in the order in which the
    // calls are made later.
    for (const auto& c : cases) script.expect().pause(c.delay).send(reply(c.reply));
    FakeServer server(script.drain());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        const ForwardNode first = ForwardNode::parse(c.first).value();
        const ForwardNode second = ForwardNode::parse(c.second).value();
        // The nodes keep their order in both directions; only the command word changes.
        auto r = rt.run(c.reverse ? client->rport(first, second) : client->fport(first, second));
        EXPECT_EQ(outcome(r), c.reply) << c.sent;
    }
    client.reset();
    const auto& log = server.finish()[0];
    // The handshake answer is packet 0, which puts the command of case i at index i + 1.
    ASSERT_EQ(log.packets.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(log.packets[i + 1], cases[i].sent);
}

TEST(FportRemove, RunsOnAPrivateConnectionWithoutKey) {
    // The first script serves the initial connection, the second the one opened by selecting the
    // device, and the third the one opened by the removal. The second queues a reply that nobody
    // has asked for yet: a removal that read from the client's own connection would return that
    // text instead of its own.
    FakeServer server({
        Script().handshake().drain(),
        Script().handshake().send(reply("queued on the own connection")),
        Script().handshake().expect().send(reply("Remove forward ruler success")).drain(),
    });
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    ASSERT_TRUE(rt.run(client->connect_device("dev1")));
    EXPECT_EQ(outcome(rt.run(client->fport_remove("tcp:8080 tcp:8080"))), "Remove forward ruler success");
    // The own connection is untouched: still ready, its reply still unread.
    EXPECT_EQ(state(*client), SessionState::Fresh);
    EXPECT_EQ(outcome(rt.run(read_response(*client))), "queued on the own connection");

    const auto& logs = server.finish();
    // The key field is 32 bytes wide: the four letters of "dev1" and 28 zero bytes of padding.
    EXPECT_EQ(key_field(logs[1].packets.at(0)), "dev1" + std::string(28, '\0'));
    EXPECT_EQ(logs[1].packets.size(), 1u);  // nothing further on the own connection
    ASSERT_EQ(logs[2].packets.size(), 2u);
    EXPECT_EQ(key_field(logs[2].packets[0]), std::string(32, '\0'));
    EXPECT_EQ(logs[2].packets[1], "fport rm tcp:8080 tcp:8080");
    EXPECT_TRUE(logs[2].client_closed);
}

// Only a reply that begins with exactly "[Fail]" becomes an error, and the error keeps the whole
// reply. "Fail", "[Fail", "[fail]x" and a leading blank before "[Fail]x" come back as results. The
// task text is not parsed, so even an empty one is sent.
TEST(FportRemove, ReplyRulesAndFailuresCloseThePrivateConnection) {
    std::string bad_banner = server_record();
    // 'X' is 88, the first number in the expected message; the rest of the banner stays valid, so
    // one wrong byte is enough to refuse it.
    bad_banner[0] = 'X';
    struct Case {
        std::string task;
        Script script;
        std::string expected;
    } cases[] = {
        {"tcp:8080 tcp:8080", Script().handshake().expect().send(reply("[Fail]forward not found")),
         "error: Protocol error: [Fail]forward not found"},
        {"tcp:1 tcp:2", Script().handshake().expect().send(reply("[Fail]")), "error: Protocol error: [Fail]"},
        {"tcp:1 tcp:2", Script().handshake().expect().send(reply("Fail")), "Fail"},
        {"tcp:1 tcp:2", Script().handshake().expect().send(reply("[Fail")), "[Fail"},
        {"tcp:1 tcp:2", Script().handshake().expect().send(reply("[fail]x")), "[fail]x"},
        {"tcp:1 tcp:2", Script().handshake().expect().send(reply(" [Fail]x")), " [Fail]x"},
        {"", Script().handshake().expect().send(reply("ok")), "ok"},
        {"  any text,  unchecked ", Script().handshake().expect().send(reply("ok")), "ok"},
        {"tcp:1 tcp:2", Script().handshake().expect().send(packet("")),
         "error: Protocol error: Received zero-length packet"},
        {"tcp:1 tcp:2", Script().handshake(bad_banner),
         "error: Invalid banner: expected 'OHOS HDC', got [88, 72, 79, 83, 32, 72, 68, 67, 0, 0, 0, 0]"},
    };
    // This first script is for the client's own connection, so case i is served by script i + 1.
    std::vector<Script> scripts{Script().handshake()};
    for (auto& c : cases) scripts.push_back(c.script.drain());
    FakeServer server(std::move(scripts));
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    // One client makes the calls one after another, so each row also shows that the failures
    // before it did not spoil later removals.
    for (const auto& c : cases) EXPECT_EQ(outcome(rt.run(client->fport_remove(c.task))), c.expected) << c.task;

    const auto& logs = server.finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].expected);
        EXPECT_TRUE(logs[i + 1].client_closed);  // closed in every outcome
        // The wrong banner must stay the last row, because this check finds it by position. New
        // rows go before it.
        if (i + 1 == std::size(cases)) {
            EXPECT_TRUE(logs[i + 1].packets.empty());  // a rejected record gets no answer
        } else {
            ASSERT_EQ(logs[i + 1].packets.size(), 2u);
            EXPECT_EQ(logs[i + 1].packets[1], "fport rm " + cases[i].task);
        }
    }
}

// The removal needs only the server's address, not a working connection. The state afterwards is
// the one the earlier failure left: a failed read leaves Fresh, a failed device selection leaves
// Opened.
TEST(FportRemove, WorksWhateverStateTheOwnConnectionIsIn) {
    struct Case {
        std::string name;
        std::vector<Script> own;  // the own connection's history before the removal
        std::function<void(Runtime&, AsyncHdcClient&)> before;
        SessionState state_after;
    } cases[] = {
        {"broken by the server",
         {Script().handshake().close()},
         [](Runtime& rt, AsyncHdcClient& c) {
             EXPECT_EQ(outcome(rt.run(read_response(c))), "error: I/O error: early eof");
         },
         SessionState::Fresh},
        {"not connected after a failed device selection",
         {Script().handshake().drain(), Script().close()},
         [](Runtime& rt, AsyncHdcClient& c) {
             EXPECT_EQ(message_of(rt.run(c.connect_device("dev1"))), "I/O error: early eof");
         },
         SessionState::Opened},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The removal's script comes after those used up by the history, which is why its log is
        // the last one. A history must therefore open exactly as many connections as it lists
        // scripts.
        std::vector<Script> scripts = c.own;
        scripts.push_back(Script().handshake().expect().send(reply("removed")).drain());
        FakeServer server(std::move(scripts));
        Runtime rt;
        auto client = open_client(rt, server.address());
        ASSERT_TRUE(client);
        c.before(rt, *client);
        EXPECT_EQ(outcome(rt.run(client->fport_remove("tcp:1 tcp:1"))), "removed");
        EXPECT_EQ(state(*client), c.state_after);
        EXPECT_TRUE(has_stream(*client));
        // Packet 0 is the handshake answer, and at() throws if the command did not arrive.
        EXPECT_EQ(server.finish().back().packets.at(1), "fport rm tcp:1 tcp:1");
    }
}

TEST(FportRemove, UnreachableServerLeavesTheClientAsItWas) {
    Runtime rt;
    std::unique_ptr<AsyncHdcClient> client;
    {
        FakeServer server(Script().handshake());
        client = open_client(rt, server.address());
        ASSERT_TRUE(client);
    }
    EXPECT_EQ(outcome(rt.run(client->fport_remove("tcp:1 tcp:1"))), "error: " + REFUSED);
    EXPECT_EQ(state(*client), SessionState::Fresh);
    EXPECT_TRUE(has_stream(*client));
}

}  // namespace
}  // namespace vessik::testing
