// How command texts are put together: words joined by single spaces, and a
// command word followed by its option words and the caller's text.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vessik {

// The words in order, separated by single spaces; no words give the empty text.
std::string join_words(std::span<const std::string> words);

// An option word and whether its flag is set.
struct OptionWord {
    bool set;
    std::string_view word;
};

// `word` (which ends in a blank), then the words of the options that are set,
// in the order given, each followed by one blank, then `rest`.
std::string command_with_options(std::string_view word, std::initializer_list<OptionWord> options,
                                 std::string_view rest);

}  // namespace vessik
