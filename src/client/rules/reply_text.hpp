// The text of a reply: the two-byte command code that may precede it, and
// the one decoding every reply's text goes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/result.hpp"

namespace vessik {

// The 20 codes a reply may begin with (first two bytes, little-endian).
inline constexpr std::uint16_t KNOWN_COMMAND_CODES[] = {
    0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 13, 14, 1001, 1002, 1003, 2000, 2001, 3000, 3003, 3004,
};

bool is_known_command_code(std::uint16_t code) noexcept;

// How many leading bytes of a reply are its command code: 2 or 0. Only the
// first two bytes of `payload` are looked at.
std::size_t command_code_length(std::string_view payload) noexcept;

// A reply's valid text; `ascii` says whether every byte is below 0x80.
struct ReplyText {
    std::string_view text;
    bool ascii = false;
};

// Where the command code is when a reply reaches the decoder: still at the
// front of the payload, or already left out (a reply received straight into
// a sink leaves it out as it arrives, with command_code_length).
enum class CodeIn { Payload, LeftOut };

// The one strict decoding of a reply: a known code removed once, the rest
// strict UTF-8, or the error for its first invalid sequence.
Result<ReplyText> decode_reply(std::string_view bytes, CodeIn code = CodeIn::Payload);

// The lenient decoding: a known code removed once, every maximal invalid
// subpart of the rest replaced by U+FFFD, appended to `storage`.
ReplyText decode_reply_leniently(std::string_view payload, std::string& storage);

}  // namespace vessik
