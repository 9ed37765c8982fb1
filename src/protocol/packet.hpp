// Packet framing: a 4-byte big-endian payload length, then the payload.
// Pure functions over bytes; the connection does the I/O and the client
// turns a rejected header into its error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vessik {

inline constexpr std::size_t MAX_PACKET_SIZE = 523264;  // 511 KiB, either direction
inline constexpr std::size_t PACKET_HEADER_SIZE = 4;

// A big-endian 32-bit number, as packet headers and the handshake record carry it.
std::uint32_t read_be32(const unsigned char* bytes) noexcept;

// The 4-byte header announcing `length` payload bytes.
std::array<char, PACKET_HEADER_SIZE> frame_header(std::size_t length);

// Header and payload in one buffer, so the packet goes out as one write; none
// when the payload is over MAX_PACKET_SIZE. An empty payload is allowed and
// gives the 4 bytes 00 00 00 00.
std::optional<std::string> frame_packet(std::string_view payload);

// What received bytes hold at their front: the packet parser. It never looks
// past the packet it reports, so the caller consumes exactly `consumed()`.
struct PacketScan {
    enum class Status {
        NeedMore,    // `wanted` bytes in all are needed before anything can be said
        Complete,    // a payload of `length` bytes follows the header
        ZeroLength,  // the header announces nothing: refused
        Oversized,   // the header announces `length` > MAX_PACKET_SIZE: refused, payload left unread
    };
    Status status;
    std::size_t wanted = 0;
    std::uint32_t length = 0;  // once the header is there

    bool refused() const noexcept { return status == Status::ZeroLength || status == Status::Oversized; }

    // Bytes a complete or refused packet takes off the front.
    std::size_t consumed() const noexcept {
        return status == Status::Complete ? PACKET_HEADER_SIZE + length : PACKET_HEADER_SIZE;
    }
};

PacketScan scan_packet(std::span<const unsigned char> bytes) noexcept;

}  // namespace vessik
