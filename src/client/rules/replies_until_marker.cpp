#include "client/rules/replies_until_marker.hpp"

namespace vessik {

bool contains_marker(std::string_view reply, std::span<const std::string_view> markers) noexcept {
    for (std::string_view marker : markers)
        if (reply.find(marker) != std::string_view::npos) return true;
    return false;
}

Action RepliesUntilMarker::step(ReplyEvent event) {
    if (std::holds_alternative<Expired>(event)) {
        if (collection_.limit_fails || (!has_text_ && on_silence_ == OnSilence::Fail))
            return Fail{HdcError::timeout(), Ending::CutShort};
        return Finish{Ending::CutShort};
    }
    const auto* reply = std::get_if<Reply>(&event);
    if (!reply) return fail_on(std::move(event));
    if (reply->text.empty()) return Finish{Ending::InStep};
    // Only the reply just read is searched, never the text collected before it.
    has_text_ = true;
    const bool ends = collection_.masked.empty() ? contains_marker(reply->text, markers_)
                                                 : reports_marker(reply->text, markers_, collection_.masked);
    if (ends) return Finish{Ending::InStep};
    return start();
}

}  // namespace vessik
