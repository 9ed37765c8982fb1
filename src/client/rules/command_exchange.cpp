/*
 * Splits a reply payload into an optional two-byte command code and its text, and checks that text
 * as strict UTF-8. The code test is a table lookup shared by the functions that strip or measure
 * the code.
 */
#include "client/rules/command_exchange.hpp"

#include <array>
#include <vector>

#include "client/rules/utf8.hpp"

namespace vessik {

namespace {

// Every reply is checked: a table made from the list answers in one load.
constexpr std::size_t CODE_TABLE_SIZE = 3005;
// The size is the largest listed code, 3004, plus one. A larger code added to the list stops the
// build, because the table is filled at compile time.
constexpr auto KNOWN_CODE_TABLE = [] {
    std::array<bool, CODE_TABLE_SIZE> table{};
    for (std::uint16_t code : KNOWN_COMMAND_CODES) table[code] = true;
    return table;
}();

}  // namespace

bool is_known_command_code(std::uint16_t code) noexcept {
    return code < CODE_TABLE_SIZE && KNOWN_CODE_TABLE[code];
}

bool starts_with_command_code(std::string_view payload) noexcept {
    if (payload.size() < 2) return false;
    // Read as unsigned so high bytes do not turn negative: E9 03 gives 0x03E9, which is 1001.
    const auto lo = static_cast<unsigned char>(payload[0]);
    const auto hi = static_cast<unsigned char>(payload[1]);
    return is_known_command_code(static_cast<std::uint16_t>(lo | (hi << 8)));
}

std::size_t command_code_length(std::string_view payload) noexcept {
    return starts_with_command_code(payload) ? 2 : 0;
}

std::optional<HdcError> strict_utf8_error(std::string_view text, bool* ascii) {
    const auto failure = find_invalid_utf8(text, ascii);
    if (!failure) return std::nullopt;
    // The error takes a copy of the whole text, so it outlives the buffer.
    return HdcError::utf8(
        HdcError::Utf8{std::vector<std::uint8_t>(text.begin(), text.end()), failure->valid_up_to, failure->error_len});
}

// The result is a view into the payload, and error positions count from after the removed code.
Result<std::string_view> reply_text(std::string_view payload) {
    if (starts_with_command_code(payload)) payload.remove_prefix(2);
    if (auto error = strict_utf8_error(payload)) return std::move(*error);
    return payload;
}

Result<std::string> decode_reply(std::string_view payload) {
    auto text = reply_text(payload);
    if (!text) return std::move(text).error();
    return std::string(text.value());
}

}  // namespace vessik
