// The command exchange: one driver for every command. The session decides
// what happens to the connection; the reply rule decides what to read; this
// file only moves bytes between them.
#include "client/async_client.hpp"

#include "client/rules/command_exchange.hpp"
#include "client/rules/shell_hilog.hpp"
#include "client/rules/shell_to_end.hpp"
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

SessionEvent call_ended(Ending ending) {
    switch (ending) {
        case Ending::InStep: return SessionEvent::EndedInStep;
        case Ending::CutShort: return SessionEvent::CutShort;
        case Ending::Broken: break;
    }
    return SessionEvent::EndedBroken;
}

Deadline deadline_for(const ReadReply& read) {
    if (!read.limit) return std::nullopt;
    return deadline_after(*read.limit);
}

}  // namespace

template <class Rule>
Task<Status> AsyncHdcClient::exchange(std::string command, Rule rule) {
    for (;;) {
        const bool stray = session_.looks_for_stray_bytes() && stream_->holds_unread_bytes();
        const SessionAction action =
            session_.on(stray ? SessionEvent::CommandAfterStrayBytes : SessionEvent::Command);
        if (action == SessionAction::Write) break;
        if (action != SessionAction::Reopen) co_return HdcError::not_connected();
        // One attempt; when it fails the session refuses commands until a device selection
        // succeeds. The opening drops the old connection first.
        if (auto opened = co_await open_connection(device_); !opened) co_return opened;
    }
    if (auto written = co_await stream_->write_packet(command); !written) {
        if (rt_->stopped()) co_return cut_short();
        // A command too long to send left nothing on the wire; any other write failure is the socket's.
        const bool nothing_sent = written.error().kind() == HdcError::Kind::Buffer;
        tell_session(nothing_sent ? SessionEvent::EndedInStep : SessionEvent::EndedBroken);
        co_return written;
    }
    Action action = rule.start();
    for (;;) {
        // A reply already received completes its read at once: this loop, not
        // the stack, carries a burst of buffered packets.
        if (const auto* read = std::get_if<ReadReply>(&action)) {
            ReplyEvent event = LimitExpired{};
            if (read->form == ReplyForm::Text)
                event = text_event(co_await stream_->read_text_into(rule.output(), deadline_for(*read)));
            else
                event = payload_event(co_await stream_->read_packet(deadline_for(*read)));
            // A stopped call ends here, whatever its rule would make of the read.
            if (rt_->stopped()) co_return cut_short();
            action = rule.step(std::move(event));
            if (rt_->take_pause_request()) co_await rt_->paused();
            continue;
        }
        if (const auto* finish = std::get_if<Finish>(&action)) {
            tell_session(call_ended(finish->ending));
            co_return success();
        }
        auto& fail = std::get<Fail>(action);
        tell_session(call_ended(fail.ending));
        co_return std::move(fail.error);
    }
}

template Task<Status> AsyncHdcClient::exchange(std::string, ShellRule);
template Task<Status> AsyncHdcClient::exchange(std::string, RepliesUntilMarker);
template Task<Status> AsyncHdcClient::exchange(std::string, TargetListReply);
template Task<Status> AsyncHdcClient::exchange(std::string, TextReply);
template Task<Status> AsyncHdcClient::exchange(std::string, ShellToEnd);

Task<Result<std::string>> AsyncHdcClient::single_reply_command(std::string command) {
    std::string text;
    if (auto status = co_await exchange(std::move(command), TextReply(text)); !status)
        co_return std::move(status).error();
    co_return std::move(text);
}

}  // namespace vessik
