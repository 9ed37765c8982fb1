// The rule of a shell call that waits for its command's end: Text replies
// until the empty one, without a limit and without a follow-up read. Only a
// call's own deadline (CallBounds) ends the wait early.
#pragma once

#include "client/rules/reply_rule.hpp"

namespace vessik {

class ShellToEnd final : public ReplyRule {
public:
    Action start() override { return ReadReply{std::nullopt, ReplyForm::Text}; }
    Action step(ReplyEvent event) override;
};

}  // namespace vessik
