// The command exchange: one driver for every command. The session decides
// what happens to the connection; the reply rule decides what to read; this
// file only moves bytes between them.
#include "client/async_client.hpp"

#include "client/rules/shell_hilog.hpp"
#include "client/rules/shell_to_end.hpp"
#include "client/rules/single_reply.hpp"

namespace vessik {

namespace {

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
Task<Status> AsyncHdcClient::exchange(std::string command, Rule rule, TextSink* output) {
    for (;;) {
        const bool stray = session_.looks_for_stray_bytes() && stream_->holds_unread_bytes();
        const SessionAction action = session_.on(stray ? SessionEvent::CommandAfterStrayBytes : SessionEvent::Command);
        if (action == SessionAction::Write) break;
        if (action != SessionAction::Reopen) co_return HdcError::not_connected();
        // One attempt; when it fails the session refuses commands until a device selection
        // succeeds. The opening drops the old connection first.
        if (auto opened = co_await open_connection(device_); !opened) co_return opened;
    }
    // A command too long to send is refused before anything goes on the wire.
    if (oversized_payload(command)) {
        tell_session(SessionEvent::EndedInStep);
        co_return oversized_payload_error(command);
    }
    if (auto written = co_await stream_->write_packet(command); !written) {
        if (rt_->stopped()) co_return cut_short();
        tell_session(SessionEvent::EndedBroken);
        co_return written;
    }
    PacketObserver* observer = rt_->packet_observer();
    if (observer) observer->packet(true, command);
    Action action = rule.start();
    for (;;) {
        // A reply already received completes its read at once: this loop, not
        // the stack, carries a burst of buffered packets.
        if (const auto* read = std::get_if<ReadReply>(&action)) {
            // Each read awaited in a statement of its own: g++ mishandles
            // temporaries of a co_await inside a conditional expression.
            const ReplyForm form = read->form;
            const Deadline deadline = deadline_for(*read);
            ReadOutcome outcome = Expired{};
            if (form == ReplyForm::Text)
                outcome = co_await stream_->read_text_into(*output, deadline);
            else
                outcome = co_await stream_->read_packet(deadline);
            // A stopped call ends here, whatever its rule would make of the read.
            if (rt_->stopped()) co_return cut_short();
            if (observer)
                if (const auto* payload = std::get_if<Payload>(&outcome)) observer->packet(false, payload->bytes);
            action = take_read(rule, form, std::move(outcome), output);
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

template Task<Status> AsyncHdcClient::exchange(std::string, ShellRule, TextSink*);
template Task<Status> AsyncHdcClient::exchange(std::string, RepliesUntilMarker, TextSink*);
template Task<Status> AsyncHdcClient::exchange(std::string, TargetListReply, TextSink*);
template Task<Status> AsyncHdcClient::exchange(std::string, TextReply, TextSink*);
template Task<Status> AsyncHdcClient::exchange(std::string, ShellToEnd, TextSink*);

Task<Result<std::string>> AsyncHdcClient::single_reply_command(std::string command) {
    std::string text;
    if (auto status = co_await exchange(std::move(command), TextReply(text), nullptr); !status)
        co_return std::move(status).error();
    co_return std::move(text);
}

}  // namespace vessik
