#include "client/rules/verdict.hpp"

#include <algorithm>
#include <vector>

namespace vessik {

namespace {

// No marker holds it, so a blotted byte never completes one.
constexpr char MASK = '\x01';

constexpr std::string_view FAIL_PREFIX = "[Fail]";
constexpr std::string_view MISSING_DEVICE_REPORTS[] = {"Device not found", "No device"};
constexpr std::string_view INSTALL_FAILURE_MARKERS[] = {"Fail", "fail"};
constexpr std::string_view TRANSFER_FAILURE_MARKERS[] = {"[Fail]", "fail"};

bool is_word_byte(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether the occurrence reply[at, at + size) splits a word of the reply: it
// then begins or ends between two letters or digits, and is part of the
// server's own word (a one-letter path "a" inside "[Fail]"), not an echo.
bool cuts_a_word(std::string_view reply, std::size_t at, std::size_t size) noexcept {
    const std::size_t end = at + size;
    const bool cuts_start = at > 0 && is_word_byte(reply[at - 1]) && is_word_byte(reply[at]);
    const bool cuts_end = end < reply.size() && is_word_byte(reply[end - 1]) && is_word_byte(reply[end]);
    return cuts_start || cuts_end;
}

Verdict failure_verdict(std::string_view reply, std::span<const std::string_view> markers, CallerTexts texts) {
    if (reports_missing_device(reply)) return Verdict::DeviceNotFound;
    return reports_marker(reply, markers, texts) ? Verdict::Failed : Verdict::Done;
}

}  // namespace

// Occurrences are found in the reply as it came, not as masked so far, so a
// text that overlaps another's echo is still found. One text's occurrences
// come in order: each marks only what the one before left, so a reply of
// many overlapping echoes costs no more than its length to mark.
std::string masked_reply(std::string_view reply, CallerTexts texts) {
    std::vector<bool> masked(reply.size(), false);
    for (const std::string_view text : texts) {
        if (text.empty()) continue;
        std::size_t marked_until = 0;
        for (auto at = reply.find(text); at != std::string_view::npos; at = reply.find(text, at + 1)) {
            if (cuts_a_word(reply, at, text.size())) continue;
            for (std::size_t i = std::max(at, marked_until); i < at + text.size(); ++i) masked[i] = true;
            marked_until = at + text.size();
        }
    }
    std::string result(reply);
    for (std::size_t i = 0; i < result.size(); ++i)
        if (masked[i]) result[i] = MASK;
    return result;
}

bool reports_marker(std::string_view reply, std::span<const std::string_view> markers, CallerTexts texts) {
    const std::string masked = masked_reply(reply, texts);
    for (const std::string_view marker : markers)
        if (masked.find(marker) != std::string::npos) return true;
    return false;
}

bool reports_missing_device(std::string_view reply) noexcept {
    if (!reply.starts_with(FAIL_PREFIX)) return false;
    const std::string_view rest = reply.substr(FAIL_PREFIX.size());
    for (const std::string_view report : MISSING_DEVICE_REPORTS)
        if (rest.starts_with(report)) return true;
    return false;
}

Verdict install_verdict(std::string_view reply, CallerTexts texts) {
    return failure_verdict(reply, INSTALL_FAILURE_MARKERS, texts);
}

Verdict transfer_verdict(std::string_view reply, CallerTexts texts) {
    return failure_verdict(reply, TRANSFER_FAILURE_MARKERS, texts);
}

Verdict forward_verdict(std::string_view reply) noexcept {
    if (reports_missing_device(reply)) return Verdict::DeviceNotFound;
    return reply.starts_with(FAIL_PREFIX) ? Verdict::Failed : Verdict::Done;
}

Verdict output_verdict(std::string_view reply) noexcept {
    return reports_missing_device(reply) ? Verdict::DeviceNotFound : Verdict::Done;
}

}  // namespace vessik
