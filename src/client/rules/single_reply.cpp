#include "client/rules/single_reply.hpp"

#include "client/rules/command_exchange.hpp"

namespace vessik {

Action SingleReply::step(ReplyEvent event) {
    const auto* reply = std::get_if<Reply>(&event);
    if (!reply) return fail_on(std::move(event));
    auto text = reply_text(reply->text);
    // The one reply ends the command, also when it is not valid UTF-8: it was read whole.
    if (!text) return Fail{std::move(text).error(), Ending::InStep};
    take(text.value());
    return Finish{Ending::InStep};
}

}  // namespace vessik
