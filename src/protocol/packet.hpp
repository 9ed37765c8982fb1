// Packet framing: a 4-byte big-endian payload length, then the payload.
// Pure functions over bytes; the connection does the I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/result.hpp"

namespace vessik {

inline constexpr std::size_t MAX_PACKET_SIZE = 523264;  // 511 KiB, either direction
inline constexpr std::size_t PACKET_HEADER_SIZE = 4;

// The 4-byte header announcing `length` payload bytes.
std::array<char, PACKET_HEADER_SIZE> frame_header(std::size_t length);

// Header and payload in one buffer, so the packet goes out as one write.
// An empty payload is allowed and gives the 4 bytes 00 00 00 00.
Result<std::string> frame_packet(std::string_view payload);

// The payload length a 4-byte header announces, unchecked.
std::uint32_t announced_length(const unsigned char* header) noexcept;

// The payload length announced by a 4-byte header, checked: zero first, then size.
Result<std::size_t> parse_packet_header(const unsigned char* header);

}  // namespace vessik
