#include "client/rules/exit_status.hpp"

#include <cstdint>
#include <mutex>
#include <random>

namespace vessik {

namespace {

constexpr std::string_view TOKEN_HEAD = "__vessik_status_";
constexpr std::string_view TOKEN_TAIL = "__=";
constexpr std::size_t MAX_STATUS_DIGITS = 3;
constexpr int MAX_STATUS = 255;

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string_view without_line_end(std::string_view text) noexcept {
    if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
    if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
    return text;
}

}  // namespace

// Each key is drawn from the system's random source, not from a seeded
// generator: a command's own output cannot foresee the key of its call, so
// it cannot print a status of its own choosing. 64 bits make two calls'
// keys meet with a chance of 2^-64.
std::string status_token_key() {
    // One source for the process: a random_device per thread would take
    // kilobytes of every thread's static TLS, which a module loaded by
    // dlopen cannot have.
    static std::mutex guard;
    static std::random_device source;
    std::lock_guard lock(guard);
    constexpr char HEX[] = "0123456789abcdef";
    std::string key;
    key.reserve(16);
    for (int half = 0; half < 2; ++half) {
        const auto bits = static_cast<std::uint32_t>(source());
        for (int shift = 28; shift >= 0; shift -= 4) key.push_back(HEX[(bits >> shift) & 0xF]);
    }
    return key;
}

std::string status_command_line(std::string_view line, std::string_view key) {
    std::string text = "(\n";
    text += line;
    text += "\n)\necho __vessik_status_''";
    text += key;
    text += "__=$?";
    return text;
}

std::optional<ExitStatus> read_exit_status(std::string_view output, std::string_view key) noexcept {
    const std::string_view text = without_line_end(output);
    std::size_t digits = 0;
    while (digits < text.size() && is_ascii_digit(text[text.size() - 1 - digits])) ++digits;
    if (digits == 0 || digits > MAX_STATUS_DIGITS) return std::nullopt;
    int status = 0;
    for (char c : text.substr(text.size() - digits)) status = status * 10 + (c - '0');
    if (status > MAX_STATUS) return std::nullopt;
    const std::string_view before = text.substr(0, text.size() - digits);
    if (!before.ends_with(TOKEN_TAIL)) return std::nullopt;
    const std::string_view head_and_key = before.substr(0, before.size() - TOKEN_TAIL.size());
    if (!head_and_key.ends_with(key)) return std::nullopt;
    const std::string_view head = head_and_key.substr(0, head_and_key.size() - key.size());
    if (!head.ends_with(TOKEN_HEAD)) return std::nullopt;
    return ExitStatus{head.size() - TOKEN_HEAD.size(), status};
}

}  // namespace vessik
