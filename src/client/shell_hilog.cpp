#include "client/shell_hilog.hpp"

#include "client/async_client.hpp"
#include "client/command_exchange.hpp"
#include "client/utf8.hpp"

namespace vessik {

namespace {

bool is_timeout(const HdcError& e) { return e.kind() == HdcError::Kind::Timeout; }

}  // namespace

std::string shell_command_text(std::string_view command) {
    std::string text;
    text.reserve(6 + command.size());
    text += "shell ";
    text += command;
    return text;
}

std::string hilog_command_text(std::optional<std::string_view> args) {
    if (!args) return "hilog";
    std::string text;
    text.reserve(6 + args->size());
    text += "hilog ";
    text += *args;
    return text;
}

Task<Status> AsyncHdcClient::shell(std::string_view command, TextSink& output) {
    if (auto sent = co_await send_command(shell_command_text(command)); !sent) co_return sent;
    for (;;) {
        auto reply = co_await read_response_into(output, deadline_after(limits_.shell_reply));
        if (!reply) {
            if (is_timeout(reply.error())) co_return success();
            co_return std::move(reply).error();
        }
        if (reply->length == 0) co_return success();
        if (reply->last != '\n' && reply->last != '\0') continue;

        // Output that ends a line may be followed at once by more; wait briefly.
        auto more = co_await read_response_bytes(deadline_after(limits_.shell_follow_up));
        if (!more) co_return success();  // silence or a failed read ends the output as it is
        std::string_view bytes = more.value();
        if (starts_with_command_code(bytes)) {
            // A code alone is the empty reply: the output is complete.
            if (bytes.size() == 2) co_return success();
            bytes.remove_prefix(2);
        }
        std::string text;
        const bool ascii = append_lenient_utf8(text, bytes);
        output.append(text, ascii);
    }
}

Task<Status> AsyncHdcClient::hilog(std::optional<std::string_view> args, TextSink& output) {
    if (auto sent = co_await send_command(hilog_command_text(args)); !sent) co_return sent;
    for (;;) {
        auto reply = co_await read_response_into(output, deadline_after(limits_.hilog_reply));
        if (!reply) {
            if (is_timeout(reply.error()) && output.size() != 0) co_return success();
            co_return std::move(reply).error();
        }
        if (reply->length == 0) co_return success();
    }
}

Task<Result<std::string>> AsyncHdcClient::shell(std::string_view command) {
    StringSink output;
    if (auto status = co_await shell(command, output); !status) co_return std::move(status).error();
    co_return output.take();
}

Task<Result<std::string>> AsyncHdcClient::hilog(std::optional<std::string_view> args) {
    StringSink output;
    if (auto status = co_await hilog(args, output); !status) co_return std::move(status).error();
    co_return output.take();
}

}  // namespace vessik
