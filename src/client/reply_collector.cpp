/*
 * Drives a ReplyCollector: each read it asks for is performed, the outcome is turned into an
 * event, and the event is fed back until the collector finishes or fails. The helpers above the
 * loop do that translation, so collectors never see a raw read result.
 */
#include "client/reply_collector.hpp"

#include "client/async_client.hpp"
#include "client/command_exchange.hpp"

namespace vessik {

namespace {

// A timeout becomes an event of its own, which leaves the collector to decide whether silence is
// an end or an error.
ReplyEvent failed_read(HdcError error) {
    if (error.kind() == HdcError::Kind::Timeout) return LimitExpired{};
    return ReadFailed{std::move(error)};
}

ReplyEvent strict_reply(Result<std::string_view> text) {
    if (!text) return failed_read(std::move(text).error());
    bool ascii = false;
    if (auto error = strict_utf8_error(text.value(), &ascii)) return ReadFailed{std::move(*error)};
    return Reply{text.value(), ascii, true};
}

ReplyEvent raw_reply(Result<std::string_view> payload) {
    if (!payload) return failed_read(std::move(payload).error());
    return Reply{payload.value(), false, false};
}

}  // namespace

PacketReadInto AsyncHdcClient::read_text_into(TextSink& out, Deadline deadline) {
    Connection* stream = ready_stream();
    // The missing connection is handed back as the read's own result, so collect needs no separate
    // check.
    if (!stream) return PacketReadInto(HdcError::not_connected());
    return stream->read_text_into(out, deadline);
}

Task<Status> AsyncHdcClient::collect(ReplyCollector& collector) {
    Action action = collector.start();
    for (;;) {
        // A reply already received completes its read at once: this loop, not
        // the stack, carries a burst of buffered packets.
        if (const auto* read = std::get_if<ReadReply>(&action)) {
            // Computed anew for each read, so the limit bounds one wait and not the whole command.
            const Deadline deadline = deadline_after(read->limit);
            if (read->decoding == Decoding::Strict)
                action = collector.step(strict_reply(co_await read_text_into(collector.output(), deadline)));
            else
                action = collector.step(raw_reply(co_await read_reply_packet(deadline)));
            continue;
        }
        if (const auto* finish = std::get_if<Finish>(&action)) {
            // Closed before returning, so that a late reply cannot be taken for the next command's
            // answer.
            if (finish->cut_short) close_out_of_step();
            co_return success();
        }
        auto& fail = std::get<Fail>(action);
        if (fail.cut_short) close_out_of_step();
        co_return std::move(fail.error);
    }
}

}  // namespace vessik
