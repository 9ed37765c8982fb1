// ChannelHandshake: the record the server sends first, and the client's answer
// naming the device it wants. Pure; the exchange itself is AsyncHdcClient::handshake.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/result.hpp"

namespace vessik {

class ChannelHandshake {
public:
    static constexpr std::size_t SHORT_SIZE = 44;
    static constexpr std::size_t LONG_SIZE = 108;
    static constexpr std::size_t BANNER_SIZE = 12;
    static constexpr std::size_t KEY_OFFSET = 12;
    static constexpr std::size_t KEY_SIZE = 32;
    static constexpr std::string_view BANNER = "OHOS HDC";

    // The server's first payload: long form from 108 bytes on, short otherwise.
    static Result<ChannelHandshake> parse(std::string_view payload);

    // The answer: the record with its key field replaced by the connect key
    // (cut at 32 bytes, zero-padded), in the record's own form.
    std::string answer(std::optional<std::string_view> connect_key) const;

    bool is_long() const noexcept { return long_form_; }
    std::uint32_t channel_id() const noexcept;

private:
    std::array<char, LONG_SIZE> record_{};
    bool long_form_ = false;
};

}  // namespace vessik
