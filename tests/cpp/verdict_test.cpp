/*
 * Checks how the text of a server's reply becomes a verdict: done, failed, or device not found. A
 * reply can repeat paths and names the caller sent, and these may contain "fail" themselves, so
 * the first tests pin how such echoes are blotted out and how failure markers are then looked for
 * in what remains. The next test pins the recognition of a missing device. The last four run whole
 * replies through the verdict for installs, transfers, forwards and plain output, which differ in
 * what they count as a failure.
 */
#include "client/rules/verdict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vessik {

// GoogleTest prints a failed comparison's verdict by this name.
inline void PrintTo(Verdict verdict, std::ostream* out) {
    // Each case returns, so the question mark is reached only by a value outside these names.
    // GoogleTest finds this function by argument-dependent lookup, so it must stay in the
    // namespace of Verdict.
    switch (verdict) {
        case Verdict::Done: *out << "Done"; return;
        case Verdict::Failed: *out << "Failed"; return;
        case Verdict::DeviceNotFound: *out << "DeviceNotFound"; return;
    }
    *out << "?";
}

namespace testing {
namespace {

using Texts = std::vector<std::string_view>;

struct VerdictCase {
    std::string reply;
    // Holds views, not copies. The rows build them from literals, which live for the whole run; a
    // view of a temporary string would dangle.
    Texts texts;
    Verdict verdict;
};

// Equal to blotted(1). Being a std::string, it lets + join it to the bare literals in the rows.
const std::string ONE_BLOT(1, '\x01');

std::string blotted(std::size_t n) { return std::string(n, '\x01'); }

// An echo is blotted unless that would cut through a word: "ail" inside "[Fail]" has letters on
// both sides and stays. An edge that is no word character cuts nothing, so "/ab/" is blotted even
// with a letter right after it. Matches are sought in the unchanged reply and their ranges merged:
// "/dir/fail" (9 bytes) and "/fail/x" (7) share 5 bytes of "/dir/fail/x", which leaves 11 blots.
TEST(MaskedReply, BlotsEveryEchoOfTheCallersTextsAndKeepsTheLength) {
    const struct {
        std::string reply;
        Texts texts;
        std::string masked;
    } cases[] = {
        {"", {}, ""},
        {"", {"x"}, ""},
        {"path:/a/fail.hap ok", {}, "path:/a/fail.hap ok"},
        {"path:/a/fail.hap ok", {""}, "path:/a/fail.hap ok"},  // an empty text blots nothing
        {"path:/a/fail.hap ok", {"/a/fail.hap"}, "path:" + blotted(11) + " ok"},
        {"x /p y /p", {"/p"}, "x " + blotted(2) + " y " + blotted(2)},  // every occurrence
        {"x:/a/a/a/ y", {"/a/a/"}, "x:" + blotted(7) + " y"},           // overlapping ones too
        {"/ab/ab/", {"/ab/"}, blotted(7)},
        {"--/dir/fail/x--", {"/dir/fail", "/fail/x"}, "--" + blotted(11) + "--"},  // found in the reply as it came
        {"aaaa", {"aa"}, "aaaa"},                                                  // each would split a word
        {"[Fail]failed", {"a"}, "[Fail]failed"},                                   // "a" splits the server's words
        {"[Fail]failed", {"ail"}, "[Fail]failed"},
        {"[Fail] a", {"a"}, "[Fail] " + ONE_BLOT},
        {"name:fail failed", {"fail"}, "name:" + blotted(4) + " failed"},             // "failed" is the server's word
        {"ab", {"abc"}, "ab"},                                                        // longer than the reply
        {std::string("p\0q", 3), {std::string_view("\0", 1)}, "p" + ONE_BLOT + "q"},  // a NUL between words
    };
    for (const auto& c : cases) {
        const std::string masked = masked_reply(c.reply, c.texts);
        EXPECT_EQ(masked, c.masked) << c.reply;
        // Also catches a row whose own expected text was given the wrong number of blots.
        EXPECT_EQ(masked.size(), c.reply.size()) << c.reply;
    }
}

TEST(ReportsMarker, LooksOnlyOutsideTheCallersTexts) {
    // Matching is case-sensitive, so "fail" does not find "[Fail]" and the bracketed form needs
    // its own entry.
    const std::vector<std::string_view> markers = {"[Fail]", "fail"};
    const struct {
        std::string reply;
        Texts texts;
        bool reported;
    } cases[] = {
        {"", {}, false},
        {"fail", {}, true},
        {"Fail", {}, false},  // case-sensitive
        {"[Fai", {}, false},
        {"/tmp/fail", {"/tmp/fail"}, false},
        {"/tmp/fail fail", {"/tmp/fail"}, true},
        {"/tmp/fail", {"/tmp/fa"}, true},    // the text ends inside a word
        {"/tmp/fa il", {"/tmp/fa"}, false},  // "il" alone is no marker
        {"[Fail]x", {"x"}, true},
        {"fail", {"fail"}, false},  // the whole reply is the echo
    };
    // With the text "/tmp/fa", the reply "/tmp/fail" is left unblotted, because the match ends
    // inside a word, and its "fail" is reported. In "/tmp/fa il" the match ends at a space, so it
    // is blotted and no marker remains.
    for (const auto& c : cases) EXPECT_EQ(reports_marker(c.reply, markers, c.texts), c.reported) << c.reply;
}

// The phrase must directly follow a "[Fail]" at the first byte, so one space or a line before it
// is enough to refuse. What comes after is free: "[Fail]No devices here" still counts.
TEST(ReportsMissingDevice, OnlyTheServersOwnReportAtTheStart) {
    const std::pair<std::string, bool> cases[] = {
        {"[Fail]Device not found: KEY", true},
        {"[Fail]Device not found", true},
        {"[Fail]No device connected", true},
        {"[Fail]No device", true},
        {"[Fail]No devices here", true},
        {"", false},
        {"[Fail]", false},
        {"[Fail]device not found: KEY", false},  // case-sensitive
        {"[Fail] Device not found: KEY", false},
        {"Device not found: KEY", false},
        {"[Info][Fail]Device not found: KEY", false},
        {"echo [Fail]Device not found", false},
        {"ok\n[Fail]No device connected", false},
        {"[Fail]Error opening file: No device space, path:/x", false},
    };
    for (const auto& [reply, missing] : cases) EXPECT_EQ(reports_missing_device(reply), missing) << reply;
}

// Takes the verdict function as a pointer, so installs and transfers share one loop. The forward
// and output verdicts take no caller texts and are looped over in their own tests.
void check_verdicts(const std::vector<VerdictCase>& cases, Verdict (*verdict)(std::string_view, CallerTexts)) {
    for (const auto& c : cases) EXPECT_EQ(verdict(c.reply, c.texts), c.verdict) << c.reply;
}

// Either spelling, "Fail" or "fail", means failure once the echoes are gone. With the text "fail",
// the reply "path:fail msg:uninstall fail failed" loses both single words but keeps "failed", so
// it is Failed. Done means only that no marker was found: an empty reply and a progress line are
// Done too. A missing device wins over Failed, though its report also contains "Fail".
TEST(InstallVerdict, FailOrfailOutsideTheCallersTexts) {
    using enum Verdict;
    const std::vector<VerdictCase> cases = {
        {"[Info]App install path:/tmp/test_install_failure_x/app.hap msg:install bundle successfully.\nAppMod finish\n",
         {"/tmp/test_install_failure_x/app.hap"},
         Done},
        {"[Info]App install path:/w/FailoverTests/app.hap msg:install bundle successfully.\n",
         {"/w/FailoverTests/app.hap"},
         Done},
        {"[Info]App install path:/a/x.hap msg:install bundle successfully.\n"
         "[Info]App install path:/b/failing.hap msg:install bundle successfully.\n",
         {"/a/x.hap", "/b/failing.hap"},
         Done},
        {"[Info]App uninstall bundle:com.example.failsafe msg:uninstall bundle successfully.\nAppMod finish\n",
         {"com.example.failsafe"},
         Done},
        {"[Info]App uninstall path: msg:uninstall bundle successfully.\nAppMod finish\n",
         {"com.example.failsafe"},
         Done},
        {"AppMod finish\n", {}, Done},
        {"", {}, Done},
        {"[Fail]App install path:/tmp/test_install_failure_x/app.hap msg:install failed",
         {"/tmp/test_install_failure_x/app.hap"},
         Failed},
        {"[Info]App install path:/a/x.hap msg:error: failed to install bundle. code:9568289.\nAppMod finish\n",
         {"/a/x.hap"},
         Failed},
        {"[Info]App uninstall path: msg:error: failed to uninstall bundle. error: bundle com.example.failsafe is not "
         "installed.\nAppMod finish\n",
         {"com.example.failsafe"},
         Failed},
        {"[Fail]Not any installation package was found", {}, Failed},
        {"Fail", {}, Failed},
        {"[Info]App install path:/a/x.hap msg:install bundle successfully.\n"
         "[Info]App install path:/b/y.hap msg:error: failed to install bundle.\n",
         {"/a/x.hap", "/b/y.hap"},
         Failed},                                           // one package of two
        {"[Fail]App install path:a msg:x", {"a"}, Failed},  // a one-letter path
        {"[Info]App uninstall path:fail msg:uninstall fail failed", {"fail"}, Failed},
        {"[Info]App uninstall path:fail msg:uninstall bundle successfully.", {"fail"}, Done},
        {"[Info]Install in progress 50% /tmp/failures/app.hap\n", {"/tmp/failures/app.hap"}, Done},  // progress line
        {"[Fail]Device not found: KEY", {}, DeviceNotFound},
        {"[Fail]No device connected", {"/tmp/fail.hap"}, DeviceNotFound},
        {"[Fail]Device not found: fail", {"fail"}, DeviceNotFound},
    };
    check_verdicts(cases, install_verdict);
}

// Narrower than the install rule: "Fail" counts only in brackets, so a bare "Failed" is Done here,
// while lower-case "fail" still counts anywhere outside the echoes. The texts "a" and "f" cannot
// hide the marker in "[Fail]Error opening file", since blotting them there would split words.
TEST(TransferVerdict, BracketedFailOrfailOutsideTheCallersTexts) {
    using enum Verdict;
    const std::vector<VerdictCase> cases = {
        {"FileTransfer finish, Size:10, File count = 1, time:1ms rate:10.00kB/s",
         {"fail_report.txt", "/data/r.txt"},
         Done},
        {"[Info]Transfer in progress 100%\nFileTransfer finish, Size:10, path:/data/fail_report.txt",
         {"fail_report.txt", "/data/fail_report.txt"},
         Done},
        {"[Info]Transfer path:/home/u/failures/log.txt in progress 0%\n",
         {"/home/u/failures/log.txt", "/data/log.txt"},
         Done},  // progress through a "failures" dir
        {"[Info]Transfer in progress 0%\n", {}, Done},
        {"Transfer finish", {}, Done},
        {"Fail", {}, Done},  // "Fail" alone is no transfer marker
        {"Failed", {}, Done},
        {"", {}, Done},
        {"[Fail]Error opening file: no such file or directory, path:/tmp/fail_report.txt",
         {"/tmp/fail_report.txt", "/data/x"},
         Failed},
        {"[Fail]Transfer failed after 5 of 10 bytes: connection lost", {"/tmp/a", "/data/b"}, Failed},
        {"[Info]Transfer in progress 0%\ntransfer failed", {}, Failed},
        {"[Fail]Error opening file: missing path, path:fail", {"fail"}, Failed},
        {"error: open failed, path:/tmp/failures/x", {"/tmp/failures/x"}, Failed},
        {"[Fail]Error opening file: denied, path:a", {"a", "f"}, Failed},  // one-letter paths
        {"[Fail]Device not found: KEY", {"/tmp/a", "/data/b"}, DeviceNotFound},
        {"[Fail]No device connected", {}, DeviceNotFound},
    };
    check_verdicts(cases, transfer_verdict);
}

// Only the start is judged, so a forward rule that names /tmp/fail later in the reply needs no
// blotting. Missing-device replies begin with "[Fail]" as well, so they must be told apart before
// the general case.
TEST(ForwardVerdict, AReplyBeginningWithBracketedFailIsAFailure) {
    using enum Verdict;
    const std::pair<std::string, Verdict> cases[] = {
        {"Forwardport result:OK", Done},
        {"Remove forward ruler success, ruler:localfilesystem:/tmp/fail tcp:80", Done},
        {"ok [Fail]", Done},  // only at the start
        {"Fail", Done},
        {"[Fail", Done},
        {"", Done},
        {"[Fail]Forward port result: task already exists: tcp:1 tcp:2", Failed},
        {"[Fail]Remove forward ruler failed, ruler is not exist tcp:1 tcp:2", Failed},
        {"[Fail]", Failed},
        {"[Fail]Device not found: KEY", DeviceNotFound},
        {"[Fail]No device connected", DeviceNotFound},
    };
    for (const auto& [reply, verdict] : cases) EXPECT_EQ(forward_verdict(reply), verdict) << reply;
}

// A command may print anything, so neither "fail" nor a leading "[Fail]" makes its output a
// failure, and no row expects Failed. Even the missing-device report is ignored when another line
// comes before it.
TEST(OutputVerdict, OnlyAMissingDeviceIsReported) {
    using enum Verdict;
    const std::pair<std::string, Verdict> cases[] = {
        {"", Done},
        {"hello\n", Done},
        {"[Fail]hdcsim: the rule patterns failed on this command", Done},
        {"cat: fail: No such file or directory\n", Done},
        {"ls\n[Fail]Device not found: KEY", Done},
        {"[Fail]Device not found: KEY", DeviceNotFound},
        {"[Fail]No device connected", DeviceNotFound},
    };
    for (const auto& [reply, verdict] : cases) EXPECT_EQ(output_verdict(reply), verdict) << reply;
}

}  // namespace
}  // namespace testing
}  // namespace vessik
