#include "client/rules/utf8.hpp"

#include <cstring>

namespace vessik {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Outcome of checking one sequence that starts at a non-ASCII byte.
struct Step {
    std::size_t length;                     // bytes consumed when valid
    std::optional<std::uint8_t> error_len;  // set when invalid
    bool incomplete = false;                // the input ended inside the sequence
};

Step check_sequence(const unsigned char* p, std::size_t remaining) {
    const unsigned char lead = p[0];
    std::size_t width;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        width = 3;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        width = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 1};
    }
    if (remaining < 2) return {0, std::nullopt, true};
    if (p[1] < lo || p[1] > hi) return {0, 1};
    for (std::size_t i = 2; i < width; ++i) {
        if (remaining <= i) return {0, std::nullopt, true};
        if (!is_continuation(p[i])) return {0, static_cast<std::uint8_t>(i)};
    }
    return {width, std::nullopt};
}

// Length of the leading ASCII run, a word at a time.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        // memcpy reads the words without requiring `p` to be aligned.
        std::memcpy(w, p + i, 32);
        if ((w[0] | w[1] | w[2] | w[3]) & HIGH_BITS) break;
    }
    // A block with a high bit leaves `i` at its start; this loop narrows it to 8 bytes and the
    // last one finds the exact byte.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & HIGH_BITS) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

}  // namespace

bool is_ascii(std::string_view bytes) noexcept {
    return ascii_prefix(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == bytes.size();
}

std::optional<Utf8Failure> find_invalid_utf8(std::string_view bytes, bool* ascii) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = ascii_prefix(p, n);
    // Set before the loop, so it also holds when a failure is returned; empty input counts as
    // ASCII.
    if (ascii) *ascii = i == n;
    while (i < n) {
        i += ascii_prefix(p + i, n - i);
        if (i == n) break;
        const Step step = check_sequence(p + i, n - i);
        if (step.incomplete) return Utf8Failure{i, std::nullopt};
        if (step.error_len) return Utf8Failure{i, step.error_len};
        i += step.length;
    }
    return std::nullopt;
}

bool append_lenient_utf8(std::string& out, std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    bool ascii = true;
    while (i < n) {
        const std::size_t run = ascii_prefix(p + i, n - i);
        out.append(bytes.data() + i, run);
        i += run;
        if (i == n) break;
        ascii = false;
        const Step step = check_sequence(p + i, n - i);
        if (step.incomplete) {
            // The unfinished tail is one maximal subpart.
            out += REPLACEMENT;
            // An incomplete sequence reaches to the end of the input, so no bytes are left to
            // append.
            return false;
        }
        if (step.error_len) {
            out += REPLACEMENT;
            i += *step.error_len;
            continue;
        }
        out.append(bytes.data() + i, step.length);
        i += step.length;
    }
    return ascii;
}

}  // namespace vessik
