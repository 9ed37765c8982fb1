/*
 * Builds the shell and hilog command lines and decides, event by event, when their output is
 * complete. A client call sends its command, then passes a collector to collect(): start() names
 * the first read, and step() turns each event into another read, a finish or a failure.
 * ShellCollector alternates between two kinds of read, and following_up_ must match the one in
 * progress. The overloads that return a string run the sink versions on a local StringSink.
 */
#include "client/shell_hilog.hpp"

#include "client/async_client.hpp"
#include "client/command_exchange.hpp"
#include "client/utf8.hpp"

namespace vessik {

std::string shell_command_text(std::string_view command) {
    std::string text;
    // Six is the length of "shell ", so the text is allocated at its full size at once.
    text.reserve(6 + command.size());
    text += "shell ";
    text += command;
    return text;
}

std::string hilog_command_text(std::optional<std::string_view> args) {
    // No value and an empty view differ: the latter gives "hilog " with its blank.
    if (!args) return "hilog";
    std::string text;
    text.reserve(6 + args->size());
    text += "hilog ";
    text += *args;
    return text;
}

// Every strict read is requested here, so the flag is cleared together with the request and step()
// judges the next event as a strict one.
Action ShellCollector::read_reply() noexcept {
    following_up_ = false;
    return ReadReply{reply_limit_, Decoding::Strict};
}

Action ShellCollector::step(ReplyEvent event) {
    // Must come first: a failed read is an error after a strict read but a normal end after a
    // follow-up.
    if (following_up_) return after_follow_up(std::move(event));
    if (std::holds_alternative<LimitExpired>(event)) return Finish{true};
    if (auto* failed = std::get_if<ReadFailed>(&event)) return fail_on(std::move(*failed));
    const Reply& reply = std::get<Reply>(event);
    if (reply.text.empty()) return Finish{false};
    const char last = reply.text.back();  // before append: it may move the text
    append(reply);
    if (last != '\n' && last != '\0') return read_reply();
    // Output that ends a line may be followed at once by more; wait briefly.
    following_up_ = true;
    // With the default limits, silence after "done\n" ends the output in 100 ms instead of 5 s.
    return ReadReply{follow_up_limit_, Decoding::Lenient};
}

Action ShellCollector::after_follow_up(ReplyEvent event) {
    if (std::holds_alternative<LimitExpired>(event)) return Finish{true};
    // A failed follow-up read ends the output as it is; the error is not reported.
    if (std::holds_alternative<ReadFailed>(event)) return Finish{false};
    std::string_view bytes = std::get<Reply>(event).text;
    if (starts_with_command_code(bytes)) {
        // A code alone is the empty reply: the output is complete.
        if (bytes.size() == 2) return Finish{false};
        // The two code bytes are not output; the rest of the packet is.
        bytes.remove_prefix(2);
    }
    // Decoded into a string of its own, because the sink accepts only valid UTF-8 and these bytes
    // may be anything.
    std::string text;
    const bool ascii = append_lenient_utf8(text, bytes);
    output().append(text, ascii);
    // Strict even if this text ends a line, so two follow-up reads never come in a row.
    return read_reply();
}

Action HilogCollector::step(ReplyEvent event) {
    if (std::holds_alternative<LimitExpired>(event)) {
        // The size is the sink's own, so text it held before this command counts as well.
        if (output().size() == 0) return Fail{HdcError::timeout(), true};
        return Finish{true};
    }
    if (auto* failed = std::get_if<ReadFailed>(&event)) return fail_on(std::move(*failed));
    const Reply& reply = std::get<Reply>(event);
    if (reply.text.empty()) return Finish{false};
    append(reply);
    return start();
}

Task<Status> AsyncHdcClient::shell(std::string_view command, TextSink& output) {
    // The task starts only when awaited, so the bytes behind `command` and the sink must stay
    // alive until it finishes.
    if (auto sent = co_await send_command(shell_command_text(command)); !sent) co_return sent;
    ShellCollector collector(output, limits_.shell_reply, limits_.shell_follow_up);
    co_return co_await collect(collector);
}

Task<Status> AsyncHdcClient::hilog(std::optional<std::string_view> args, TextSink& output) {
    if (auto sent = co_await send_command(hilog_command_text(args)); !sent) co_return sent;
    HilogCollector collector(output, limits_.hilog_reply);
    co_return co_await collect(collector);
}

Task<Result<std::string>> AsyncHdcClient::shell(std::string_view command) {
    StringSink output;
    // On failure the text collected so far is dropped with the local sink.
    if (auto status = co_await shell(command, output); !status) co_return std::move(status).error();
    co_return output.take();
}

Task<Result<std::string>> AsyncHdcClient::hilog(std::optional<std::string_view> args) {
    StringSink output;
    if (auto status = co_await hilog(args, output); !status) co_return std::move(status).error();
    co_return output.take();
}

}  // namespace vessik
