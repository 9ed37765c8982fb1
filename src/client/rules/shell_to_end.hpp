// The rule of a shell call that waits for its command's end: Text replies
// until the empty one, without a limit and without a follow-up read. Only a
// call's own deadline (CallBounds) ends the wait early.
#pragma once

#include "client/rules/reply_rule.hpp"

namespace vessik {

class ShellToEnd final : public ReplyRule {
public:
    // Lenient: replies that are not UTF-8 have their invalid parts replaced.
    explicit ShellToEnd(ReplyForm form = ReplyForm::Text) noexcept : form_(form) {}

    Action start() override { return ReadReply{std::nullopt, form_}; }
    Action step(ReplyEvent event) override;

private:
    ReplyForm form_;
};

}  // namespace vessik
