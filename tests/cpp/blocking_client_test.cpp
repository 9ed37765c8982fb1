#include "refused.hpp"
#include "blocking/blocking_client.hpp"

#include <stdexcept>

#include "client/rules/channel_handshake.hpp"
#include "test_support.hpp"

namespace vessik::testing {
namespace {

// GoogleTest's ASSERT macros need a function returning void, so a failed creation is thrown
// instead and fails the calling test with the client's own message.
BlockingHdcClient create_client(const std::string& address) {
    auto created = BlockingHdcClient::create(address, short_limits());
    if (!created) throw std::runtime_error("create failed: " + created.error().message());
    return std::move(created).value();
}

// fport and rport as the module calls them: both node texts parsed first.
template <class Operation>
Result<std::string> forward(BlockingHdcClient& client, Operation operation, std::string_view first,
                            std::string_view second) {
    auto nodes = parse_forward_nodes(first, second);
    // A bad node text returns here, before the client is touched, so nothing is sent and its
    // connection stays as it was.
    if (!nodes) return std::move(nodes).error();
    return client.run(operation, nodes->first, nodes->second);
}

TEST(BlockingCreate, FailuresLeaveNoClient) {
    std::string bad_banner = server_record();
    bad_banner[7] = 'X';
    FakeServer wrong_banner(Script().handshake(bad_banner));
    FakeServer silent(Script().pause(PAST_SHORT_LIMITS));
    const std::pair<std::string, std::string> cases[] = {
        {unused_address(), REFUSED},
        {wrong_banner.address(),
         "Invalid banner: expected 'OHOS HDC', got [79, 72, 79, 83, 32, 72, 68, 88, 0, 0, 0, 0]"},
        {silent.address(), "Operation timed out"},
        {"localhost", "I/O error: invalid socket address"},
    };
    for (const auto& [address, message] : cases)
        EXPECT_EQ(message_of(BlockingHdcClient::create(address, short_limits())), message) << address;
    // The rejected record was never answered.
    EXPECT_TRUE(wrong_banner.finish()[0].packets.empty());
}

TEST(BlockingClient, EveryOperationInOneSession) {
    FakeServer server({
        // Opened by create; closed by connect_device.
        Script().handshake().expect().send(reply("dev1\r\ndev2\n")).drain(),
        // The device connection; the server ends it before the removal.
        Script()
            .handshake()
            .expect()
            .send(reply("total 0\n"))
            .send(empty_reply())
            .expect()
            .send(reply("log line\n"))
            .send(empty_reply())
            .expect()
            .send(reply("Forwardport result:OK"))
            .expect()
            .send(reply("[Fail]port in use"))
            .expect()
            .send(reply("install bundle successfully"))
            .expect()
            .send(reply("uninstall bundle successfully"))
            .expect()
            .send(reply("FileTransfer finish"))
            .expect()
            .send(reply("[Fail]no such file"))
            .expect()
            .send(reply("Target is dev1\n")),
        // The private connection of fport_remove.
        Script().handshake().expect().send(reply("Remove forward ruler success")).drain(),
    });
    {
        auto client = create_client(server.address());
        auto ids = client.run([](AsyncHdcClient& hdc) { return list_targets(hdc); });
        ASSERT_TRUE(ids) << ids.error().message();
        EXPECT_EQ(ids.value(), (std::vector<std::string>{"dev1", "dev2"}));
        auto connected = client.run(&AsyncHdcClient::connect_device, "dev1");
        ASSERT_TRUE(connected) << connected.error().message();
        StringSink shell_output;
        ASSERT_TRUE(client.run([&](AsyncHdcClient& hdc) { return hdc.shell("ls /data", shell_output); }));
        EXPECT_EQ(shell_output.take(), "total 0\n");
        EXPECT_EQ(outcome(client.run([](AsyncHdcClient& hdc) { return hilog(hdc, std::nullopt); })), "log line\n");
        EXPECT_EQ(outcome(forward(client, &AsyncHdcClient::fport, "tcp:+080", "tcp:8080")), "Forwardport result:OK");
        EXPECT_EQ(outcome(forward(client, &AsyncHdcClient::rport, "tcp:9090", "localabstract:sock")),
                  "[Fail]port in use");
        const std::vector<std::string> packages{"a.hap"};
        EXPECT_EQ(outcome(client.run(&AsyncHdcClient::install, packages, false, true)), "install bundle successfully");
        EXPECT_EQ(outcome(client.run(&AsyncHdcClient::uninstall, "com.example.app", true, false)),
                  "uninstall bundle successfully");
        EXPECT_EQ(outcome(client.run(&AsyncHdcClient::file_send, "l.txt", "/data/r.txt",
                                     FileTransferOptions{.sync_mode = true, .compress = true})),
                  "FileTransfer finish");
        EXPECT_EQ(outcome(client.run(&AsyncHdcClient::file_recv, "/data/r.txt", "l.txt",
                                     FileTransferOptions{.hold_timestamp = true, .mode_sync = true})),
                  "[Fail]no such file");
        EXPECT_EQ(outcome(client.run(&AsyncHdcClient::wait_for_device)), "dev1");
        EXPECT_EQ(outcome(client.run(&AsyncHdcClient::fport_remove, "tcp:80 tcp:8080")),
                  "Remove forward ruler success");
    }
    const auto& logs = server.finish();
    ASSERT_EQ(logs[0].packets.size(), 2u);
    EXPECT_EQ(key_field(logs[0].packets[0]), std::string(32, '\0'));
    EXPECT_EQ(logs[0].packets[1], "list targets");
    EXPECT_TRUE(logs[0].client_closed);
    EXPECT_EQ(key_field(logs[1].packets.at(0)), "dev1" + std::string(28, '\0'));
    EXPECT_EQ(std::vector<std::string>(logs[1].packets.begin() + 1, logs[1].packets.end()),
              (std::vector<std::string>{
                  "shell ls /data",
                  "hilog",
                  "fport tcp:80 tcp:8080",
                  "rport tcp:9090 localabstract:sock",
                  "install -s a.hap",
                  "uninstall -k com.example.app",
                  "file send -sync -z l.txt /data/r.txt",
                  "file recv -a -m /data/r.txt l.txt",
                  "wait",
              }));
    ASSERT_EQ(logs[2].packets.size(), 2u);
    EXPECT_EQ(key_field(logs[2].packets[0]), std::string(32, '\0'));
    EXPECT_EQ(logs[2].packets[1], "fport rm tcp:80 tcp:8080");
    EXPECT_TRUE(logs[2].client_closed);
}

TEST(BlockingClient, FailuresLeaveTheClientUsable) {
    // A bad reply and silence each cut a call short: the next command goes out on a new connection.
    FakeServer server({Script().handshake().expect().send(packet(std::string("\x01\x00\xFF", 3))).drain(),
                       Script().handshake().expect().drain(),  // hilog below hears nothing
                       Script().handshake().expect().send(reply("still working")).drain()});
    {
        auto client = create_client(server.address());
        // Node texts are checked before anything is sent, the first argument first.
        EXPECT_EQ(outcome(forward(client, &AsyncHdcClient::fport, "abc", "tcp:x")),
                  "error: Protocol error: Invalid forward node format: abc");
        EXPECT_EQ(outcome(forward(client, &AsyncHdcClient::fport, "tcp:1", "tcp:x")),
                  "error: Protocol error: Invalid TCP port: x");
        EXPECT_EQ(outcome(forward(client, &AsyncHdcClient::rport, "jdwp:", "abc")),
                  "error: Protocol error: Invalid JDWP pid: ");
        EXPECT_EQ(outcome(forward(client, &AsyncHdcClient::rport, "tcp:1", "ark:1@2")),
                  "error: Protocol error: Invalid ark format: expected pid@tid@debugger, got 1@2");
        EXPECT_EQ(outcome(client.run(&AsyncHdcClient::file_send, "", "r", FileTransferOptions{})),
                  "error: Protocol error: Invalid file path");
        EXPECT_EQ(outcome(client.run([](AsyncHdcClient& hdc) { return shell(hdc, "cat bad"); })),
                  "error: UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0");
        EXPECT_EQ(outcome(client.run([](AsyncHdcClient& hdc) { return hilog(hdc, "-x"); })),
                  "error: Operation timed out");
        EXPECT_EQ(outcome(client.run(&AsyncHdcClient::uninstall, "com.example.app", false, false)), "still working");
    }
    const auto& logs = server.finish();
    const char* commands[] = {"shell cat bad", "hilog -x", "uninstall com.example.app"};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(logs[i].packets.size(), 2u);
        EXPECT_EQ(logs[i].packets[1], commands[i]);
        EXPECT_TRUE(logs[i].client_closed);  // the last one by destroying the client
    }
}

// Selecting a device gives up the old connection before the new one is accepted. When the new
// handshake is rejected the client has neither, and it stays unconnected until a later selection
// succeeds.
TEST(BlockingClient, FailedDeviceSelectionUntilALaterOneSucceeds) {
    std::string bad_banner = server_record();
    bad_banner[0] = 'o';
    FakeServer server({
        Script().handshake().drain(),
        Script().handshake(bad_banner),
        Script().handshake().expect().send(reply("dev9\n")).drain(),
    });
    {
        auto client = create_client(server.address());
        const auto list_ids = [](AsyncHdcClient& hdc) { return list_targets(hdc); };
        EXPECT_EQ(message_of(client.run(&AsyncHdcClient::connect_device, "dev9")),
                  "Invalid banner: expected 'OHOS HDC', got [111, 72, 79, 83, 32, 72, 68, 67, 0, 0, 0, 0]");
        // Unlike after a timeout, a command does not open a connection by itself here. If it did,
        // it would use up the third script, which is meant for the second connect_device.
        EXPECT_EQ(message_of(client.run(list_ids)), "Not connected to HDC server");
        EXPECT_EQ(outcome(client.run(&AsyncHdcClient::wait_for_device)), "error: Not connected to HDC server");
        ASSERT_TRUE(client.run(&AsyncHdcClient::connect_device, "dev9"));
        auto ids = client.run(list_ids);
        ASSERT_TRUE(ids) << ids.error().message();
        EXPECT_EQ(ids.value(), std::vector<std::string>{"dev9"});
    }
    const auto& logs = server.finish();
    EXPECT_TRUE(logs[0].client_closed);
    EXPECT_TRUE(logs[1].packets.empty());
    // The handshake answer and the later list command; the two calls made while unconnected left
    // no packet here.
    EXPECT_EQ(logs[2].packets.size(), 2u);
    EXPECT_TRUE(logs[2].client_closed);
}

TEST(BlockingClient, DestroyingClosesTheConnectionAndSendsNothing) {
    FakeServer server(Script().handshake().drain());
    // The optional lets the test choose when the destructor runs, so the log can be read after it.
    std::optional<BlockingHdcClient> client(create_client(server.address()));
    client.reset();
    const auto& log = server.finish()[0];
    EXPECT_EQ(log.packets.size(), 1u);  // the handshake answer only
    EXPECT_TRUE(log.client_closed);
}

}  // namespace
}  // namespace vessik::testing
