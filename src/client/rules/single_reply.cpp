#include "client/rules/single_reply.hpp"

namespace vessik {

Action SingleReply::step(ReplyEvent event) {
    // The one reply ends the command, also when it is not valid UTF-8: it was read whole.
    if (auto* bad = std::get_if<BadText>(&event)) return Fail{std::move(bad->error), Ending::InStep};
    const auto* reply = std::get_if<Reply>(&event);
    if (!reply) return fail_on(std::move(event));
    take(reply->text);
    return Finish{Ending::InStep};
}

}  // namespace vessik
