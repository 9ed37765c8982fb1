/*
 * Assembles command texts by appending the pieces in order, each copied unchanged.
 */
#include "client/rules/command_text.hpp"

namespace vessik {

std::string join_words(std::span<const std::string> words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i != 0) out += ' ';
        out += words[i];
    }
    return out;
}

std::string command_with_options(std::string_view word, std::initializer_list<OptionWord> options,
                                 std::string_view rest) {
    std::string text(word);
    for (const OptionWord& option : options) {
        if (!option.set) continue;
        // The blank follows the option since `word` already ends in one: "file send " with "-a"
        // gives "file send -a ".
        text += option.word;
        text += ' ';
    }
    text += rest;
    return text;
}

}  // namespace vessik
