#include "client/rules/reply_text.hpp"

#include <array>
#include <vector>

#include "client/rules/utf8.hpp"

namespace vessik {

namespace {

// Every reply is checked: a table made from the list answers in one load.
constexpr std::size_t CODE_TABLE_SIZE = 3005;
// Sized one past the largest code, 3004, and filled at compile time.
constexpr auto KNOWN_CODE_TABLE = [] {
    std::array<bool, CODE_TABLE_SIZE> table{};
    for (std::uint16_t code : KNOWN_COMMAND_CODES) table[code] = true;
    return table;
}();

}  // namespace

bool is_known_command_code(std::uint16_t code) noexcept { return code < CODE_TABLE_SIZE && KNOWN_CODE_TABLE[code]; }

std::size_t command_code_length(std::string_view payload) noexcept {
    if (payload.size() < 2) return 0;
    const auto lo = static_cast<unsigned char>(payload[0]);
    const auto hi = static_cast<unsigned char>(payload[1]);
    // Bytes E9 03 combine to 0x03E9, which is 1001, so 2 is returned; "ab" gives 0x6261, not
    // listed, so it stays as text.
    return is_known_command_code(static_cast<std::uint16_t>(lo | (hi << 8))) ? 2 : 0;
}

Result<ReplyText> decode_reply(std::string_view bytes, CodeIn code) {
    if (code == CodeIn::Payload) bytes.remove_prefix(command_code_length(bytes));
    bool ascii = false;
    const auto failure = find_invalid_utf8(bytes, &ascii);
    if (!failure) return ReplyText{bytes, ascii};
    return HdcError::utf8(HdcError::Utf8{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), failure->valid_up_to,
                                         failure->error_len});
}

ReplyText decode_reply_leniently(std::string_view payload, std::string& storage) {
    payload.remove_prefix(command_code_length(payload));
    const bool ascii = append_lenient_utf8(storage, payload);
    return ReplyText{storage, ascii};
}

}  // namespace vessik
