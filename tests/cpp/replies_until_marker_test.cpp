#include "client/rules/replies_until_marker.hpp"

#include "client/rules/app_install.hpp"
#include "client/rules/file_transfer.hpp"
#include "client/rules/single_reply.hpp"
#include "rule_table.hpp"
#include "test_support.hpp"

namespace vessik::testing {
namespace {

TEST(RepliesUntilMarker, FileTransferRules) {
    const std::string READ = "read text 60000ms";
    check_rule(
        {
            {"progress then a marker",
             {{text("10%"), READ}, {text("FileTransfer finish"), "finish"}},
             "10%FileTransfer finish"},
            {"a marker in the first reply", {{text("Transfer finish"), "finish"}}, "Transfer finish"},
            {"Fail alone does not end a transfer",
             {{text("Fail"), READ}, {text("Failed"), READ}, {text("[Fail]no space"), "finish"}},
             "FailFailed[Fail]no space"},
            {"lower-case fail ends it", {{text("upload failed"), "finish"}}, "upload failed"},
            {"only the reply just read is searched",
             {{text("Transfer fin"), READ}, {text("ish"), READ}, {text(""), "finish"}},
             "Transfer finish"},
            {"an empty first reply gives the empty text", {{text(""), "finish"}}, ""},
            {"an empty reply ends the collection", {{text("10%"), READ}, {text(""), "finish"}}, "10%"},
            {"silence after progress gives the progress, cut short",
             {{text("10%"), READ}, {expired, "finish, cut short"}},
             "10%"},
            {"silence with nothing collected", {{expired, "fail, cut short: Operation timed out"}}, ""},
            {"end of stream fails the call",
             {{text("10%"), READ}, {early_eof, "fail, broken: I/O error: early eof"}},
             "10%"},
            {"a decoding error fails the call and cuts it short",
             {{text("10%"), READ},
              {bad_utf8, "fail, cut short: UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"}},
             "10%"},
            {"a refused header fails the call and cuts it short",
             {{text("10%"), READ}, {zero_length, "fail, cut short: Protocol error: Received zero-length packet"}},
             "10%"},
        },
        READ, [] {
            return std::make_unique<RepliesUntilMarker>(FILE_TRANSFER_MARKERS, FILE_TRANSFER_REPLY_LIMIT,
                                                        OnSilence::Fail);
        });
}

TEST(RepliesUntilMarker, InstallRules) {
    const std::string READ = "read text 30000ms";
    check_rule(
        {
            {"replies up to the marker", {{text("A"), READ}, {text("B success"), "finish"}}, "AB success"},
            {"a failure report ends it as a result", {{text("Failed: no space"), "finish"}}, "Failed: no space"},
            {"silence with nothing gives the empty text", {{expired, "finish, cut short"}}, ""},
            {"silence after a reply gives that reply", {{text("50%"), READ}, {expired, "finish, cut short"}}, "50%"},
            {"an empty reply ends it", {{text("A"), READ}, {text(""), "finish"}}, "A"},
            {"an oversized header cuts it short",
             {{oversized, "fail, cut short: Protocol error: Packet size 4294967280 exceeds maximum 523264"}},
             ""},
        },
        READ, [] {
            return std::make_unique<RepliesUntilMarker>(INSTALL_MARKERS, INSTALL_REPLY_LIMIT, OnSilence::EmptyText);
        });
}

// The commands answered by one packet: one read without a limit, and only a
// refused header leaves the stream out of step.
TEST(SingleReply, ReplyRules) {
    const std::string READ = "read kept, no limit";
    check_rule(
        {
            {"the one reply finishes in step",
             {{raw(bytes("\x01\x00"
                         "DEV1\n")),
               "finish"}},
             ""},
            {"a reply that is not UTF-8 was read whole: it fails in step",
             {{raw(bytes("\x01\x00\xFF")), "fail: UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"}},
             ""},
            {"an I/O error leaves the connection", {{early_eof, "fail, broken: I/O error: early eof"}}, ""},
            {"a zero-length header cuts the call short",
             {{zero_length, "fail, cut short: Protocol error: Received zero-length packet"}},
             ""},
            {"an oversized header likewise",
             {{oversized, "fail, cut short: Protocol error: Packet size 4294967280 exceeds maximum 523264"}},
             ""},
        },
        READ, [] { return std::make_unique<SingleReply>(); });
}

TEST(SingleReply, TheTextHasItsCodeRemovedAndStaysWhereItLies) {
    const std::string payload = bytes(
        "\x01\x00"
        "DEV1\n");
    SingleReply rule;
    ASSERT_EQ(describe(take_read(rule, ReplyForm::Kept, Payload{payload}, nullptr)), "finish");
    EXPECT_EQ(rule.text(), "DEV1\n");
    EXPECT_EQ(rule.text().data(), payload.data() + 2);
}

}  // namespace
}  // namespace vessik::testing
