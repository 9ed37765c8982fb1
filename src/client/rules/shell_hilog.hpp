// Shell and hilog: their command texts and their reply rules.
// Limits: TimeLimits::shell_reply and shell_follow_up, hilog_reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/rules/replies_until_marker.hpp"
#include "client/rules/reply_rule.hpp"

namespace vessik {

// "shell " and the command line, unchanged (an empty one keeps the blank).
std::string shell_command_text(std::string_view command);

// "hilog " and the arguments, or "hilog" alone when there are none.
std::string hilog_command_text(std::optional<std::string_view> args);

// Text replies until the empty one. After a reply that ends a line (or with
// a zero byte) one short follow-up read takes a packet decoded leniently;
// then Text reading goes on. Silence ends the output as it is.
class ShellRule final : public ReplyRule {
public:
    ShellRule(Duration reply_limit, Duration follow_up_limit) noexcept
        : reply_limit_(reply_limit), follow_up_limit_(follow_up_limit) {}

    Action start() override { return read_reply(); }
    Action step(ReplyEvent event) override;

private:
    Action read_reply() noexcept;
    Action after_follow_up(ReplyEvent event);

    Duration reply_limit_;
    Duration follow_up_limit_;
    bool following_up_ = false;  // the read in progress is the follow-up read
};

// Hilog's rule: Text replies until the empty one; silence before any text is
// a time-out. No reply is a marker.
inline RepliesUntilMarker hilog_rule(Duration reply_limit, ReplyForm form = ReplyForm::Text) noexcept {
    return RepliesUntilMarker({}, reply_limit, OnSilence::Fail, Collection{.form = form});
}

}  // namespace vessik
