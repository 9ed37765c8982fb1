// The reply rule of the commands answered by one packet (list targets, wait,
// fport, rport, fport rm, uninstall): one read without a limit, the reply
// decoded strictly where it lies (Kept).
#pragma once

#include <string>
#include <string_view>

#include "client/rules/reply_rule.hpp"

namespace vessik {

class SingleReply : public ReplyRule {
public:
    Action start() final { return ReadReply{std::nullopt, ReplyForm::Kept}; }
    Action step(ReplyEvent event) final;

    // The reply's text once the rule has finished: a view into the
    // connection's buffer, valid until the connection's next read.
    std::string_view text() const noexcept { return text_; }

protected:
    // The valid text, handed over while it lies in the buffer.
    virtual void take(std::string_view text) { text_ = text; }

private:
    std::string_view text_;
};

// SingleReply with the text copied out once the reply has come.
class TextReply final : public SingleReply {
public:
    explicit TextReply(std::string& text) noexcept : text_(&text) {}

private:
    void take(std::string_view text) override { text_->assign(text); }
    std::string* text_;
};

}  // namespace vessik
