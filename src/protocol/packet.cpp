/*
 * Writes and reads packets made of a big-endian 32-bit length and that many payload bytes.
 * scan_packet() only judges the front of a buffer; taking the bytes out is left to the caller.
 */
#include "protocol/packet.hpp"

#include <cstring>

namespace vessik {

std::uint32_t read_be32(const unsigned char* bytes) noexcept {
    // Widened before shifting: as an int, 0x80 << 24 would reach the sign bit. Bytes 0, 0, 1, 2
    // give 258.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

std::array<char, PACKET_HEADER_SIZE> frame_header(std::size_t length) {
    // Keeps the low 32 bits only; frame_packet() checks the size beforehand.
    const auto n = static_cast<std::uint32_t>(length);
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::optional<std::string> frame_packet(std::string_view payload) {
    if (payload.size() > MAX_PACKET_SIZE) return std::nullopt;
    std::string packet;
    packet.resize(PACKET_HEADER_SIZE + payload.size());
    const auto header = frame_header(payload.size());
    std::memcpy(packet.data(), header.data(), PACKET_HEADER_SIZE);
    if (!payload.empty()) std::memcpy(packet.data() + PACKET_HEADER_SIZE, payload.data(), payload.size());
    return packet;
}

PacketScan scan_packet(std::span<const unsigned char> bytes) noexcept {
    using Status = PacketScan::Status;
    if (bytes.size() < PACKET_HEADER_SIZE) return {Status::NeedMore, PACKET_HEADER_SIZE};
    const std::uint32_t n = read_be32(bytes.data());
    // Zero first, then size: a zero length is never "oversized".
    if (n == 0) return {Status::ZeroLength, PACKET_HEADER_SIZE, 0};
    // Refused from the header alone, before any payload is asked for.
    if (n > MAX_PACKET_SIZE) return {Status::Oversized, PACKET_HEADER_SIZE, n};
    // The subtraction cannot wrap after the first check. With n = 10 and 6 bytes present, 2 < 10
    // asks for 14 in total.
    if (bytes.size() - PACKET_HEADER_SIZE < n) return {Status::NeedMore, PACKET_HEADER_SIZE + n, n};
    return {Status::Complete, PACKET_HEADER_SIZE + n, n};
}

}  // namespace vessik
