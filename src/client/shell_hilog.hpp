// Shell and hilog: their command texts and their reply rules, as collectors.
// Limits: SHELL_REPLY_LIMIT and SHELL_FOLLOW_UP_LIMIT, HILOG_REPLY_LIMIT.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/reply_collector.hpp"

namespace vessik {

// "shell " and the command line, unchanged (an empty one keeps the blank).
std::string shell_command_text(std::string_view command);

// "hilog " and the arguments, or "hilog" alone when there are none.
std::string hilog_command_text(std::optional<std::string_view> args);

// Strict replies until the empty one. After a reply that ends a line (or
// with a zero byte) one short follow-up read takes a packet raw, decoded
// leniently; then strict reading goes on. Silence ends the output as it is.
class ShellCollector final : public ReplyCollector {
public:
    ShellCollector(TextSink& output, Duration reply_limit, Duration follow_up_limit) noexcept
        : ReplyCollector(output), reply_limit_(reply_limit), follow_up_limit_(follow_up_limit) {}

    Action start() override { return read_reply(); }
    Action step(ReplyEvent event) override;

private:
    Action read_reply() noexcept;
    Action after_follow_up(ReplyEvent event);

    Duration reply_limit_;
    Duration follow_up_limit_;
    bool following_up_ = false;  // the read in progress is the follow-up read
};

// Strict replies until the empty one. Silence before any text is a time-out.
class HilogCollector final : public ReplyCollector {
public:
    HilogCollector(TextSink& output, Duration reply_limit) noexcept
        : ReplyCollector(output), reply_limit_(reply_limit) {}

    Action start() override { return ReadReply{reply_limit_, Decoding::Strict}; }
    Action step(ReplyEvent event) override;

private:
    Duration reply_limit_;
};

}  // namespace vessik
