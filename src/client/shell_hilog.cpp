#include "client/shell_hilog.hpp"

#include "client/async_client.hpp"
#include "client/command_exchange.hpp"
#include "client/utf8.hpp"

namespace vessik {

namespace {

bool is_timeout(const HdcError& e) { return e.kind() == HdcError::Kind::Timeout; }

// Output usually arrives as a few packets; start with room for one.
constexpr std::size_t INITIAL_OUTPUT = 4096;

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

Task<Result<std::string>> AsyncHdcClient::shell(std::string_view command) {
    if (auto sent = co_await send_command(shell_command_text(command)); !sent) co_return std::move(sent).error();
    std::string output;
    output.reserve(INITIAL_OUTPUT);
    for (;;) {
        auto reply = co_await read_response(deadline_after(limits_.shell_reply));
        if (!reply) {
            if (is_timeout(reply.error())) co_return output;
            co_return std::move(reply).error();
        }
        const std::string& text = reply.value();
        if (text.empty()) co_return output;
        output += text;
        if (text.back() != '\n' && text.back() != '\0') continue;

        // Output that ends a line may be followed at once by more; wait briefly.
        auto more = co_await read_response_bytes(deadline_after(limits_.shell_follow_up));
        if (!more) co_return output;  // silence or a failed read ends the output as it is
        std::string_view bytes = more.value();
        if (starts_with_command_code(bytes)) {
            // A code alone is the empty reply: the output is complete.
            if (bytes.size() == 2) co_return output;
            bytes.remove_prefix(2);
        }
        append_lenient_utf8(output, bytes);
    }
}

Task<Result<std::string>> AsyncHdcClient::hilog(std::optional<std::string_view> args) {
    if (auto sent = co_await send_command(hilog_command_text(args)); !sent) co_return std::move(sent).error();
    std::string output;
    output.reserve(INITIAL_OUTPUT);
    for (;;) {
        auto reply = co_await read_response(deadline_after(limits_.hilog_reply));
        if (!reply) {
            if (is_timeout(reply.error()) && !output.empty()) co_return output;
            co_return std::move(reply).error();
        }
        if (reply->empty()) co_return output;
        output += reply.value();
    }
}

}  // namespace vessik
