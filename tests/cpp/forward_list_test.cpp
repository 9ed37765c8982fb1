#include "client/rules/forward_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vessik::testing {
namespace {

TEST(ForwardListTasks, EachListedTaskInTheFormFportRmAccepts) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"[Empty]", {}},
        {"[Empty]\n", {}},
        {"", {}},
        {"\n\n", {}},
        {"tcp:8080 tcp:8081    [Forward]\n", {"tcp:8080 tcp:8081"}},
        {"tcp:9000 tcp:9001    [Reverse]\n", {"tcp:9000 tcp:9001"}},
        {"tcp:1 tcp:2    [Forward]\n"
         "tcp:3 localabstract:sock    [Reverse]\n"
         "jdwp:12 tcp:4    [Forward]\n",
         {"tcp:1 tcp:2", "tcp:3 localabstract:sock", "jdwp:12 tcp:4"}},
        {"tcp:1 tcp:2    [Forward]\r\ntcp:3 tcp:4    [Forward]\r\n", {"tcp:1 tcp:2", "tcp:3 tcp:4"}},
        {"tcp:1 tcp:2    [Forward]", {"tcp:1 tcp:2"}},                                            // no final newline
        {"localfilesystem:/tmp/a b tcp:80    [Forward]\n", {"localfilesystem:/tmp/a b tcp:80"}},  // a name with a blank
        {"tcp:80 localfilesystem:/tmp/a  b    [Forward]\n", {"tcp:80 localfilesystem:/tmp/a  b"}},
        {"tcp:80 ark:1@2@dbg    [Forward]\n", {"tcp:80 ark:1@2@dbg"}},
        {"tcp:+080 tcp:1    [Forward]\n", {"tcp:+080 tcp:1"}},  // the text as listed
        {"tcp:1 tcp:2\n", {"tcp:1 tcp:2"}},                     // no direction column
        {"dev1\ttcp:1 tcp:2    [Forward]\n", {"tcp:1 tcp:2"}},  // a leading serial column
        {"127.0.0.1:5555 tcp:1 tcp:2    [Reverse]\n", {"tcp:1 tcp:2"}},
        {"List of forwards:\ntcp:1 tcp:2    [Forward]\n[Empty]\n", {"tcp:1 tcp:2"}},  // junk lines
        {"tcp:1    [Forward]\n", {}},                                                 // one node
        {"tcp:x tcp:2    [Forward]\n", {}},                                           // a node that does not parse
        {"tcp:1 tcp:65536    [Forward]\n", {}},
        {"tcp:1 tcp:2 tcp:3    [Forward]\n", {}},  // three nodes
        {"dev1 serial2 tcp:1 tcp:2\n", {}},        // at most one leading word
        {"tcp:1 tcp:1 tcp:2\n", {}},               // a leading word that is a node
        {"[Fail]Device not found: KEY", {}},
        {"    [Forward]\n", {}},
        {"tcp:1 localfilesystem:/a tcp:2    [Forward]\n", {"tcp:1 localfilesystem:/a tcp:2"}},  // cut at the first node
    };
    for (const auto& [reply, tasks] : cases) EXPECT_EQ(forward_list_tasks(reply), tasks) << reply;
}

// Lines of a packet's size that no cut makes a pair are left out; the cut is
// looked for once per line, not once per blank (each try parses both sides).
TEST(ForwardListTasks, HostileLongLinesAreLeftOut) {
    std::string bad_numbers = "tcp:1";
    std::string bad_names = "localfilesystem:";
    for (int i = 0; i < 100000; ++i) bad_numbers += " tcp:x", bad_names += " x";
    EXPECT_TRUE(forward_list_tasks(bad_numbers + "\n").empty());
    EXPECT_TRUE(forward_list_tasks(bad_names + "\n").empty());
    EXPECT_TRUE(forward_list_tasks(bad_names + " tcp:1 tcp:2\n").empty());  // cut before tcp:1, as the server cuts
}

}  // namespace
}  // namespace vessik::testing
