// Reply decoding of the command exchange: the two-byte command code that may
// precede a reply's text, and the strict UTF-8 rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/result.hpp"

namespace vessik {

// The 20 codes a reply may begin with (first two bytes, little-endian).
inline constexpr std::uint16_t KNOWN_COMMAND_CODES[] = {
    0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 13, 14, 1001, 1002, 1003, 2000, 2001, 3000, 3003, 3004,
};

bool is_known_command_code(std::uint16_t code) noexcept;

// True when `payload` begins with a known command code.
bool starts_with_command_code(std::string_view payload) noexcept;

// How many leading bytes of a reply are its command code: 2 or 0.
std::size_t command_code_length(std::string_view payload) noexcept;

// The strict UTF-8 rule for reply text: the error for the first invalid
// sequence, or none. When `ascii` is given it is set to whether every byte is below 0x80.
std::optional<HdcError> strict_utf8_error(std::string_view text, bool* ascii = nullptr);

// The reply text of a payload: a known code removed once, the rest strict UTF-8.
Result<std::string_view> reply_text(std::string_view payload);
// The same, as a text of its own.
Result<std::string> decode_reply(std::string_view payload);

}  // namespace vessik
