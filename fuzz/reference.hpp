// Deliberately naive models the fuzz targets compare the client against.
// They share no code with src/: UTF-8 is judged by encoding every scalar
// value once and looking sequences up, not by byte-range rules, so a slip in
// the client's range tables cannot hide behind the same slip here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace fuzzref {

// A failed property is a crash, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* file, int line, const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n%s\n", file, line, what, detail.c_str());
    std::abort();
}

#define FUZZ_CHECK(cond, detail)                                           \
    do {                                                                   \
        if (!(cond)) ::fuzzref::fail(__FILE__, __LINE__, #cond, (detail)); \
    } while (0)

inline std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

inline std::string encode_scalar(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

inline bool is_scalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

class Utf8 {
public:
    enum class Kind { Char, Invalid, Truncated };
    struct Unit {
        Kind kind;
        std::size_t length;  // bytes taken: the character, or the maximal subpart
        char32_t cp = 0;
    };
    struct Failure {
        std::size_t index;
        std::optional<std::uint8_t> length;  // absent: the input ends inside the sequence
    };

    static const Utf8& get() {
        static const Utf8 instance;
        return instance;
    }

    // A complete sequence is exactly the encoding of the scalar value its
    // bits spell; anything else (overlong, surrogate, bad continuation) is not.
    static std::optional<char32_t> complete(std::string_view s) {
        const auto b0 = static_cast<unsigned char>(s[0]);
        std::size_t n;
        char32_t cp;
        if (b0 < 0x80) {
            n = 1;
            cp = b0;
        } else if ((b0 >> 5) == 0x6) {
            n = 2;
            cp = b0 & 0x1F;
        } else if ((b0 >> 4) == 0xE) {
            n = 3;
            cp = b0 & 0x0F;
        } else if ((b0 >> 3) == 0x1E) {
            n = 4;
            cp = b0 & 0x07;
        } else
            return std::nullopt;
        if (s.size() != n) return std::nullopt;
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
        if (!is_scalar(cp) || encode_scalar(cp) != s) return std::nullopt;
        return cp;
    }

    // The unit starting at `i`: a character, or the longest prefix of some
    // well-formed sequence (at least one byte) that is not completed.
    Unit next(std::string_view s, std::size_t i) const {
        std::size_t prefix = 0;
        for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
            const std::string_view piece = s.substr(i, len);
            if (auto cp = complete(piece)) return {Kind::Char, len, *cp};
            if (!proper_prefixes_.count(std::string(piece))) return {Kind::Invalid, prefix == 0 ? 1 : prefix};
            prefix = len;
        }
        return {Kind::Truncated, prefix};
    }

    std::vector<Unit> units(std::string_view s) const {
        std::vector<Unit> out;
        for (std::size_t i = 0; i < s.size();) {
            out.push_back(next(s, i));
            i += out.back().length;
        }
        return out;
    }

    std::optional<Failure> first_failure(std::string_view s) const {
        for (std::size_t i = 0; i < s.size();) {
            const Unit u = next(s, i);
            if (u.kind == Kind::Invalid) return Failure{i, static_cast<std::uint8_t>(u.length)};
            if (u.kind == Kind::Truncated) return Failure{i, std::nullopt};
            i += u.length;
        }
        return std::nullopt;
    }

    // Python's bytes.decode("utf-8", errors="replace"), re-encoded.
    std::string lenient(std::string_view s) const {
        std::string out;
        std::size_t i = 0;
        for (const Unit& u : units(s)) {
            if (u.kind == Kind::Char)
                out.append(s.substr(i, u.length));
            else
                out += "\xEF\xBF\xBD";
            i += u.length;
        }
        return out;
    }

    static std::string failure_message(const Failure& f) {
        if (f.length)
            return "UTF-8 error: invalid utf-8 sequence of " + std::to_string(*f.length) + " bytes from index " +
                   std::to_string(f.index);
        return "UTF-8 error: incomplete utf-8 byte sequence from index " + std::to_string(f.index);
    }

private:
    Utf8() {
        for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            if (!is_scalar(cp)) continue;
            const std::string e = encode_scalar(cp);
            for (std::size_t k = 1; k < e.size(); ++k) proper_prefixes_.insert(e.substr(0, k));
        }
    }
    std::unordered_set<std::string> proper_prefixes_;
};

// The command codes a reply may start with, as ranges of the little-endian value.
inline bool is_command_code(std::uint16_t v) {
    struct Range {
        std::uint16_t lo, hi;
    };
    static constexpr Range CODES[] = {{0, 2},       {4, 10},      {13, 14},    {1001, 1003},
                                      {2000, 2001}, {3000, 3000}, {3003, 3004}};
    for (const Range& r : CODES)
        if (v >= r.lo && v <= r.hi) return true;
    return false;
}

inline std::string_view strip_command_code(std::string_view payload) {
    if (payload.size() >= 2 &&
        is_command_code(static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) +
                                                   256 * static_cast<unsigned char>(payload[1]))))
        payload.remove_prefix(2);
    return payload;
}

// The Unicode White_Space property, listed out.
inline bool is_white_space(char32_t cp) {
    static constexpr char32_t LIST[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t w : LIST)
        if (w == cp) return true;
    return false;
}

}  // namespace fuzzref
