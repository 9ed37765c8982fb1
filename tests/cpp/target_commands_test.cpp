/*
 * Checks the commands that list, await and select devices, from the parsing of reply text up to
 * whole calls on scripted connections. The parsers are plain functions tested by tables; the later
 * tests read the server's packet logs to see what was really sent. Selecting a device opens a new
 * connection and puts the id into the key field of its handshake answer, so the commands that
 * follow belong to that device's connection. The last tests cover a selection that fails, after
 * which commands are refused until a later one succeeds.
 */
#include "refused.hpp"
#include "client/rules/target_commands.hpp"

#include <functional>

#include "client/rules/channel_handshake.hpp"
#include "test_support.hpp"

namespace vessik::testing {
namespace {

// Trimming must go by whole characters, not bytes. U+00A0 is C2 A0 and U+00E0 is C3 A0, so a check
// of the last byte alone would cut the letter in half.
TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"dev1", "dev1"},
        {"  dev 1\t\r", "dev 1"},      // inner blank stays
        {"\u00A0dev1\u3000", "dev1"},  // no-break space, ideographic space
        {"\u0085\u1680\u2000x\u200A\u2028\u2029", "x"},
        {"\u202F\u205Fx y\u00A0z\u3000", "x y\u00A0z"},  // inner U+00A0 stays
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},              // zero width space and BOM are no White_Space
        {"\u180Ex", "\u180Ex"},                          // nor is the Mongolian vowel separator
        {"\u00E0", "\u00E0"},                            // C3 A0: its last byte is no U+00A0
        {"\u0120 ", "\u0120"},                           // C4 A0
        {"\u2080\u3080", "\u2080\u3080"},                // E2 82 80, E3 82 80: no U+2000/U+3000
        {"\U0001F600\u3000", "\U0001F600"},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

// Lines are trimmed before the test for emptiness, so one holding only blanks is dropped too. A
// last line without a line feed still counts, and a CR inside a line stays part of the id.
TEST(ParseTargetList, CutsTrimsAndDropsEmptyLines) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"\n", {}},
        {" \t\r\n\r\n\u3000", {}},
        {"dev1", {"dev1"}},
        {"dev1\ndev2\n", {"dev1", "dev2"}},
        {"dev1\r\ndev2\r\n", {"dev1", "dev2"}},
        {"dev1\n\n  dev2  \n", {"dev1", "dev2"}},
        {"dev1\nlast", {"dev1", "last"}},
        {"dev 1\n", {"dev 1"}},
        {"a\rb\r\n", {"a\rb"}},  // only a CR before LF ends the line
        {"\u00A0dev1\u3000\r\n", {"dev1"}},
        {"[Empty]\n", {"[Empty]"}},  // no line is read as a status
    };
    for (const auto& [reply, ids] : cases) EXPECT_EQ(parse_target_list(reply), ids) << reply;
}

// In "This device is ready" the first "is " starts at index 2 and the second at 12, so the text
// from 5 up to 12 is "device ", trimmed to "device". With one occurrence only, the rest of the
// reply is taken; with none, all of it.
TEST(ParseWaitedDevice, TextBetweenTheFirstTwoOccurrencesOfIsBlank) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"  dev1 \r\n", "dev1"},  // no "is ": the whole reply, trimmed
        {"is", "is"},
        {"is\tdev1", "is\tdev1"},  // a tab is no blank
        {"Device is dev1\n", "dev1"},
        {"Device is dev1 is ready", "dev1"},
        {"This device is ready", "device"},  // inside "This" counts
        {"This is x", ""},                   // the two occurrences touch
        {"dev1 is ", ""},
        {"is ", ""},
        {"is \u3000dev1\u00A0", "dev1"},
    };
    for (const auto& [reply, id] : cases) EXPECT_EQ(parse_waited_device(reply), id) << reply;
}

TEST(TargetCommands, SendExactCommandTextsAndWaitWithoutLimit) {
    // Each command gets a single reply with no empty one after it, so a call must return on its
    // first reply or the next would never be sent. The pause before the last reply outlasts the
    // short limits, which a wait bound by them would not survive.
    FakeServer server(Script()
                          .handshake()
                          .expect()
                          .send(reply("dev1\r\n\r\n dev2 \n"))
                          .expect()
                          .send(reply(""))
                          .expect()
                          .pause(PAST_SHORT_LIMITS)
                          .send(reply("Device is dev1\n"))
                          .drain());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    auto ids = rt.run(list_targets(*client));
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(ids.value(), (std::vector<std::string>{"dev1", "dev2"}));
    // An empty reply is a valid answer meaning no targets, not an error.
    auto none = rt.run(list_targets(*client));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none.value().empty());
    auto waited = rt.run(client->wait_for_device());
    ASSERT_TRUE(waited) << waited.error().message();
    EXPECT_EQ(waited.value(), "dev1");
    client.reset();
    const auto& log = server.finish()[0];
    ASSERT_EQ(log.packets.size(), 4u);
    EXPECT_EQ(log.packets[1], "list targets");  // 12 bytes, no terminator
    EXPECT_EQ(log.packets[2], "list targets");
    EXPECT_EQ(log.packets[3], "wait");
}

TEST(ConnectDevice, SendsTheIdInTheKeyFieldOfANewConnection) {
    // Longer than the 32-byte key field, so only the first 32 bytes are sent.
    const std::string long_id(40, 'L');
    // 31 bytes and the two bytes C3 A9 make 33, so the field ends in a lone C3: the cut counts
    // bytes and may leave invalid UTF-8.
    const std::string split_char = std::string(31, 'a') + "\u00E9";  // cut inside its last character
    // One script for each connection in order: the opening one, then one for each of the four ids.
    // Only the last expects a command.
    FakeServer server({
        Script().handshake().drain(),
        Script().handshake().drain(),
        Script().handshake().drain(),
        Script().handshake().drain(),
        Script().handshake().expect().send(reply("abc\n")).drain(),
    });
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    for (const std::string& id : {long_id, split_char, std::string(), std::string("abc")}) {
        auto status = rt.run(client->connect_device(id));
        ASSERT_TRUE(status) << status.error().message();
        // Fresh again each time, as the new connection has carried no command yet.
        EXPECT_EQ(state(*client), SessionState::Fresh);
    }
    // The command goes over the connection that carried the key.
    auto ids = rt.run(list_targets(*client));
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(ids.value(), std::vector<std::string>{"abc"});
    // Closes the fifth connection as well, so the check on client_closed below holds for all of
    // them.
    client.reset();

    const auto& logs = server.finish();
    // Same order as the connections. The first was opened without a device and the fourth with an
    // empty id, and both send 32 zero bytes; "abc" is filled up with 29 zeros.
    const std::string expected_keys[] = {
        std::string(32, '\0'), std::string(32, 'L'),          std::string(31, 'a') + "\xC3",
        std::string(32, '\0'), "abc" + std::string(29, '\0'),
    };
    for (std::size_t i = 0; i < logs.size(); ++i) {
        ASSERT_FALSE(logs[i].packets.empty()) << i;
        EXPECT_EQ(logs[i].packets[0].size(), ChannelHandshake::SHORT_SIZE) << i;
        EXPECT_EQ(key_field(logs[i].packets[0]), expected_keys[i]) << i;
        EXPECT_TRUE(logs[i].client_closed) << i;  // each connection closed when the next was opened
    }
    EXPECT_EQ(logs[4].packets.size(), 2u);
    EXPECT_EQ(logs[0].packets.size(), 1u);
}

// Every command that goes over the client's own connection, with its outcome.
std::vector<std::pair<std::string, std::string>> outcomes_of_own_connection_commands(Runtime& rt, AsyncHdcClient& c) {
    // The table's lambdas hold this and the packages by reference and run before the function
    // returns.
    const auto tcp1 = ForwardNode::parse("tcp:1").value();
    const std::vector<std::string> packages{"app.hap"};
    // The callers expect every command to be refused by the session, so the files named here need
    // not exist.
    const std::pair<std::string, std::function<std::string()>> commands[] = {
        {"list_targets", [&] { return message_of(rt.run(list_targets(c))); }},
        {"wait_for_device", [&] { return message_of(rt.run(c.wait_for_device())); }},
        {"shell", [&] { return message_of(rt.run(shell(c, "ls"))); }},
        {"hilog", [&] { return message_of(rt.run(hilog(c, std::nullopt))); }},
        {"fport", [&] { return message_of(rt.run(c.fport(tcp1, tcp1))); }},
        {"rport", [&] { return message_of(rt.run(c.rport(tcp1, tcp1))); }},
        {"install", [&] { return message_of(rt.run(c.install(packages, false, false))); }},
        {"uninstall", [&] { return message_of(rt.run(c.uninstall("com.example.app", false, false))); }},
        {"file_send", [&] { return message_of(rt.run(c.file_send("a", "b", {}))); }},
        {"file_recv", [&] { return message_of(rt.run(c.file_recv("a", "b", {}))); }},
    };
    std::vector<std::pair<std::string, std::string>> outcomes;
    // Run in table order on the same client, so a command that disturbed the session would show in
    // the outcomes after it.
    for (const auto& [name, run] : commands) outcomes.emplace_back(name, run());
    return outcomes;
}

TEST(ConnectDevice, RefusedLeavesTheClientClosedUntilALaterConnectSucceeds) {
    // Declared before the client, so that on an early return the client and the run time are
    // destroyed first and the server last.
    std::optional<FakeServer> revived;
    Runtime rt;
    std::unique_ptr<AsyncHdcClient> client;
    std::uint16_t port = 0;
    {
        FakeServer first(Script().handshake());
        port = first.port();
        client = open_client(rt, first.address());
        ASSERT_TRUE(client);
    }  // nothing listens on the port any more

    // The old connection is dropped before the new one is tried, so a refusal leaves the client
    // with no stream at all.
    EXPECT_EQ(message_of(rt.run(client->connect_device("dev1"))), REFUSED);
    EXPECT_FALSE(has_stream(*client));
    EXPECT_EQ(state(*client), SessionState::Closed);
    for (const auto& [name, message] : outcomes_of_own_connection_commands(rt, *client))
        EXPECT_EQ(message, "Not connected to HDC server") << name;

    // The client goes back to the address it was opened with, so the new server has to take over
    // the same port.
    revived.emplace(Script().handshake().expect().send(reply("dev1\n")).drain(), port);
    auto status = rt.run(client->connect_device("dev1"));
    ASSERT_TRUE(status) << status.error().message();
    auto ids = rt.run(list_targets(*client));
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(ids.value(), std::vector<std::string>{"dev1"});
    client.reset();
    const auto& log = revived->finish()[0];
    ASSERT_EQ(log.packets.size(), 2u);  // nothing of the refused period reached the new server
    EXPECT_EQ(key_field(log.packets[0]), "dev1" + std::string(28, '\0'));
    EXPECT_EQ(log.packets[1], "list targets");
}

TEST(ConnectDevice, FailedHandshakeLeavesTheNewConnectionUnusable) {
    // The second connection is accepted and then closed without a server record, which makes the
    // handshake fail after the connect has succeeded.
    FakeServer server({
        Script().handshake().drain(),
        Script().close(),
        Script().handshake().expect().send(reply("dev1\n")).drain(),
    });
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    EXPECT_EQ(message_of(rt.run(client->connect_device("dev1"))), "I/O error: early eof");
    // Here the stream is still held and the state is Opened, not Closed as after a refusal.
    // Commands are refused all the same, because only a finished handshake makes a connection
    // ready.
    EXPECT_TRUE(has_stream(*client));
    EXPECT_EQ(state(*client), SessionState::Opened);
    for (const auto& [name, message] : outcomes_of_own_connection_commands(rt, *client))
        EXPECT_EQ(message, "Not connected to HDC server") << name;

    // Selecting again replaces the half-opened connection, with no need for a new client.
    ASSERT_TRUE(rt.run(client->connect_device("dev1")));
    auto ids = rt.run(list_targets(*client));
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(ids.value(), std::vector<std::string>{"dev1"});
    client.reset();
    const auto& logs = server.finish();
    EXPECT_TRUE(logs[0].client_closed);
    EXPECT_EQ(logs[2].packets.size(), 2u);
}

}  // namespace
}  // namespace vessik::testing
