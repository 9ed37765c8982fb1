#include "client/rules/shell_hilog.hpp"

namespace vessik {

std::string shell_command_text(std::string_view command) {
    std::string text;
    text.reserve(6 + command.size());
    text += "shell ";
    text += command;
    return text;
}

std::string hilog_command_text(std::optional<std::string_view> args) {
    if (!args) return "hilog";
    std::string text;
    text.reserve(6 + args->size());
    text += "hilog ";
    text += *args;
    return text;
}

Action ShellRule::read_reply() noexcept {
    following_up_ = false;
    return ReadReply{reply_limit_, ReplyForm::Text};
}

Action ShellRule::step(ReplyEvent event) {
    if (following_up_) return after_follow_up(std::move(event));
    if (std::holds_alternative<Expired>(event)) return Finish{Ending::CutShort};
    const auto* reply = std::get_if<Reply>(&event);
    if (!reply) return fail_on(std::move(event));
    if (reply->text.empty()) return Finish{Ending::InStep};
    const char last = reply->text.back();
    if (last != '\n' && last != '\0') return read_reply();
    // Output that ends a line may be followed at once by more; wait briefly.
    following_up_ = true;
    return ReadReply{follow_up_limit_, ReplyForm::Lenient};
}

Action ShellRule::after_follow_up(ReplyEvent event) {
    // A failed follow-up read ends the output as it is; its error is not reported.
    if (std::holds_alternative<Failed>(event)) return Finish{Ending::Broken};
    const auto* reply = std::get_if<Reply>(&event);
    // Silence, or a header that cannot be read: more of the output may still come.
    if (!reply) return Finish{Ending::CutShort};
    // A code alone is the empty reply: the output is complete.
    if (reply->text.empty()) return Finish{Ending::InStep};
    return read_reply();
}

}  // namespace vessik
