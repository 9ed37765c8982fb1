// The command exchange: one driver for every command. The session decides
// what happens to the connection; the reply rule decides what to read; this
// file only moves bytes between them.
#include "client/async_client.hpp"

#include "client/rules/command_exchange.hpp"
#include "client/rules/single_reply.hpp"

namespace vessik {

namespace {

// A read's failure as a rule sees it. Reads fail with a Protocol error only
// for a header the parser refused.
ReplyEvent failed_read(HdcError error) {
    switch (error.kind()) {
        case HdcError::Kind::Timeout: return LimitExpired{};
        case HdcError::Kind::Protocol: return BadHeader{std::move(error)};
        default: return ReadFailed{std::move(error)};
    }
}

ReplyEvent text_event(Result<std::string_view> text) {
    if (!text) return failed_read(std::move(text).error());
    bool ascii = false;
    if (auto error = strict_utf8_error(text.value(), &ascii)) return BadText{std::move(*error)};
    return Reply{text.value(), ascii, true};
}

ReplyEvent payload_event(Result<std::string_view> payload) {
    if (!payload) return failed_read(std::move(payload).error());
    return Reply{payload.value(), false, false};
}

Deadline deadline_for(const ReadReply& read) {
    if (!read.limit) return std::nullopt;
    return deadline_after(*read.limit);
}

}  // namespace

void AsyncHdcClient::apply(SessionAction action) noexcept {
    if (action == SessionAction::Close || action == SessionAction::Reopen) stream_.reset();
}

Task<Status> AsyncHdcClient::exchange(std::string_view command, ReplyRule& rule) {
    for (;;) {
        const bool stray = session_.looks_for_stray_bytes() && stream_->holds_unread_bytes();
        const SessionAction action =
            session_.on(stray ? SessionEvent::CommandAfterStrayBytes : SessionEvent::Command);
        if (action == SessionAction::Write) break;
        if (action != SessionAction::Reopen) co_return HdcError::not_connected();
        // One attempt; when it fails the session refuses commands until a device selection succeeds.
        apply(action);
        if (auto opened = co_await open_connection(device_); !opened) co_return opened;
    }
    if (auto written = co_await stream_->write_packet(command); !written) {
        tell_session(SessionEvent::EndedInStep);
        co_return written;
    }
    Action action = rule.start();
    for (;;) {
        // A reply already received completes its read at once: this loop, not
        // the stack, carries a burst of buffered packets.
        if (const auto* read = std::get_if<ReadReply>(&action)) {
            if (read->form == ReplyForm::Text)
                action = rule.step(text_event(co_await stream_->read_text_into(rule.output(), deadline_for(*read))));
            else
                action = rule.step(payload_event(co_await stream_->read_packet(deadline_for(*read))));
            continue;
        }
        if (const auto* finish = std::get_if<Finish>(&action)) {
            tell_session(finish->ending == Ending::CutShort ? SessionEvent::CutShort : SessionEvent::EndedInStep);
            co_return success();
        }
        auto& fail = std::get<Fail>(action);
        tell_session(fail.ending == Ending::CutShort ? SessionEvent::CutShort : SessionEvent::EndedInStep);
        co_return std::move(fail.error);
    }
}

Task<Result<std::string>> AsyncHdcClient::single_reply_command(std::string_view command) {
    SingleReply rule;
    if (auto status = co_await exchange(command, rule); !status) co_return std::move(status).error();
    co_return std::string(rule.text());
}

}  // namespace vessik
