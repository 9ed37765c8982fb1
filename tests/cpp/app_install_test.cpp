#include "client/rules/app_install.hpp"

#include "client/rules/file_transfer.hpp"
#include "test_support.hpp"

namespace vessik::testing {
namespace {

// Each option brings its own trailing space and the packages are joined by single spaces, so an
// empty list leaves the text ending in a space.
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

// As for install, the space before the package belongs to the prefix, and an empty package still
// gives a command.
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
        {"Success", true},        {"install bundle successfully", true},
        {"unsuccessful", true},   {"Failed", true},
        {"install failed", true}, {"[Fail]", true},
        {"SUCCESS", false},       {"FAIL", false},
        {"50%", false},           {"", false},
    };
    for (const auto& [reply_text, ends] : cases)
        EXPECT_EQ(contains_marker(reply_text, INSTALL_MARKERS), ends) << reply_text;
}

// The collection rule is tabled with the collector; these keep its real timing.
TEST(Install, EachReplyHasItsOwnLimitAndSilenceIsNoErrorOnTheWire) {
    const Operation install = [](AsyncHdcClient& c) {
        static const std::vector<std::string> packages{"a.hap", "b.hsp"};
        return c.install(packages, true, false);
    };
    const std::string command = "install -r a.hap b.hsp";
    check_scripted_calls({
        {"replies within the limit, then a marker", install,
         after_command()
             .send(reply("A"))
             .pause(125ms)
             .send(reply("B"))
             .pause(125ms)
             .send(reply("C"))
             .pause(125ms)
             .send(reply("Success"))
             .drain(),
         "ABCSuccess", command},
        {"silence after the command", install, after_command().drain(), "", command},
    });
}

TEST(Uninstall, ReturnsTheSingleReplyUnchangedWithoutLimit) {
    FakeServer server(Script()
                          .handshake()
                          .expect()
                          .send(reply("[Fail]uninstall failed"))
                          .send(reply("second reply"))
                          .expect()
                          .pause(PAST_SHORT_LIMITS)
                          .send(reply("Success"))
                          .drain());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    EXPECT_EQ(outcome(rt.run(client->uninstall("com.example.app", true, true))), "[Fail]uninstall failed");
    EXPECT_EQ(outcome(rt.run(read_response(*client))), "second reply");  // exactly one reply was read
    // The server holds this reply back past the short limits, so a limited read would give an
    // error here.
    EXPECT_EQ(outcome(rt.run(client->uninstall("", false, false))), "Success");
    client.reset();
    const auto& log = server.finish()[0];
    // The handshake answer is packet 0, so the commands start at index 1.
    ASSERT_EQ(log.packets.size(), 3u);
    EXPECT_EQ(log.packets[1], "uninstall -k -s com.example.app");
    EXPECT_EQ(log.packets[2], "uninstall ");
}

}  // namespace
}  // namespace vessik::testing
