/*
 * Runs the reply collection under two sets of rules, one for file transfers and one for installs,
 * which differ in markers, time limit and what silence means. Each row feeds events in order and
 * names the action expected after each, then the text left in the output. An action marked cut
 * short ends the call while a reply may still be on its way.
 */
#include "client/collect_replies.hpp"

#include "client/app_install.hpp"
#include "client/file_transfer.hpp"
#include "collector_table.hpp"
#include "test_support.hpp"

namespace vessik::testing {
namespace {

// Each reply is searched alone, so "Transfer fin" and "ish" join in the output but never match as
// a marker. Silence and a decoding error cut the call short; an early end of stream or a
// zero-length packet fails it without that mark. Text collected before a failure stays in the
// output.
TEST(ReplyCollection, FileTransferRules) {
    const std::string READ = "read strict 60000ms";
    check_collector(
        {
            {"progress then a marker", {{text("10%"), READ}, {text("FileTransfer finish"), "finish"}},
             "10%FileTransfer finish"},
            {"a marker in the first reply", {{text("Transfer finish"), "finish"}}, "Transfer finish"},
            {"Fail alone does not end a transfer",
             {{text("Fail"), READ}, {text("Failed"), READ}, {text("[Fail]no space"), "finish"}},
             "FailFailed[Fail]no space"},
            {"lower-case fail ends it", {{text("upload failed"), "finish"}}, "upload failed"},
            {"only the reply just read is searched",
             {{text("Transfer fin"), READ}, {text("ish"), READ}, {text(""), "finish"}}, "Transfer finish"},
            {"an empty first reply gives the empty text", {{text(""), "finish"}}, ""},
            {"an empty reply ends the collection", {{text("10%"), READ}, {text(""), "finish"}}, "10%"},
            {"silence after progress gives the progress, cut short", {{text("10%"), READ}, {expired, "finish, cut short"}},
             "10%"},
            {"silence with nothing collected", {{expired, "fail, cut short: Operation timed out"}}, ""},
            {"end of stream fails the call", {{text("10%"), READ}, {early_eof, "fail: I/O error: early eof"}}, "10%"},
            {"a decoding error fails the call and cuts it short",
             {{text("10%"), READ},
              {bad_utf8, "fail, cut short: UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"}},
             "10%"},
            {"a zero-length packet is a read failure",
             {{zero_length, "fail: Protocol error: Received zero-length packet"}}, ""},
        },
        READ,
        [](TextSink& out) {
            // OnSilence::Fail applies only while nothing has been collected: after "10%" the same
            // silence finishes with that text.
            return std::make_unique<ReplyCollection>(out, FILE_TRANSFER_MARKERS, FILE_TRANSFER_REPLY_LIMIT,
                                                     OnSilence::Fail);
        });
}

// "Failed" ends an install, though it does not end a file transfer, because the two use different
// markers.
TEST(ReplyCollection, InstallRules) {
    const std::string READ = "read strict 30000ms";
    check_collector(
        {
            {"replies up to the marker", {{text("A"), READ}, {text("B success"), "finish"}}, "AB success"},
            {"a failure report ends it as a result", {{text("Failed: no space"), "finish"}}, "Failed: no space"},
            {"silence with nothing gives the empty text", {{expired, "finish, cut short"}}, ""},
            {"silence after a reply gives that reply", {{text("50%"), READ}, {expired, "finish, cut short"}}, "50%"},
            {"an empty reply ends it", {{text("A"), READ}, {text(""), "finish"}}, "A"},
        },
        READ,
        [](TextSink& out) {
            // With OnSilence::EmptyText an install that hears nothing finishes with an empty
            // result instead of a timeout error.
            return std::make_unique<ReplyCollection>(out, INSTALL_MARKERS, INSTALL_REPLY_LIMIT, OnSilence::EmptyText);
        });
}

}  // namespace
}  // namespace vessik::testing
