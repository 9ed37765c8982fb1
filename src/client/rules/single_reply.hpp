// The reply rule of the commands answered by one packet (list targets, wait,
// fport, rport, fport rm, uninstall): one read without a limit, the reply
// decoded strictly where it lies.
#pragma once

#include <string_view>

#include "client/rules/reply_rule.hpp"

namespace vessik {

class SingleReply final : public ReplyRule {
public:
    Action start() override { return ReadReply{std::nullopt, ReplyForm::Payload}; }
    Action step(ReplyEvent event) override;

    // The reply's text once the rule has finished: a view into the
    // connection's buffer, valid until the connection's next read.
    std::string_view text() const noexcept { return text_; }

private:
    std::string_view text_;
};

}  // namespace vessik
