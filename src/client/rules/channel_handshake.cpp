#include "client/rules/channel_handshake.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/packet.hpp"

namespace vessik {

Result<ChannelHandshake> ChannelHandshake::parse(std::string_view payload) {
    if (payload.size() < SHORT_SIZE)
        return HdcError::protocol("Handshake data too short: expected at least " + std::to_string(SHORT_SIZE) +
                                  ", got " + std::to_string(payload.size()));
    ChannelHandshake record;
    record.long_form_ = payload.size() >= LONG_SIZE;
    std::memcpy(record.record_.data(), payload.data(), record.long_form_ ? LONG_SIZE : SHORT_SIZE);
    if (payload.substr(0, BANNER.size()) != BANNER) {
        std::array<std::uint8_t, BANNER_SIZE> banner;
        std::memcpy(banner.data(), payload.data(), BANNER_SIZE);
        return HdcError::invalid_banner(banner);
    }
    return record;
}

std::string ChannelHandshake::answer(std::optional<std::string_view> connect_key) const {
    std::string out(record_.data(), long_form_ ? LONG_SIZE : SHORT_SIZE);
    // Cleared first, so a short key ends in zeros and no key leaves the field all zero.
    std::fill_n(out.begin() + KEY_OFFSET, KEY_SIZE, '\0');
    if (connect_key) {
        const std::size_t n = std::min(connect_key->size(), KEY_SIZE);
        std::copy_n(connect_key->data(), n, out.begin() + KEY_OFFSET);
    }
    return out;
}

// Reads the first four bytes of the key field as received; answer() changes only its own copy.
std::uint32_t ChannelHandshake::channel_id() const noexcept {
    return read_be32(reinterpret_cast<const unsigned char*>(record_.data() + KEY_OFFSET));
}

}  // namespace vessik
