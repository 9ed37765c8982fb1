/*
 * Runs ShellToEnd through a table of reads: it gathers replies under no time limit until the empty
 * one.
 */
#include "client/rules/shell_to_end.hpp"

#include "rule_table.hpp"

namespace vessik::testing {
namespace {

const std::string WHOLE = "read text, no limit";

// A line end brings no follow-up read here, so "start\n" is followed by the same unlimited read as
// "done". An ended wait fails the call even after text, where ShellRule would finish with what it
// has; the text gathered so far stays in the output.
TEST(ShellToEnd, ReplyRules) {
    check_rule(
        {
            {"replies appended until the empty one, line ends or not",
             {{text("start\n"), WHOLE}, {text("done"), WHOLE}, {text("\n"), WHOLE}, {text(""), "finish"}},
             "start\ndone\n"},
            {"an empty first reply gives the empty text", {{text(""), "finish"}}, ""},
            {"a wait that ends without a reply (only a stopped call's does) cuts the call short",
             {{text("partial"), WHOLE}, {expired, "fail, cut short: Operation timed out"}},
             "partial"},
            {"a strict decoding error cuts the call short",
             {{bad_utf8, "fail, cut short: UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"}},
             ""},
            {"an I/O error leaves the connection as it is",
             {{text("a"), WHOLE}, {early_eof, "fail, broken: I/O error: early eof"}},
             "a"},
            {"a refused header cuts the call short",
             {{zero_length, "fail, cut short: Protocol error: Received zero-length packet"}},
             ""},
        },
        WHOLE, [] { return std::make_unique<ShellToEnd>(); });
}

}  // namespace
}  // namespace vessik::testing
