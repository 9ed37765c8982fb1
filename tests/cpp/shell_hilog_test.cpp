#include "client/shell_hilog.hpp"

#include <functional>

#include "test_support.hpp"

namespace vessik::testing {
namespace {

// Reply limits well apart from the follow-up limit, so a pause between them
// tells the two reads apart even on a busy machine.
TimeLimits spread_limits() {
    TimeLimits limits = short_limits();
    limits.shell_reply = 600ms;
    limits.hilog_reply = 600ms;
    limits.shell_follow_up = 50ms;
    return limits;
}
constexpr auto BETWEEN_LIMITS = 250ms;

struct ReplyCase {
    std::string name;
    Script script;
    std::string expected;              // the output, or "error: " and the message
    std::optional<std::string> next;   // what the next read finds on the connection
};

using Operation = std::function<Task<Result<std::string>>(AsyncHdcClient&)>;

void check_cases(const std::vector<ReplyCase>& cases, const Operation& operation) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.script);
        Runtime rt;
        auto client = open_client(rt, server.address(), spread_limits());
        ASSERT_TRUE(client);
        EXPECT_EQ(outcome(rt.run(operation(*client))), c.expected);
        if (c.next) {
            EXPECT_EQ(outcome(rt.run(client->read_response(deadline_after(1s)))), *c.next);
        }
    }
}

TEST(CommandTexts, ArgumentsInsertedUnchanged) {
    EXPECT_EQ(shell_command_text("ls -l /data"), "shell ls -l /data");
    EXPECT_EQ(shell_command_text(""), "shell ");
    EXPECT_EQ(shell_command_text("echo 'a  b' \"$X\""), "shell echo 'a  b' \"$X\"");
    EXPECT_EQ(hilog_command_text(std::nullopt), "hilog");
    EXPECT_EQ(hilog_command_text(""), "hilog ");
    EXPECT_EQ(hilog_command_text("-t app -x"), "hilog -t app -x");
}

TEST(CommandTexts, GoOverTheWireAsOnePacketEach) {
    Script script = Script().handshake();
    for (int i = 0; i < 4; ++i) script.expect().send(empty_reply());
    FakeServer server(script.drain());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    EXPECT_EQ(outcome(rt.run(client->shell(""))), "");
    EXPECT_EQ(outcome(rt.run(client->shell("ls -l /data"))), "");
    EXPECT_EQ(outcome(rt.run(client->hilog(std::nullopt))), "");
    EXPECT_EQ(outcome(rt.run(client->hilog(""))), "");
    client.reset();
    const auto& log = server.finish()[0];
    ASSERT_EQ(log.packets.size(), 5u);
    EXPECT_EQ(log.packets[1], "shell ");
    EXPECT_EQ(log.packets[2], "shell ls -l /data");
    EXPECT_EQ(log.packets[3], "hilog");
    EXPECT_EQ(log.packets[4], "hilog ");
}

TEST(Shell, ReplyRules) {
    const std::string replacement = "\uFFFD";
    check_cases(
        {
            {"replies appended until an empty reply, later ones left",
             after_command().send(reply("a\nb")).send(reply("c")).send(empty_reply()).send(reply("after")).drain(),
             "a\nbc", "after"},
            {"an empty first reply gives the empty text",
             after_command().send(empty_reply()).send(reply("after")).drain(), "", "after"},
            {"a reply not ending a line gets another full reply limit",
             after_command().send(reply("abc")).pause(BETWEEN_LIMITS).send(reply("def")).send(empty_reply()).drain(),
             "abcdef", std::nullopt},
            {"after a line end, silence past the follow-up limit ends the output",
             after_command().send(reply("a\n")).pause(BETWEEN_LIMITS).send(reply("late")).drain(), "a\n", "late"},
            {"a zero character ends a reply like a line end",
             after_command().send(reply(bytes("a\0"))).pause(BETWEEN_LIMITS).send(reply("late")).drain(),
             bytes("a\0"), "late"},
            {"follow-up: a known code is removed",
             after_command().send(reply("line1\n")).send(packet(bytes("\x01\x00line2"))).send(empty_reply())
                 .drain(),
             "line1\nline2", std::nullopt},
            {"follow-up: codes 1001 and 3003 are removed too",
             after_command()
                 .send(reply("a\n"))
                 .send(packet("\xE9\x03x\n"))
                 .send(reply("b\n"))
                 .send(packet("\xBB\x0By"))
                 .send(empty_reply())
                 .drain(),
             "a\nx\nb\ny", std::nullopt},
            {"follow-up: without a code the packet is kept whole",
             after_command().send(reply("line1\n")).send(packet("line2")).send(empty_reply()).drain(),
             "line1\nline2", std::nullopt},
            {"follow-up: 03 00 is no code and stays",
             after_command().send(reply("a\n")).send(packet(bytes("\x03\x00x"))).send(empty_reply()).drain(),
             bytes("a\n\x03\x00x"), std::nullopt},
            {"follow-up: a code alone is the empty reply and ends the output at once",
             after_command()
                 .send(reply("line1\n"))
                 .send(packet(bytes("\x01\x00")))
                 .pause(BETWEEN_LIMITS)
                 .send(reply("late"))
                 .drain(),
             "line1\n", "late"},
            {"follow-up: code 1001 alone ends the output as well",
             after_command().send(reply("line1\n")).send(packet("\xE9\x03")).pause(BETWEEN_LIMITS)
                 .send(reply("late")).drain(),
             "line1\n", "late"},
            {"follow-up: a one-byte packet is appended whole",
             after_command().send(reply("a\n")).send(packet("\x01")).send(empty_reply()).drain(), "a\n\x01",
             std::nullopt},
            {"follow-up: invalid UTF-8 becomes U+FFFD",
             after_command().send(reply("a\n")).send(packet(bytes("\x01\x00" "b\xFF" "c\xE2\x82"))).send(empty_reply())
                 .drain(),
             "a\nb" + replacement + "c" + replacement, std::nullopt},
            {"follow-up: two invalid bytes, no code, two replacements",
             after_command().send(reply("a\n")).send(packet("\xFF\xFE")).send(empty_reply()).drain(),
             "a\n" + replacement + replacement, std::nullopt},
            {"after a follow-up, reading goes on under the reply limit, even after a line end",
             after_command()
                 .send(reply("a\n"))
                 .send(packet(bytes("\x01\x00" "b\n")))
                 .pause(BETWEEN_LIMITS)
                 .send(reply("c"))
                 .send(empty_reply())
                 .drain(),
             "a\nb\nc", std::nullopt},
            {"follow-up: end of stream is not reported",
             after_command().send(reply("a\n")).close(), "a\n", std::nullopt},
            {"follow-up: a zero-length packet is not reported",
             after_command().send(reply("a\n")).send(packet("")).drain(), "a\n", std::nullopt},
            {"strict decoding error drops the output",
             after_command().send(reply("ok")).send(packet(bytes("\x01\x00\xFF"))).drain(),
             "error: UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0", std::nullopt},
            {"strict decoding error after a follow-up",
             after_command().send(reply("a\n")).send(packet(bytes("\x01\x00" "b")))
                 .send(packet(bytes("\x01\x00\xC3"))).drain(),
             "error: UTF-8 error: incomplete utf-8 byte sequence from index 0", std::nullopt},
            {"end of stream in a reply read drops the output",
             after_command().send(reply("partial")).close(), "error: I/O error: early eof", std::nullopt},
            {"a zero-length reply packet fails the operation",
             after_command().send(reply("a")).send(packet("")).drain(),
             "error: Protocol error: Received zero-length packet", std::nullopt},
        },
        [](AsyncHdcClient& c) { return c.shell("ls"); });
}

TEST(Hilog, ReplyRules) {
    check_cases(
        {
            {"replies appended within the reply limit, with no follow-up read",
             after_command().send(reply("a\n")).pause(BETWEEN_LIMITS).send(reply("b\n")).send(empty_reply()).drain(),
             "a\nb\n", std::nullopt},
            {"an empty reply ends at once, later ones left",
             after_command().send(reply("a")).send(empty_reply()).send(reply("b")).drain(), "a", "b"},
            {"an empty first reply gives the empty text, not a time-out",
             after_command().send(empty_reply()).drain(), "", std::nullopt},
            {"after a line end every reply is still decoded strictly",
             after_command().send(reply("a\n")).send(packet(bytes("\x01\x00\xFF"))).drain(),
             "error: UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0", std::nullopt},
            {"end of stream drops the output",
             after_command().send(reply("partial")).close(), "error: I/O error: early eof", std::nullopt},
        },
        [](AsyncHdcClient& c) { return c.hilog(std::nullopt); });
}

// The silent branches wait the whole (short) reply limit; nothing shorter ends them.
TEST(ShellHilog, SilenceAfterTheCommand) {
    const TimeLimits limits = short_limits();
    struct Case {
        std::string name;
        std::string reply_before;
        Operation operation;
        std::string expected;
        Duration limit;
    } cases[] = {
        {"shell, nothing", "", [](AsyncHdcClient& c) { return c.shell("sleep 9"); }, "", limits.shell_reply},
        {"shell, text", reply("partial"), [](AsyncHdcClient& c) { return c.shell("x"); }, "partial",
         limits.shell_reply},
        {"hilog, nothing", "", [](AsyncHdcClient& c) { return c.hilog(std::nullopt); },
         "error: Operation timed out", limits.hilog_reply},
        {"hilog, text", reply("log line\n"), [](AsyncHdcClient& c) { return c.hilog("-x"); }, "log line\n",
         limits.hilog_reply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(after_command().send(c.reply_before).drain());
        Runtime rt;
        auto client = open_client(rt, server.address(), limits);
        ASSERT_TRUE(client);
        const auto start = Clock::now();
        EXPECT_EQ(outcome(rt.run(c.operation(*client))), c.expected);
        EXPECT_GE(Clock::now() - start, c.limit - 20ms);
    }
}

}  // namespace
}  // namespace vessik::testing
