#include "protocol/packet.hpp"

#include "test_support.hpp"

namespace vessik::testing {
namespace {

TEST(FramePacket, HeaderIsBigEndianLengthOfPayload) {
    // "list targets" has 12 characters, hence 0x0C. The explicit length of 4 is needed because the
    // header contains zero bytes, at which a plain literal would end.
    EXPECT_EQ(frame_packet("list targets"), std::string("\x00\x00\x00\x0C", 4) + "list targets");
    // Framing accepts an empty payload, although the scanner refuses the same four bytes when they
    // are received.
    EXPECT_EQ(frame_packet(""), std::string(4, '\0'));
    EXPECT_TRUE(frame_packet(std::string(MAX_PACKET_SIZE, 'a')));
    EXPECT_FALSE(frame_packet(std::string(MAX_PACKET_SIZE + 1, 'a')));
}

// The parser over what a receive buffer may hold: it reports the first
// packet only and says how much of the front that packet takes.
TEST(ScanPacket, ReportsTheFrontPacketOnly) {
    using S = PacketScan::Status;
    struct Case {
        std::string bytes;
        S status;
        std::size_t wanted;
        std::uint32_t length;
        std::size_t consumed;  // for Complete and the refusals
    } cases[] = {
        {"", S::NeedMore, 4, 0, 0},
        {bytes("\x00\x00\x00"), S::NeedMore, 4, 0, 0},
        {bytes("\x00\x00\x00\x05"
               "ab"),
         S::NeedMore, 9, 5, 0},
        {bytes("\x00\x00\x00\x02"
               "OK"),
         S::Complete, 6, 2, 6},
        {bytes("\x00\x00\x00\x02"
               "OK\x00\x00\x00\x01x"),
         S::Complete, 6, 2, 6},
        {bytes("\x00\x07\xFC\x00"), S::NeedMore, 4 + MAX_PACKET_SIZE, MAX_PACKET_SIZE, 0},
        {bytes("\x00\x00\x00\x00"
               "rest"),
         S::ZeroLength, 4, 0, 4},
        {bytes("\x00\x07\xFC\x01"
               "rest"),
         S::Oversized, 4, 523265, 4},
        {bytes("\xFF\xFF\xFF\xFF"), S::Oversized, 4, 4294967295u, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
        const PacketScan scan = scan_packet({data, c.bytes.size()});
        EXPECT_EQ(scan.status, c.status);
        EXPECT_EQ(scan.wanted, c.wanted);
        EXPECT_EQ(scan.length, c.length);
        if (scan.status != S::NeedMore) {
            EXPECT_EQ(scan.consumed(), c.consumed);
        }
    }
}

TEST(RefusedPacket, ZeroThenSizeMessages) {
    // The values are status, wanted and length, and only the oversized message uses the length.
    // 4294967295 checks that it is printed as unsigned.
    EXPECT_EQ(refused_packet_error({PacketScan::Status::ZeroLength, 4, 0}).message(),
              "Protocol error: Received zero-length packet");
    EXPECT_EQ(refused_packet_error({PacketScan::Status::Oversized, 4, 4294967295u}).message(),
              "Protocol error: Packet size 4294967295 exceeds maximum 523264");
}

// Reading from a live socket: the server sends the raw bytes, the client reads packets.
struct WireRead {
    std::string name;
    std::string bytes;
    std::vector<std::string> expected;  // payloads, then the error message of the last read
};

class ReadFromWire : public ::testing::TestWithParam<WireRead> {};

// The last entry of expected is the error of the final read, so the list must not be empty. The
// entries before it are payloads that must arrive in order.
TEST_P(ReadFromWire, PayloadsThenError) {
    const auto& c = GetParam();
    FakeServer server(Script().handshake().send(c.bytes).pause(50ms).close());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    // Written as i + 1 < size() because size() - 1 would wrap round for an empty list.
    for (std::size_t i = 0; i + 1 < c.expected.size(); ++i) {
        auto payload = rt.run(read_response_bytes(*client));
        ASSERT_TRUE(payload) << payload.error().message();
        EXPECT_EQ(payload.value(), c.expected[i]);
    }
    EXPECT_EQ(message_of(rt.run(read_response_bytes(*client))), c.expected.back());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadFromWire,
    ::testing::Values(WireRead{"TwoPacketsBackToBack",
                               std::string("\x00\x00\x00\x02OK\x00\x00\x00\x01x", 11),
                               {"OK", "x", "I/O error: early eof"}},
                      WireRead{"ZeroLength", std::string(4, '\0'), {"Protocol error: Received zero-length packet"}},
                      WireRead{"Oversized",
                               std::string("\x00\x07\xFC\x01", 4),
                               {"Protocol error: Packet size 523265 exceeds maximum 523264"}},
                      WireRead{"EofInsideHeader", std::string("\x00\x00", 2), {"I/O error: early eof"}},
                      WireRead{"EofInsidePayload",
                               std::string("\x00\x00\x00\x05"
                                           "ab",
                                           6),
                               {"I/O error: early eof"}},
                      WireRead{"EofBeforeHeader", "", {"I/O error: early eof"}}),
    [](const auto& info) { return info.param.name; });

TEST(ReadFromWire, OversizedPayloadStaysUnreadInTheStream) {
    // After the rejected header, the next read takes the rejected payload's first bytes as a header.
    FakeServer server(Script().handshake().send(std::string("\x00\x07\xFC\x01", 4) + packet("next")).pause(50ms));
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    EXPECT_EQ(message_of(rt.run(read_response_bytes(*client))),
              "Protocol error: Packet size 523265 exceeds maximum 523264");
    EXPECT_EQ(rt.run(read_response_bytes(*client)).value(), "next");
}

TEST(WritePacket, MaximumPayloadRoundTrips) {
    // Exactly the maximum, sent as a command and returned as a reply, which shows that the limit
    // itself is allowed in both directions.
    const std::string big(MAX_PACKET_SIZE, 'z');
    FakeServer server(Script().handshake().expect().send(packet(big)));
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    ASSERT_TRUE(rt.run(send_command(*client, big)));
    auto back = rt.run(read_response_bytes(*client));
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), big);
    const auto& logs = server.finish();
    ASSERT_EQ(logs[0].packets.size(), 2u);
    EXPECT_EQ(logs[0].packets[1], big);
}

TEST(WritePacket, OversizedCommandSendsNothing) {
    FakeServer server(Script().handshake().drain());
    Runtime rt;
    {
        // The client lives only in this block, so its connection is closed before the log is
        // collected and a late packet could not be missed.
        auto client = open_client(rt, server.address());
        ASSERT_TRUE(client);
        // The size is checked before anything is written, so the peer is not left with part of a
        // packet.
        EXPECT_EQ(message_of(rt.run(send_command(*client, std::string(MAX_PACKET_SIZE + 1, 'a')))),
                  "Buffer error: Data size 523265 exceeds maximum packet size 523264");
    }
    EXPECT_EQ(server.finish()[0].packets.size(), 1u);  // the handshake answer only
}

TEST(WritePacket, PeerClosedIsAnErrorNotASignal) {
    FakeServer server(Script().handshake().close());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    // Waits for the server's script to end, so that the connection is closed on its side before
    // the writes start.
    server.finish();
    // The first write may still be accepted by the kernel; a later one reports the reset.
    Status status = success();
    // Stops at the first failure. The bound of 50 writes of 100000 bytes keeps the test from
    // running forever if no error is reported. On POSIX systems such a write can also raise
    // SIGPIPE, which would end the whole test program.
    for (int i = 0; i < 50 && status; ++i) status = rt.run(send_command(*client, std::string(100000, 'x')));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), HdcError::Kind::Io);
}

// One read waits as often as the pieces need: a header cut in two, and a
// payload larger than the first receive buffer, arriving over several pauses.
TEST(ReadFromWire, PacketInPiecesIsReadWholeByOneRead) {
    for (const std::string& payload : {std::string("pieces"), std::string(150000, 'p') + "end"}) {
        const std::string whole = packet(payload);
        // For "pieces" the packet is 4 + 6 = 10 bytes and the cut is at 5, so the parts have 2, 3
        // and 5 bytes. The second part completes the header and brings one byte of payload.
        const std::size_t cut = whole.size() / 2;
        FakeServer server(Script()
                              .handshake()
                              .send(whole.substr(0, 2))
                              .pause(30ms)
                              .send(whole.substr(2, cut - 2))
                              .pause(30ms)
                              .send(whole.substr(cut))
                              .pause(100ms));
        Runtime rt;
        auto client = open_client(rt, server.address());
        ASSERT_TRUE(client);
        // The two pauses before the last part take about 60 ms, so the two seconds are only a
        // guard: a read that waits for too much fails instead of hanging.
        auto read = rt.run(read_response_bytes(*client, deadline_after(2s)));
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read.value(), payload);
    }
}

}  // namespace
}  // namespace vessik::testing
