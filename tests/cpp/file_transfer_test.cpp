#include "client/rules/file_transfer.hpp"

#include "test_support.hpp"

namespace vessik::testing {
namespace {

// The values fill FileTransferOptions by position, and in the command they appear as -a, -sync, -z
// and -m in that order. They are four bools, so two swapped arguments still compile and only the
// expected text would show it.
FileTransferOptions flags(bool hold_timestamp, bool sync_mode, bool compress, bool mode_sync) {
    return {hold_timestamp, sync_mode, compress, mode_sync};
}

TEST(FileTransferCommandText, OptionWordsInFixedOrderThenThePaths) {
    const std::string local = "local.txt";
    const std::string remote = "/data/local/tmp/remote.txt";
    struct Case {
        bool send;
        std::string first, second;  // in command order
        FileTransferOptions options;
        std::string text;
    } cases[] = {
        {true, local, remote, {}, "file send local.txt /data/local/tmp/remote.txt"},
        {false, remote, local, {}, "file recv /data/local/tmp/remote.txt local.txt"},
        {true, local, remote, flags(false, false, true, false), "file send -z local.txt /data/local/tmp/remote.txt"},
        {true, local, remote, flags(true, false, false, false), "file send -a local.txt /data/local/tmp/remote.txt"},
        {true, local, remote, flags(false, true, false, false), "file send -sync local.txt /data/local/tmp/remote.txt"},
        {true, local, remote, flags(false, false, false, true), "file send -m local.txt /data/local/tmp/remote.txt"},
        {true, local, remote, flags(true, true, true, true),
         "file send -a -sync -z -m local.txt /data/local/tmp/remote.txt"},
        {false, remote, local, flags(false, false, true, true), "file recv -z -m /data/local/tmp/remote.txt local.txt"},
        {false, remote, local, flags(true, true, false, false),
         "file recv -a -sync /data/local/tmp/remote.txt local.txt"},
        {false, remote, local, flags(true, false, true, false), "file recv -a -z /data/local/tmp/remote.txt local.txt"},
        {true, "my file.txt", "/data/my dir/", {}, "file send my file.txt /data/my dir/"},  // unquoted
        {true, "-z", "\"q\"", {}, "file send -z \"q\""},
    };
    for (const auto& c : cases) {
        auto text = c.send ? file_send_command_text(c.first, c.second, c.options)
                           : file_recv_command_text(c.first, c.second, c.options);
        EXPECT_EQ(outcome(text), c.text);
    }
}

// Invalid path pairs, in command order.
const std::pair<std::string, std::string> INVALID_PATHS[] = {
    {"", "remote"},
    {"local", ""},
    {"", ""},
    {bytes("lo\0cal"), "remote"},
    {"local", bytes("re\0mote")},
    {bytes("\0"), bytes("\0")},
};

TEST(FileTransferCommandText, EmptyPathOrZeroByteIsRejected) {
    for (const auto& [first, second] : INVALID_PATHS) {
        for (bool send : {true, false}) {
            // Sending is tried with the four options set and receiving with none, so the same
            // error is expected with and without option words.
            auto text = send ? file_send_command_text(first, second, flags(true, true, true, true))
                             : file_recv_command_text(first, second, {});
            EXPECT_EQ(outcome(text), "error: Protocol error: Invalid file path") << first << "|" << second;
        }
    }
}

TEST(FileTransfer, InvalidPathsSendNothing) {
    // The script answers one command only. A refused call that did write something would use up
    // that answer and add a packet to the log.
    FakeServer server(after_command().send(reply("FileTransfer finish")).drain());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    for (const auto& [first, second] : INVALID_PATHS) {
        EXPECT_EQ(outcome(rt.run(client->file_send(first, second, {}))), "error: Protocol error: Invalid file path");
        EXPECT_EQ(outcome(rt.run(client->file_recv(first, second, {}))), "error: Protocol error: Invalid file path");
    }
    // Twelve refused calls, six pairs in both directions, come before this one. Its success shows
    // that the connection is still usable after them.
    EXPECT_EQ(outcome(rt.run(client->file_recv("/data/a", "a", flags(false, false, true, false)))),
              "FileTransfer finish");
    // The client goes first, which closes the connection, so the log read next covers its whole
    // life.
    client.reset();
    const auto& log = server.finish()[0];
    // Packet 0 is the handshake answer and packet 1 the valid command. A larger count would mean
    // that a refused path got out.
    ASSERT_EQ(log.packets.size(), 2u);
    EXPECT_EQ(log.packets[1], "file recv -z /data/a a");
}

// Case decides here: "Failed" goes on while "upload failed" ends the transfer. "[Fail]" counts
// only with its closing bracket, whereas "[fail]" already matches through its lower-case word.
TEST(FileTransferMarkers, CaseSensitiveSubstrings) {
    const std::pair<std::string, bool> cases[] = {
        {"FileTransfer finish", true},
        {"Transfer finish", true},
        {"[Fail]no such file", true},
        {"upload failed", true},
        {"xfailx", true},
        {"10%", false},
        {"Fail", false},
        {"Failed", false},
        {"FAIL", false},
        {"[fail]", true},
        {"[Fail", false},
        {"transfer finish", false},
        {"Transfer finished", true},
        {"", false},
    };
    for (const auto& [reply_text, ends] : cases)
        EXPECT_EQ(contains_marker(reply_text, FILE_TRANSFER_MARKERS), ends) << reply_text;
}

// The collection rule is tabled with the collector; these keep its real timing.
TEST(FileTransfer, EachReplyHasItsOwnLimitOnTheWire) {
    const Operation send = [](AsyncHdcClient& c) { return c.file_send("local.txt", "/data/remote.txt", {}); };
    const std::string command = "file send local.txt /data/remote.txt";
    check_scripted_calls({
        {"progress within the limit, then a marker", send,
         after_command()
             .send(reply("1%"))
             .pause(125ms)
             .send(reply("2%"))
             .pause(125ms)
             .send(reply("3%"))
             .pause(125ms)
             .send(reply("Transfer finish"))
             .drain(),
         "1%2%3%Transfer finish", command},
        {"silence after progress", send, after_command().send(reply("10%")).drain(), "10%", command},
        {"silence after the command", send, after_command().drain(), "error: Operation timed out", command},
    });
}

}  // namespace
}  // namespace vessik::testing
