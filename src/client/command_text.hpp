// How command texts are put together: words joined by single spaces, and a
// command word followed by its option words and the caller's text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vessik {

// The words in order, separated by single spaces; no words give the empty text.
std::string join_words(std::span<const std::string_view> words);
std::string join_words(std::span<const std::string> words);

// `word` (which ends in a blank), then the option words and one blank when
// there are any, then `rest`.
std::string command_with_options(std::string_view word, std::span<const std::string_view> options,
                                 std::string_view rest);

}  // namespace vessik
