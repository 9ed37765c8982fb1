#include "client/rules/target_commands.hpp"

namespace vessik {

namespace {

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i`, and its length in bytes.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    if (b0 < 0xE0 && i + 1 < s.size()) {
        len = 2;
        return (char32_t(b0 & 0x1F) << 6) | cont(1);
    }
    if (b0 < 0xF0 && i + 2 < s.size()) {
        len = 3;
        return (char32_t(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    }
    if (i + 3 < s.size()) {
        len = 4;
        return (char32_t(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    len = 1;
    return 0xFFFD;
}

// Start of the code point that ends right before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) noexcept {
    // `end` must be above 0; the trim loop ensures it by testing end > begin.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// A byte that is ASCII and not white space ends a trim at once: the common case.
bool plain_ascii(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
    if (text.empty() || (plain_ascii(text.front()) && plain_ascii(text.back()))) return text;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len;
        if (!is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    // When the text is all white space, `begin` is already at the end, so this loop is skipped and
    // the result is empty.
    while (end > begin) {
        const std::size_t start = previous_start(text, end);
        std::size_t len;
        if (!is_white_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void parse_target_list(std::string_view reply, TargetSink& out) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lf = reply.find('\n', pos);
        std::string_view line = reply.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto id = trim_white_space(line); !id.empty()) out.add(id);
        // The text after the last LF is handled as a line before leaving, so "a\r\nb" gives a and
        // b; after a closing LF it is empty and dropped.
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
}

void TargetListReply::take(std::string_view text) { parse_target_list(text, *out_); }

std::string parse_waited_device(std::string_view reply) {
    static constexpr std::string_view MARK = "is ";
    const std::size_t first = reply.find(MARK);
    if (first == std::string_view::npos) return std::string(trim_white_space(reply));
    const std::size_t start = first + MARK.size();
    // In "x is ab is y" the first mark is at 2, so the id starts at 5 and the next mark at 8 cuts
    // it to "ab ", trimmed to "ab".
    const std::size_t next = reply.find(MARK, start);
    const std::string_view id =
        reply.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    return std::string(trim_white_space(id));
}

}  // namespace vessik
