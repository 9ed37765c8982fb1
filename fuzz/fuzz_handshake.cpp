// ChannelHandshake::parse and answer on arbitrary server records and keys.
// Input: one flag byte (bit 0: a key is given), one key length byte, the key,
// then the server's payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/rules/channel_handshake.hpp"
#include "reference.hpp"

using fuzzref::hex;
using vessik::ChannelHandshake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool with_key = data[0] & 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    // The length byte is capped at what is left, so both substr calls stay in range. With size 10
    // and a length byte of 200, rest holds 8 bytes, the key takes all 8 and the payload is empty.
    const std::size_t key_length = std::min<std::size_t>(data[1], rest.size());
    const std::string_view key = rest.substr(0, key_length);
    const std::string_view payload = rest.substr(key_length);
    const std::string detail = "payload " + hex(payload) + "\nkey " + (with_key ? hex(key) : "none");

    auto record = ChannelHandshake::parse(payload);
    // Length is judged before the banner, so a 10-byte payload with a wrong banner must still be
    // refused as too short. Returning here also lets the later checks index the payload freely up
    // to byte 43.
    if (payload.size() < 44) {
        FUZZ_CHECK(!record && record.error().kind() == vessik::HdcError::Kind::Protocol, detail);
        FUZZ_CHECK(record.error().message() == "Protocol error: Handshake data too short: expected at least 44, got " +
                                                   std::to_string(payload.size()),
                   detail);
        return 0;
    }
    if (payload.substr(0, 8) != "OHOS HDC") {
        FUZZ_CHECK(!record && record.error().kind() == vessik::HdcError::Kind::InvalidBanner, detail);
        std::string list;
        // Eight bytes decide whether the banner matches, but the message lists the first twelve.
        // Going through unsigned char prints 0xFF as 255 rather than as a negative number.
        for (std::size_t i = 0; i < 12; ++i)
            list += (i ? ", " : "") + std::to_string(static_cast<unsigned char>(payload[i]));
        FUZZ_CHECK(record.error().message() == "Invalid banner: expected 'OHOS HDC', got [" + list + "]", detail);
        return 0;
    }
    FUZZ_CHECK(record.ok(), detail);

    // Sizes from 44 to 107 count as short. Anything from 108 up is long, and the extra bytes have
    // no effect on the expected answer.
    const bool long_form = payload.size() >= 108;
    FUZZ_CHECK(record->is_long() == long_form, detail);
    // The id is big-endian: bytes 00 00 01 02 give 258. Without the unsigned char step, a byte of
    // 0x80 or more could be sign-extended and spoil the higher bits.
    const auto id = static_cast<std::uint32_t>(static_cast<unsigned char>(payload[12])) << 24 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(payload[13])) << 16 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(payload[14])) << 8 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(payload[15]));
    FUZZ_CHECK(record->channel_id() == id, detail);

    // A given but empty key is passed as an engaged optional, which is a different input from no
    // key at all.
    const std::string answer = record->answer(with_key ? std::optional<std::string_view>(key) : std::nullopt);
    const std::string_view a(answer);
    FUZZ_CHECK(a.size() == (long_form ? 108u : 44u), detail + "\nanswer " + hex(a));
    FUZZ_CHECK(a.substr(0, 12) == payload.substr(0, 12), detail + "\nanswer " + hex(a));
    // The expected key field keeps its 32 bytes because equal lengths are swapped: a 5-byte key
    // leaves 27 zeros behind it, and a 40-byte key is cut to its first 32.
    std::string field(32, '\0');
    if (with_key) field.replace(0, std::min<std::size_t>(key.size(), 32), key.substr(0, 32));
    FUZZ_CHECK(a.substr(12, 32) == field, detail + "\nanswer " + hex(a));
    if (long_form) FUZZ_CHECK(a.substr(44, 64) == payload.substr(44, 64), detail + "\nanswer " + hex(a));

    // The answer depends on the record alone, not on how often it is asked for.
    FUZZ_CHECK(record->answer(with_key ? std::optional<std::string_view>(key) : std::nullopt) == answer, detail);
    // Without a key (or with an empty one) the key field is all zero.
    const std::string bare = record->answer(std::nullopt);
    FUZZ_CHECK(bare == record->answer(std::string_view()), detail);
    FUZZ_CHECK(std::string_view(bare).substr(12, 32) == std::string(32, '\0'), detail);
    return 0;
}
