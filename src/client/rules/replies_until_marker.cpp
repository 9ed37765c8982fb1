#include "client/rules/replies_until_marker.hpp"

namespace vessik {

bool contains_marker(std::string_view reply, std::span<const std::string_view> markers) noexcept {
    for (std::string_view marker : markers)
        if (reply.find(marker) != std::string_view::npos) return true;
    return false;
}

Action RepliesUntilMarker::step(ReplyEvent event) {
    if (std::holds_alternative<LimitExpired>(event)) {
        if (output().size() == 0 && on_silence_ == OnSilence::Fail) return Fail{HdcError::timeout(), Ending::CutShort};
        return Finish{Ending::CutShort};
    }
    const auto* reply = std::get_if<Reply>(&event);
    if (!reply) return fail_on(std::move(event));
    if (reply->text.empty()) return Finish{Ending::InStep};
    // Only the reply just read is searched, never the text collected before it.
    const bool last = contains_marker(reply->text, markers_);
    append(*reply);
    if (last) return Finish{Ending::InStep};
    return start();
}

}  // namespace vessik
