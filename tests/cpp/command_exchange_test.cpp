#include "client/rules/reply_text.hpp"

#include "test_support.hpp"

namespace vessik::testing {
namespace {

TEST(KnownCommandCodes, ExactlyTheTwentyValues) {
    std::vector<int> known;
    for (int code = 0; code <= 0xFFFF; ++code)
        if (is_known_command_code(static_cast<std::uint16_t>(code))) known.push_back(code);
    EXPECT_EQ(known, (std::vector<int>{0,  1,  2,    4,    5,    6,    7,    8,    9,    10,
                                       13, 14, 1001, 1002, 1003, 2000, 2001, 3000, 3003, 3004}));
}

// read_response on one reply payload: code removal and strict decoding.
TEST(ReadResponse, RemovesAKnownCodeOnceAndDecodesStrictly) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\x09\x00hi", 4), "hi"},
        {"hi", "hi"},                                                      // 0x6968 is no code
        {std::string("\xE9\x03", 2), ""},                                  // 1001 alone
        {std::string("\x03\x00x", 3), std::string("\x03\x00x", 3)},        // 3 is not in the set
        {"\x07", "\x07"},                                                  // one byte: nothing removed
        {std::string("\x01\x00\x01\x00", 4), std::string("\x01\x00", 2)},  // removed at most once
        {std::string("\xBB\x0B"
                     "ab",
                     4),
         "ab"},  // 3003
        {std::string("\x0B\x00"
                     "ab",
                     4),
         std::string("\x0B\x00"
                     "ab",
                     4)},  // 11 is not
    };
    FakeServer server([&] {
        Script s;
        s.handshake();
        for (const auto& c : cases) s.send(packet(c.first));
        s.send(packet("\xFF\xFE")).send(packet(std::string("\x01\x00\xC3", 3))).pause(50ms);
        return s;
    }());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    for (const auto& [payload, text] : cases) {
        auto r = rt.run(read_response(*client));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r.value(), text);
    }
    // 3 is not a code, so "\x03\x00x" decodes to U+0003, U+0000, x.
    EXPECT_EQ(message_of(rt.run(read_response(*client))),
              "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(message_of(rt.run(read_response(*client))), "UTF-8 error: incomplete utf-8 byte sequence from index 0");
}

TEST(ReadResponseBytes, ReturnsThePayloadWhole) {
    FakeServer server(Script().handshake().send(packet(std::string("\x09\x00hi", 4))));
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    // The bytes 09 00, which read_response would remove as code 9, are kept here.
    EXPECT_EQ(rt.run(read_response_bytes(*client)).value(), std::string("\x09\x00hi", 4));
}

TEST(SendCommand, SendsTheTextAsOnePacket) {
    FakeServer server(Script().handshake().expect(2));
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    ASSERT_TRUE(rt.run(send_command(*client, "list targets")));
    // An empty command is still sent, as a header with no payload, and the server logs it as an
    // empty packet.
    ASSERT_TRUE(rt.run(send_command(*client, "")));
    const auto& log = server.finish()[0];
    ASSERT_EQ(log.packets.size(), 3u);
    EXPECT_EQ(log.packets[1], "list targets");
    EXPECT_EQ(log.packets[2], "");
}

TEST(CommandExchange, ServerCloseGivesIoErrorsAndTheClientStaysReady) {
    FakeServer server(Script().handshake().close());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    // Waits for the server's script to end, so the connection is already closed when the first
    // read starts.
    server.finish();
    EXPECT_EQ(message_of(rt.run(read_response(*client))), "I/O error: early eof");
    // No command has been sent, so the failed read leaves the session as it was, and the next read
    // meets the same error.
    EXPECT_EQ(state(*client), SessionState::Fresh);
    EXPECT_EQ(message_of(rt.run(read_response(*client))), "I/O error: early eof");
}

// A command too long for one packet is refused before anything is written:
// the connection stays in step and carries the next command.
TEST(CommandExchange, AnOversizedCommandSendsNothingAndKeepsTheConnection) {
    FakeServer server(Script().handshake().expect().send(reply("dev1\n")).drain());
    Runtime rt;
    {
        auto client = open_client(rt, server.address());
        ASSERT_TRUE(client);
        const std::string long_command(MAX_PACKET_SIZE, 'a');  // with "shell " before it: 6 bytes too long
        EXPECT_EQ(outcome(rt.run(shell(*client, long_command))),
                  "error: Buffer error: Data size 523270 exceeds maximum packet size 523264");
        // The size is checked with the prefix included, 523264 + 6 = 523270, and before any byte
        // goes out, so no reply is owed and the same connection can carry list_targets.
        EXPECT_EQ(state(*client), SessionState::InStep);
        auto ids = rt.run(list_targets(*client));
        ASSERT_TRUE(ids) << ids.error().message();
        EXPECT_EQ(ids.value(), std::vector<std::string>{"dev1"});
    }
    const auto& log = server.finish();
    ASSERT_EQ(log.size(), 1u);  // one connection
    // Packet 0 is compared with itself, so this checks only that exactly one command followed the
    // handshake answer.
    EXPECT_EQ(log[0].packets, (std::vector<std::string>{log[0].packets[0], "list targets"}));
}

}  // namespace
}  // namespace vessik::testing
