#include "client/command_exchange.hpp"

#include "client/async_client.hpp"
#include "client/utf8.hpp"

namespace vessik {

bool is_known_command_code(std::uint16_t code) noexcept {
    // Checked on every reply; a switch compiles to a few compares.
    switch (code) {
        case 0: case 1: case 2: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 13: case 14:
        case 1001: case 1002: case 1003: case 2000: case 2001: case 3000: case 3003: case 3004:
            return true;
        default:
            return false;
    }
}

bool starts_with_command_code(std::string_view payload) noexcept {
    if (payload.size() < 2) return false;
    const auto lo = static_cast<unsigned char>(payload[0]);
    const auto hi = static_cast<unsigned char>(payload[1]);
    return is_known_command_code(static_cast<std::uint16_t>(lo | (hi << 8)));
}

std::size_t command_code_length(std::string_view payload) noexcept {
    return starts_with_command_code(payload) ? 2 : 0;
}

Result<std::string> decode_reply(std::string payload) {
    if (starts_with_command_code(payload)) payload.erase(0, 2);
    if (auto failure = find_invalid_utf8(payload)) {
        return HdcError::utf8(HdcError::Utf8{std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                             failure->valid_up_to, failure->error_len});
    }
    return payload;
}

// These two hand the connection's task on rather than wrap it in a frame of their own.
Task<Status> AsyncHdcClient::send_command(std::string_view text) {
    if (!connected_ || !stream_) return Task<Status>::ready(HdcError::not_connected());
    return stream_->write_packet(text);
}

Task<Result<std::string>> AsyncHdcClient::read_response_bytes(Deadline deadline) {
    if (!connected_ || !stream_) return Task<Result<std::string>>::ready(HdcError::not_connected());
    return stream_->read_packet(deadline);
}

Task<Result<AsyncHdcClient::AppendedReply>> AsyncHdcClient::read_response_into(TextSink& out, Deadline deadline) {
    if (!connected_ || !stream_) co_return HdcError::not_connected();
    auto text = co_await stream_->read_packet_into(out, deadline, &command_code_length);
    if (!text) co_return std::move(text).error();
    const std::string_view bytes = text.value();
    bool ascii = false;
    if (auto failure = find_invalid_utf8(bytes, &ascii)) {
        co_return HdcError::utf8(HdcError::Utf8{std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                failure->valid_up_to, failure->error_len});
    }
    const AppendedReply appended{bytes.size(), bytes.empty() ? '\0' : bytes.back()};
    out.commit(bytes.size(), ascii);
    co_return appended;
}

Task<Result<std::string>> AsyncHdcClient::read_response(Deadline deadline) {
    auto payload = co_await read_response_bytes(deadline);
    if (!payload) co_return std::move(payload).error();
    co_return decode_reply(std::move(payload).value());
}

}  // namespace vessik
