// The reply rule of hilog, file transfer and install: replies are appended
// until one holds an end marker, an empty reply arrives, or a per-reply limit
// passes in silence.
#pragma once

#include <span>
#include <string_view>

#include "client/rules/reply_rule.hpp"
#include "client/rules/verdict.hpp"

namespace vessik {

// Whether `reply` holds any of `markers` (case-sensitive substrings).
bool contains_marker(std::string_view reply, std::span<const std::string_view> markers) noexcept;

// What silence before any text gives: a time-out (hilog, file transfer) or
// the empty text (install).
enum class OnSilence { Fail, EmptyText };

// How a face collects. The specified face: every marker counts, and a limit
// passing after some text ends the collection with that text. The managed
// face: markers inside the texts the call sent (`masked`) are the caller's
// words and end nothing, and a limit passing means the server did not
// finish: a time-out, whatever came before.
struct Collection {
    CallerTexts masked = {};
    bool limit_fails = false;
    ReplyForm form = ReplyForm::Text;  // Lenient: invalid UTF-8 replaced instead of failing the call
};

class RepliesUntilMarker final : public ReplyRule {
public:
    RepliesUntilMarker(std::span<const std::string_view> markers, Duration limit, OnSilence on_silence,
                       Collection collection = {}) noexcept
        : markers_(markers), limit_(limit), on_silence_(on_silence), collection_(collection) {}

    Action start() override { return ReadReply{limit_, collection_.form}; }
    Action step(ReplyEvent event) override;

private:
    std::span<const std::string_view> markers_;
    Duration limit_;
    OnSilence on_silence_;
    Collection collection_;
    bool has_text_ = false;  // some reply brought text
};

}  // namespace vessik
