/*
 * Sends one command and gathers its replies into a single string. The coroutine sends first, then
 * gives collect a ReplyCollection, whose step decides after each event whether to read again,
 * finish or fail. Reading goes on until a marker, an empty reply, a read failure or the limit.
 */
#include "client/collect_replies.hpp"

#include "client/async_client.hpp"

namespace vessik {

// An empty marker list matches nothing, so then only an empty reply, a failure or the limit ends
// the collection.
bool contains_marker(std::string_view reply, std::span<const std::string_view> markers) noexcept {
    for (std::string_view marker : markers)
        if (reply.find(marker) != std::string_view::npos) return true;
    return false;
}

Action ReplyCollection::step(ReplyEvent event) {
    if (std::holds_alternative<LimitExpired>(event)) {
        // Silence fails only while nothing is collected: with 5 bytes gathered, an expired limit
        // ends normally even under OnSilence::Fail.
        if (output().size() == 0 && on_silence_ == OnSilence::Fail) return Fail{HdcError::timeout(), true};
        return Finish{true};
    }
    if (auto* failed = std::get_if<ReadFailed>(&event)) return fail_on(std::move(*failed));
    const Reply& reply = std::get<Reply>(event);
    if (reply.text.empty()) return Finish{false};
    // Only the reply just read is searched, never the text collected before it.
    const bool last = contains_marker(reply.text, markers_);
    // Appending comes before the finish, so the reply holding the marker is part of the result.
    append(reply);
    if (last) return Finish{false};
    return start();
}

Task<Result<std::string>> AsyncHdcClient::collect_replies(Result<std::string> command,
                                                          std::span<const std::string_view> markers, Duration limit,
                                                          OnSilence on_silence) {
    // A command text that could not be built ends here, before anything is sent.
    if (!command) co_return std::move(command).error();
    if (auto sent = co_await send_command(command.value()); !sent) co_return std::move(sent).error();
    StringSink collected;
    ReplyCollection collection(collected, markers, limit, on_silence);
    if (auto status = co_await collect(collection); !status) co_return std::move(status).error();
    co_return collected.take();
}

}  // namespace vessik
