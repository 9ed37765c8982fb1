#include "client/rules/command_text.hpp"

#include "test_support.hpp"

namespace vessik::testing {
namespace {

TEST(JoinWords, SingleSpacesBetweenWordsInOrder) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""}, {{"a"}, "a"}, {{"-r", "-s"}, "-r -s"}, {{"a b", "c"}, "a b c"}, {{"", ""}, " "},
    };
    for (const auto& [words, joined] : cases) {
        EXPECT_EQ(join_words(words), joined);
    }
}

TEST(CommandWithOptions, SetOptionsInTheirOrderAndABlankAfterEach) {
    EXPECT_EQ(command_with_options("install ", {{false, "-r"}, {false, "-s"}}, "a.hap"), "install a.hap");
    EXPECT_EQ(command_with_options("install ", {{false, "-r"}, {false, "-s"}}, ""), "install ");
    EXPECT_EQ(command_with_options("install ", {{true, "-r"}, {true, "-s"}}, "a.hap b.hsp"),
              "install -r -s a.hap b.hsp");
    EXPECT_EQ(command_with_options("install ", {{false, "-r"}, {true, "-s"}}, "a.hap"), "install -s a.hap");
    EXPECT_EQ(command_with_options("install ", {{true, "-r"}, {true, "-s"}}, ""), "install -r -s ");
}

}  // namespace
}  // namespace vessik::testing
