// The reply rule of hilog, file transfer and install: replies are appended
// until one holds an end marker, an empty reply arrives, or a per-reply limit
// passes in silence.
#pragma once

#include <span>
#include <string_view>

#include "client/rules/reply_rule.hpp"

namespace vessik {

// Whether `reply` holds any of `markers` (case-sensitive substrings).
bool contains_marker(std::string_view reply, std::span<const std::string_view> markers) noexcept;

// What silence before any text gives: a time-out (hilog, file transfer) or
// the empty text (install).
enum class OnSilence { Fail, EmptyText };

class RepliesUntilMarker final : public ReplyRule {
public:
    RepliesUntilMarker(std::span<const std::string_view> markers, Duration limit, OnSilence on_silence) noexcept
        : markers_(markers), limit_(limit), on_silence_(on_silence) {}

    Action start() override { return ReadReply{limit_, ReplyForm::Text}; }
    Action step(ReplyEvent event) override;

private:
    std::span<const std::string_view> markers_;
    Duration limit_;
    OnSilence on_silence_;
    bool has_text_ = false;  // some reply brought text
};

}  // namespace vessik
