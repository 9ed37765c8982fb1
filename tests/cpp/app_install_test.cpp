#include "client/app_install.hpp"

#include "client/file_transfer.hpp"
#include "test_support.hpp"

namespace vessik::testing {
namespace {

std::string empty_reply() { return packet(std::string("\x01\x00", 2)); }

TEST(InstallCommandText, OptionsInFixedOrderThenPackages) {
    struct Case {
        std::vector<std::string> packages;
        bool replace, shared;
        std::string text;
    } cases[] = {
        {{"app.hap"}, false, false, "install app.hap"},
        {{"app.hap"}, true, false, "install -r app.hap"},
        {{"app.hap"}, false, true, "install -s app.hap"},
        {{"a.hap", "b.hsp"}, true, true, "install -r -s a.hap b.hsp"},
        {{}, false, false, "install "},
        {{}, true, false, "install -r "},
        {{}, true, true, "install -r -s "},
        {{"my app.hap", "-x"}, false, false, "install my app.hap -x"},  // unquoted, unchecked
    };
    for (const auto& c : cases) EXPECT_EQ(install_command_text(c.packages, c.replace, c.shared), c.text);
}

TEST(UninstallCommandText, OptionsInFixedOrderThenPackage) {
    struct Case {
        std::string package;
        bool keep_data, shared;
        std::string text;
    } cases[] = {
        {"com.example.app", false, false, "uninstall com.example.app"},
        {"com.example.app", true, false, "uninstall -k com.example.app"},
        {"com.example.app", false, true, "uninstall -s com.example.app"},
        {"com.example.app", true, true, "uninstall -k -s com.example.app"},
        {"", false, false, "uninstall "},
        {"", true, false, "uninstall -k "},
        {"a b", false, false, "uninstall a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(uninstall_command_text(c.package, c.keep_data, c.shared), c.text);
}

TEST(InstallMarkers, CaseSensitiveSubstrings) {
    const std::pair<std::string, bool> cases[] = {
        {"Success", true},       {"install bundle successfully", true},
        {"unsuccessful", true},  {"Failed", true},
        {"install failed", true}, {"[Fail]", true},
        {"SUCCESS", false},      {"FAIL", false},
        {"50%", false},          {"", false},
    };
    for (const auto& [reply_text, ends] : cases) EXPECT_EQ(contains_marker(reply_text, INSTALL_MARKERS), ends) << reply_text;
}

TEST(Install, CollectsRepliesUntilAMarkerAndSilenceIsNoError) {
    struct Case {
        std::string name;
        Script script;
        std::string expected;
        std::optional<std::string> next;
    } cases[] = {
        {"replies up to the marker", after_command().send(reply("A")).send(reply("B success")).send(reply("late"))
             .drain(),
         "AB success", "late"},
        {"a failure report ends it as a result", after_command().send(reply("Failed: no space")).send(reply("late"))
             .drain(),
         "Failed: no space", "late"},
        {"silence with nothing gives the empty text", after_command().drain(), "", std::nullopt},
        {"silence after a reply gives that reply", after_command().send(reply("50%")).drain(), "50%", std::nullopt},
        {"an empty reply ends it", after_command().send(reply("A")).send(empty_reply()).send(reply("after")).drain(),
         "A", "after"},
        {"every reply gets its own limit",
         after_command().send(reply("A")).pause(125ms).send(reply("B")).pause(125ms).send(reply("C")).pause(125ms)
             .send(reply("Success")).drain(),
         "ABCSuccess", std::nullopt},
        {"a read failure discards the replies", after_command().send(reply("A")).close(),
         "error: I/O error: early eof", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.script);
        Runtime rt;
        auto client = open_client(rt, server.address());
        ASSERT_TRUE(client);
        const std::vector<std::string> packages{"a.hap", "b.hsp"};
        EXPECT_EQ(outcome(rt.run(client->install(packages, true, false))), c.expected);
        if (c.next) {
            EXPECT_EQ(outcome(rt.run(client->read_response(deadline_after(1s)))), *c.next);
        }
        client.reset();
        EXPECT_EQ(server.finish()[0].packets.at(1), "install -r a.hap b.hsp");
    }
}

TEST(Uninstall, ReturnsTheSingleReplyUnchangedWithoutLimit) {
    FakeServer server(Script()
                          .handshake()
                          .expect()
                          .send(reply("[Fail]uninstall failed"))
                          .send(reply("second reply"))
                          .expect()
                          .pause(400ms)  // past every short limit
                          .send(reply("Success"))
                          .drain());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    EXPECT_EQ(outcome(rt.run(client->uninstall("com.example.app", true, true))), "[Fail]uninstall failed");
    EXPECT_EQ(outcome(rt.run(client->read_response())), "second reply");  // exactly one reply was read
    EXPECT_EQ(outcome(rt.run(client->uninstall("", false, false))), "Success");
    client.reset();
    const auto& log = server.finish()[0];
    ASSERT_EQ(log.packets.size(), 3u);
    EXPECT_EQ(log.packets[1], "uninstall -k -s com.example.app");
    EXPECT_EQ(log.packets[2], "uninstall ");
}

}  // namespace
}  // namespace vessik::testing
