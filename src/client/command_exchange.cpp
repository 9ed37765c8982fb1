/*
 * Sends command packets and reads replies on the client's connection. A reply may open with a
 * two-byte code: the text reads drop it and require valid UTF-8, while read_response_bytes keeps
 * the payload as it came. Most reads pair one packet read with a converter run on its payload;
 * read_response_into instead receives into the caller's sink and commits only checked text.
 */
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

// The code is little-endian: bytes E9 03 give 233 + 768 = 1001, a known code. Two printable ASCII
// characters give at least 0x2020 = 8224, above every listed code, so plain text such as "OK" is
// not cut.
bool starts_with_command_code(std::string_view payload) noexcept {
    if (payload.size() < 2) return false;
    // Without the unsigned cast, a byte of 0x80 or more could turn negative where char is signed
    // and spoil the combined value.
    const auto lo = static_cast<unsigned char>(payload[0]);
    const auto hi = static_cast<unsigned char>(payload[1]);
    return is_known_command_code(static_cast<std::uint16_t>(lo | (hi << 8)));
}

std::size_t command_code_length(std::string_view payload) noexcept {
    return starts_with_command_code(payload) ? 2 : 0;
}

// The result is a view into the payload and lasts only as long as those bytes. An error carries
// its own copy, and its offset counts from after the code.
Result<std::string_view> reply_text(std::string_view payload) {
    if (starts_with_command_code(payload)) payload.remove_prefix(2);
    if (auto failure = find_invalid_utf8(payload)) {
        return HdcError::utf8(HdcError::Utf8{std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                             failure->valid_up_to, failure->error_len});
    }
    return payload;
}

Result<std::string> decode_reply(std::string_view payload) {
    auto text = reply_text(payload);
    if (!text) return std::move(text).error();
    return std::string(text.value());
}

namespace {

// Neither strips the code nor checks UTF-8, so binary replies pass unchanged.
Result<std::string> copy_payload(std::string_view payload) { return std::string(payload); }

}  // namespace

// These hand the connection's task or read on rather than wrap it in a frame of their own.
Task<Status> AsyncHdcClient::send_command(std::string_view text) {
    // The failure comes back as an already finished task, so callers await it like a real send.
    if (!connected_ || !stream_) return Task<Status>::ready(HdcError::not_connected());
    return stream_->write_packet(text);
}

PacketRead AsyncHdcClient::read_reply_packet(Deadline deadline) {
    if (!connected_ || !stream_) return PacketRead(HdcError::not_connected());
    return stream_->read_packet(deadline);
}

PacketReadAs<std::string> AsyncHdcClient::read_response_bytes(Deadline deadline) {
    return {read_reply_packet(deadline), &copy_payload};
}

PacketReadAs<std::string> AsyncHdcClient::read_response(Deadline deadline) {
    return {read_reply_packet(deadline), &decode_reply};
}

PacketReadAs<std::string_view> AsyncHdcClient::read_response_view(Deadline deadline) {
    return {read_reply_packet(deadline), &reply_text};
}

Task<Result<AsyncHdcClient::AppendedReply>> AsyncHdcClient::read_response_into(TextSink& out, Deadline deadline) {
    if (!connected_ || !stream_) co_return HdcError::not_connected();
    // The sink read is given command_code_length so that the code is left out before the text is
    // placed.
    auto text = co_await stream_->read_packet_into(out, deadline, &command_code_length);
    if (!text) co_return std::move(text).error();
    const std::string_view bytes = text.value();
    bool ascii = false;
    if (auto failure = find_invalid_utf8(bytes, &ascii)) {
        co_return HdcError::utf8(HdcError::Utf8{std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                failure->valid_up_to, failure->error_len});
    }
    // An empty reply reports '\0' as its last byte, because back() on an empty view is undefined.
    const AppendedReply appended{bytes.size(), bytes.empty() ? '\0' : bytes.back()};
    // Invalid text returns before this point, so it is never committed to the sink.
    out.commit(bytes.size(), ascii);
    co_return appended;
}

}  // namespace vessik
