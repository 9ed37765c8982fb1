/*
 * Checks how shell and hilog turn a command into text, and how their rules decide after each read
 * whether to read on, finish or fail. The table tests hand a rule one read at a time and compare
 * its next step with a short description, along with the text gathered. The later tests run whole
 * calls against a scripted server, where real pauses show which time limit governed a read. A call
 * ended by an empty reply leaves its connection in step for the next command, while one ended by
 * silence is cut short.
 */
#include "client/rules/shell_hilog.hpp"

#include <cstring>
#include <functional>

#include "client/rules/app_install.hpp"
#include "rule_table.hpp"
#include "test_support.hpp"

namespace vessik::testing {
namespace {

// The argument follows one blank with no trimming or quoting, so an empty one still leaves the
// blank. For hilog a missing argument and an empty one differ: nullopt gives "hilog", the empty
// string gives "hilog " with its blank.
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
    // Each turn takes one command and answers with the empty reply, which ends the call in step,
    // so all four calls can share one connection.
    for (int i = 0; i < 4; ++i) script.expect().send(empty_reply());
    FakeServer server(script.drain());
    Runtime rt;
    auto client = open_client(rt, server.address());
    ASSERT_TRUE(client);
    EXPECT_EQ(outcome(rt.run(shell(*client, ""))), "");
    EXPECT_EQ(outcome(rt.run(shell(*client, "ls -l /data"))), "");
    EXPECT_EQ(outcome(rt.run(hilog(*client, std::nullopt))), "");
    EXPECT_EQ(outcome(rt.run(hilog(*client, ""))), "");
    // Dropping the client closes its socket, so the log describes a finished conversation. Packet
    // 0 is the handshake answer, which puts the four commands at 1 to 4.
    client.reset();
    const auto& log = server.finish()[0];
    ASSERT_EQ(log.packets.size(), 5u);
    EXPECT_EQ(log.packets[1], "shell ");
    EXPECT_EQ(log.packets[2], "shell ls -l /data");
    EXPECT_EQ(log.packets[3], "hilog");
    EXPECT_EQ(log.packets[4], "hilog ");
}

// The description of a next step names the form of the read and its limit. The rules below are
// built with the real limit constants, so this text also pins the shell and hilog reply limits at
// 5 s.
const std::string STRICT_READ = "read text 5000ms";
// A lenient read takes the packet raw: a leading code can be removed from it, and invalid UTF-8 is
// replaced instead of failing the call.
const std::string FOLLOW_UP = "read leniently 100ms";
const std::string UTF8_FAILURE = "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0";

// A reply ending in a line feed or a zero character leads to one short lenient read; after that
// packet the rule returns to strict reads, even if the packet ended a line itself. The codes
// removed there are two bytes, low byte first: 1 is 01 00, 1001 (0x3E9) is E9 03 and 3003 (0xBBB)
// is BB 0B. If nothing is left after the code, the packet counts as the empty reply.
TEST(ShellRule, ReplyRules) {
    // One replacement stands for each invalid sequence, not for each byte: FF FE gives two, but
    // the truncated E2 82 at the end of a packet gives one.
    const std::string replacement = "\uFFFD";
    // A row holds its name, the reads with the step expected after each, and the gathered text.
    // The last argument makes a rule rather than being one, because a rule remembers which read it
    // asked for: an early eof fails the call after a strict read, but quietly ends the output
    // after a follow-up.
    check_rule(
        {
            {"replies appended until an empty reply",
             {{text("a\nb"), STRICT_READ}, {text("c"), STRICT_READ}, {text(""), "finish"}},
             "a\nbc"},
            {"an empty first reply gives the empty text", {{text(""), "finish"}}, ""},
            {"a reply not ending a line is followed by another strict read",
             {{text("abc"), STRICT_READ}, {text("def"), STRICT_READ}, {text(""), "finish"}},
             "abcdef"},
            {"silence after the command is no error, but cuts the call short", {{expired, "finish, cut short"}}, ""},
            {"silence after text", {{text("partial"), STRICT_READ}, {expired, "finish, cut short"}}, "partial"},
            {"a line end brings the short follow-up read; its silence cuts the call short",
             {{text("a\n"), FOLLOW_UP}, {expired, "finish, cut short"}},
             "a\n"},
            {"a zero character ends a reply like a line end",
             {{text(bytes("a\0")), FOLLOW_UP}, {expired, "finish, cut short"}},
             bytes("a\0")},
            {"follow-up: a known code is removed, then strict reading goes on even after a line end",
             {{text("line1\n"), FOLLOW_UP},
              {raw(bytes("\x01\x00"
                         "line2\n")),
               STRICT_READ},
              {text("x"), STRICT_READ},
              {text(""), "finish"}},
             "line1\nline2\nx"},
            {"follow-up: codes 1001 and 3003 are removed too",
             {{text("a\n"), FOLLOW_UP},
              {raw("\xE9\x03x\n"), STRICT_READ},
              {text("b\n"), FOLLOW_UP},
              {raw("\xBB\x0By"), STRICT_READ},
              {text(""), "finish"}},
             "a\nx\nb\ny"},
            {"follow-up: without a code the packet is kept whole",
             {{text("line1\n"), FOLLOW_UP}, {raw("line2"), STRICT_READ}},
             "line1\nline2"},
            {"follow-up: 03 00 is no code and stays",
             {{text("a\n"), FOLLOW_UP}, {raw(bytes("\x03\x00x")), STRICT_READ}},
             bytes("a\n\x03\x00x")},
            {"follow-up: a code alone is the empty reply and ends the call in step",
             {{text("line1\n"), FOLLOW_UP}, {raw(bytes("\x01\x00")), "finish"}},
             "line1\n"},
            {"follow-up: code 1001 alone as well",
             {{text("line1\n"), FOLLOW_UP}, {raw("\xE9\x03"), "finish"}},
             "line1\n"},
            {"follow-up: a one-byte packet is appended whole",
             {{text("a\n"), FOLLOW_UP}, {raw("\x01"), STRICT_READ}},
             "a\n\x01"},
            {"follow-up: invalid UTF-8 becomes U+FFFD",
             {{text("a\n"), FOLLOW_UP},
              {raw(bytes("\x01\x00"
                         "b\xFF"
                         "c\xE2\x82")),
               STRICT_READ}},
             "a\nb" + replacement + "c" + replacement},
            {"follow-up: two invalid bytes, no code, two replacements",
             {{text("a\n"), FOLLOW_UP}, {raw("\xFF\xFE"), STRICT_READ}},
             "a\n" + replacement + replacement},
            {"follow-up: a failed read is not reported and keeps the connection",
             {{text("a\n"), FOLLOW_UP}, {early_eof, "finish, broken"}},
             "a\n"},
            {"follow-up: a refused header ends the output as it is, but cuts the call short",
             {{text("a\n"), FOLLOW_UP}, {zero_length, "finish, cut short"}},
             "a\n"},
            {"follow-up: an oversized header likewise",
             {{text("a\n"), FOLLOW_UP}, {oversized, "finish, cut short"}},
             "a\n"},
            {"a strict decoding error fails the call and cuts it short",
             {{text("ok"), STRICT_READ}, {bad_utf8, "fail, cut short: " + UTF8_FAILURE}},
             "ok"},
            {"an I/O error fails the call and leaves the connection",
             {{text("partial"), STRICT_READ}, {early_eof, "fail, broken: I/O error: early eof"}},
             "partial"},
            {"a refused header fails the call and cuts it short",
             {{zero_length, "fail, cut short: Protocol error: Received zero-length packet"}},
             ""},
            {"an oversized header after text likewise",
             {{text("a"), STRICT_READ},
              {oversized, "fail, cut short: Protocol error: Packet size 4294967280 exceeds maximum 523264"}},
             "a"},
        },
        STRICT_READ, [] { return std::make_unique<ShellRule>(SHELL_REPLY_LIMIT, SHELL_FOLLOW_UP_LIMIT); });
}

// Unlike shell, hilog gives a line end no meaning, and silence depends on what came before: with
// no text yet the call fails as timed out, with some text it succeeds with that text. Both cut the
// call short, since a late reply could still arrive.
TEST(HilogRule, ReplyRules) {
    check_rule(
        {
            {"replies appended, every one strict, no follow-up read",
             {{text("a\n"), STRICT_READ}, {text("b\n"), STRICT_READ}, {text(""), "finish"}},
             "a\nb\n"},
            {"an empty first reply gives the empty text, not a time-out", {{text(""), "finish"}}, ""},
            {"silence before any text is a time-out", {{expired, "fail, cut short: Operation timed out"}}, ""},
            {"silence after text gives the text",
             {{text("log\n"), STRICT_READ}, {expired, "finish, cut short"}},
             "log\n"},
            {"a strict decoding error cuts the call short",
             {{text("a\n"), STRICT_READ}, {bad_utf8, "fail, cut short: " + UTF8_FAILURE}},
             "a\n"},
            {"an I/O error fails the call",
             {{text("a"), STRICT_READ}, {early_eof, "fail, broken: I/O error: early eof"}},
             "a"},
            {"a refused header cuts the call short",
             {{text("a"), STRICT_READ}, {zero_length, "fail, cut short: Protocol error: Received zero-length packet"}},
             "a"},
        },
        STRICT_READ, [] { return std::make_unique<RepliesUntilMarker>(hilog_rule(HILOG_REPLY_LIMIT)); });
}

// A sink that keeps received text in a room of its own and frees the room
// on commit, as a sink that changes its storage does.
class MovingSink final : public TextSink {
public:
    // The pointer stays good only until the next prepare or commit, as both free the room it
    // points into.
    char* prepare(std::size_t n) override {
        room_ = std::make_unique<char[]>(n + 1);
        return room_.get();
    }
    // Needs a prepare before it, with n no larger than the size asked for there. The text is
    // copied out first and the room freed after, so a view into the room dangles from here on.
    void commit(std::size_t n, bool) override {
        text.append(room_.get(), n);
        room_.reset();
    }
    // Counts committed text only; bytes waiting in the room are not part of the output yet.
    std::size_t size() const noexcept override { return text.size(); }
    std::string text;

private:
    // Null except between a prepare and its commit.
    std::unique_ptr<char[]> room_;
};

// A rule reads what it needs of a reply before the reply joins the output
// (a sanitizer build sees any read after it): the line end of shell, the
// markers of install.
TEST(ReplyRules, ReadARepliesTextBeforeItJoinsTheOutput) {
    // Each expected step depends on the content of the reply: the line end asks for the follow-up,
    // its absence for a strict read, and the marker finishes the call. A rule that looked at the
    // wrong bytes would give another step.
    const struct {
        std::string text;
        std::function<std::unique_ptr<ReplyRule>()> make;
        std::string expected;
    } cases[] = {
        {"line\n", [] { return std::make_unique<ShellRule>(SHELL_REPLY_LIMIT, SHELL_FOLLOW_UP_LIMIT); }, FOLLOW_UP},
        {"no line end", [] { return std::make_unique<ShellRule>(SHELL_REPLY_LIMIT, SHELL_FOLLOW_UP_LIMIT); },
         STRICT_READ},
        {"install bundle successfully",
         [] {
             // The marker alone ends the call, without an empty reply after it. The choice for
             // silence plays no part, since this case has none.
             return std::make_unique<RepliesUntilMarker>(INSTALL_MARKERS, INSTALL_REPLY_LIMIT, OnSilence::EmptyText);
         },
         "finish"},
    };
    for (const auto& c : cases) {
        MovingSink sink;
        auto rule = c.make();
        // The text is placed in the sink's own room, and the payload below only points at it.
        // Committing therefore frees the very bytes the rule has to inspect.
        char* room = sink.prepare(c.text.size());
        std::memcpy(room, c.text.data(), c.text.size());
        // The test never commits the room itself, so the comparison of sink.text below also shows
        // that take_read did.
        EXPECT_EQ(describe(take_read(*rule, ReplyForm::Text, Payload{{room, c.text.size()}}, &sink)), c.expected);
        EXPECT_EQ(sink.text, c.text);
    }
}

// A pause ten times the follow-up limit and a reply limit three times the
// pause, so the pause tells the two reads apart even on a busy machine.
TimeLimits spread_limits() {
    TimeLimits limits = short_limits();
    limits.shell_reply = 3s;
    limits.hilog_reply = 3s;
    limits.shell_follow_up = 100ms;
    return limits;
}
// Leaves 900 ms of slack above the follow-up limit and 2 s below the reply limits.
constexpr auto BETWEEN_LIMITS = 1s;

// The rules with real pauses on a real connection.
TEST(ShellHilog, LimitsOnTheWire) {
    const Operation run_shell = [](AsyncHdcClient& c) { return shell(c, "ls"); };
    const Operation run_hilog = [](AsyncHdcClient& c) { return hilog(c, std::nullopt); };
    const std::string replacement = "\uFFFD";
    // In the third row the follow-up packet ends a line too, yet "c" comes a whole second later
    // and is still taken, because the read after a follow-up is strict. In the second row "late"
    // is missing from the output because the call ended about 100 ms after "a\n".
    check_scripted_calls(
        {
            {"shell: a reply not ending a line waits the reply limit", run_shell,
             after_command().send(reply("abc")).pause(BETWEEN_LIMITS).send(reply("def")).send(empty_reply()).drain(),
             "abcdef"},
            {"shell: after a line end, silence past the follow-up limit ends the output", run_shell,
             after_command().send(reply("a\n")).pause(BETWEEN_LIMITS).send(reply("late")).drain(), "a\n"},
            {"shell: a packet right after a line end is the lenient follow-up", run_shell,
             // In one write: the follow-up packet must be there, however late the server thread runs.
             after_command()
                 .send(reply("a\n") + packet("\xFF"
                                             "b\n"))
                 .pause(BETWEEN_LIMITS)
                 .send(reply("c"))
                 .send(empty_reply())
                 .drain(),
             "a\n" + replacement + "b\nc"},
            {"hilog: replies within the reply limit", run_hilog,
             after_command().send(reply("a\n")).pause(BETWEEN_LIMITS).send(reply("b\n")).send(empty_reply()).drain(),
             "a\nb\n"},
        },
        spread_limits());
}

// The silent branches wait the whole (short) reply limit; nothing shorter ends them.
TEST(ShellHilog, SilenceAfterTheCommand) {
    const TimeLimits limits = short_limits();
    struct Case {
        std::string name;
        // Raw bytes for the server to send. The empty string puts nothing on the wire, whereas an
        // empty reply would be a packet that ends the call at once.
        std::string reply_before;
        Operation operation;
        // As outcome() gives it, a failure starts with "error: ". Silence with no text is thus a
        // success with empty text for shell, but a failure for hilog.
        std::string expected;
        Duration limit;
    } cases[] = {
        {"shell, nothing", "", [](AsyncHdcClient& c) { return shell(c, "sleep 9"); }, "", limits.shell_reply},
        {"shell, text", reply("partial"), [](AsyncHdcClient& c) { return shell(c, "x"); }, "partial",
         limits.shell_reply},
        {"hilog, nothing", "", [](AsyncHdcClient& c) { return hilog(c, std::nullopt); }, "error: Operation timed out",
         limits.hilog_reply},
        {"hilog, text", reply("log line\n"), [](AsyncHdcClient& c) { return hilog(c, "-x"); }, "log line\n",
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
        // Only a lower bound, with 20 ms of tolerance, so a slow machine cannot fail it; a call
        // that ended on a shorter limit would.
        EXPECT_GE(Clock::now() - start, c.limit - 20ms);
    }
}

// A burst of replies that are all there at once is taken by a loop, not by
// one more stack frame per packet: debug and sanitizer builds overflowed
// their stack on a few thousand.
TEST(ShellHilog, ManyBufferedRepliesInOneCall) {
    constexpr int REPLIES = 100000;
    std::string burst;
    // No reply ends a line, so shell stays on strict reads throughout and never turns to the
    // lenient follow-up.
    for (int i = 0; i < REPLIES; ++i) burst += reply("a");
    burst += empty_reply();
    // The two operations run different rule classes, so each gets the burst on a server of its
    // own.
    for (const Operation& operation : {Operation([](AsyncHdcClient& c) { return shell(c, "yes"); }),
                                       Operation([](AsyncHdcClient& c) { return hilog(c, std::nullopt); })}) {
        FakeServer server(after_command().send(burst).drain());
        Runtime rt;
        TimeLimits limits = short_limits();
        limits.shell_reply = limits.hilog_reply = 5s;  // a sanitizer build is slow
        auto client = open_client(rt, server.address(), limits);
        ASSERT_TRUE(client);
        EXPECT_EQ(outcome(rt.run(operation(*client))), std::string(REPLIES, 'a'));
    }
}

}  // namespace
}  // namespace vessik::testing
