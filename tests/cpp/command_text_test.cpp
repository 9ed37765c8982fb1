#include "client/command_text.hpp"

#include "test_support.hpp"

namespace vessik::testing {
namespace {

TEST(JoinWords, SingleSpacesBetweenWordsInOrder) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"-r", "-s"}, "-r -s"},
        {{"a b", "c"}, "a b c"},
        {{"", ""}, " "},
    };
    for (const auto& [words, joined] : cases) {
        EXPECT_EQ(join_words(std::span<const std::string>(words)), joined);
        const std::vector<std::string_view> views(words.begin(), words.end());
        EXPECT_EQ(join_words(std::span<const std::string_view>(views)), joined);
    }
}

TEST(CommandWithOptions, OptionWordsAndABlankOnlyWhenThereAreAny) {
    const std::vector<std::string_view> none, two{"-r", "-s"};
    EXPECT_EQ(command_with_options("install ", none, "a.hap"), "install a.hap");
    EXPECT_EQ(command_with_options("install ", none, ""), "install ");
    EXPECT_EQ(command_with_options("install ", two, "a.hap b.hsp"), "install -r -s a.hap b.hsp");
    EXPECT_EQ(command_with_options("install ", two, ""), "install -r -s ");
}

}  // namespace
}  // namespace vessik::testing
