// UTF-8 decoding of reply bytes: strict (the first invalid sequence is an
// error) and lenient (each maximal invalid subpart becomes U+FFFD, as
// Python's errors="replace" does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessik {

struct Utf8Failure {
    std::size_t valid_up_to;                // index of the first byte of the bad sequence
    std::optional<std::uint8_t> error_len;  // 1..3; absent when the input ends inside a sequence
};

// The first invalid sequence of `bytes`, or nothing when all of it is valid.
// When `ascii` is given it is set to whether every byte is below 0x80.
std::optional<Utf8Failure> find_invalid_utf8(std::string_view bytes, bool* ascii = nullptr) noexcept;

// Whether every byte of `bytes` is below 0x80.
bool is_ascii(std::string_view bytes) noexcept;

// Appends `bytes` to `out`, replacing every maximal invalid subpart by U+FFFD.
// Returns whether every appended byte is ASCII.
bool append_lenient_utf8(std::string& out, std::string_view bytes);

}  // namespace vessik
