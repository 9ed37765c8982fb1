/*
 * Asks for the same unlimited read again after each non-empty reply, by calling start().
 */
#include "client/rules/shell_to_end.hpp"

namespace vessik {

Action ShellToEnd::step(ReplyEvent event) {
    const auto* reply = std::get_if<Reply>(&event);
    if (!reply) return fail_on(std::move(event));
    if (reply->text.empty()) return Finish{Ending::InStep};
    return start();
}

}  // namespace vessik
