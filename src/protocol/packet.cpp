#include "protocol/packet.hpp"

#include <cstring>

namespace vessik {

std::array<char, PACKET_HEADER_SIZE> frame_header(std::size_t length) {
    const auto n = static_cast<std::uint32_t>(length);
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

Result<std::string> frame_packet(std::string_view payload) {
    if (payload.size() > MAX_PACKET_SIZE)
        return HdcError::buffer("Data size " + std::to_string(payload.size()) +
                                " exceeds maximum packet size " + std::to_string(MAX_PACKET_SIZE));
    std::string packet;
    packet.resize(PACKET_HEADER_SIZE + payload.size());
    const auto header = frame_header(payload.size());
    std::memcpy(packet.data(), header.data(), PACKET_HEADER_SIZE);
    if (!payload.empty()) std::memcpy(packet.data() + PACKET_HEADER_SIZE, payload.data(), payload.size());
    return packet;
}

std::uint32_t announced_length(const unsigned char* header) noexcept {
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
           std::uint32_t{header[3]};
}

Result<std::size_t> parse_packet_header(const unsigned char* header) {
    const std::uint32_t n = announced_length(header);
    if (n == 0) return HdcError::protocol("Received zero-length packet");
    if (n > MAX_PACKET_SIZE)
        return HdcError::protocol("Packet size " + std::to_string(n) + " exceeds maximum " +
                                  std::to_string(MAX_PACKET_SIZE));
    return std::size_t{n};
}

}  // namespace vessik
