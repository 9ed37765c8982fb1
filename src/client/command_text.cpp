/*
 * Builds command texts by plain concatenation, without quoting or escaping, so a word that
 * contains a space is not kept apart from its neighbours.
 */
#include "client/command_text.hpp"

namespace vessik {

namespace {

template <class Word>
std::string join(std::span<const Word> words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i != 0) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace

std::string join_words(std::span<const std::string_view> words) { return join(words); }
std::string join_words(std::span<const std::string> words) { return join(words); }

// With "x ", options -a and -b, and "y" the result is "x -a -b y"; without options it is "x y".
std::string command_with_options(std::string_view word, std::span<const std::string_view> options,
                                 std::string_view rest) {
    std::string text(word);
    if (!options.empty()) {
        text += join_words(options);
        text += ' ';
    }
    text += rest;
    return text;
}

}  // namespace vessik
