// Creating and removing port forwards. Neither fport nor rport has a time
// limit of its own; fport rm runs on a private connection.
#include "client/async_client.hpp"

namespace vessik {

namespace {

constexpr std::string_view FAIL_PREFIX = "[Fail]";

std::string node_pair_command(std::string_view word, const ForwardNode& first, const ForwardNode& second) {
    return std::string(word) + first.to_text() + " " + second.to_text();
}

}  // namespace

Task<Result<std::string>> AsyncHdcClient::fport(const ForwardNode& local, const ForwardNode& remote) {
    co_return co_await single_reply_command(node_pair_command("fport ", local, remote));
}

Task<Result<std::string>> AsyncHdcClient::rport(const ForwardNode& remote, const ForwardNode& local) {
    co_return co_await single_reply_command(node_pair_command("rport ", remote, local));
}

Task<Result<std::string>> AsyncHdcClient::fport_remove(std::string_view task) {
    // Always a fresh connection without a connect key; our own is not touched.
    auto opened = co_await open(*rt_, address_, limits_);
    if (!opened) co_return std::move(opened).error();
    std::unique_ptr<AsyncHdcClient> removal = std::move(opened).value();
    auto reply = co_await removal->single_reply_command("fport rm " + std::string(task));
    if (reply && std::string_view(reply.value()).starts_with(FAIL_PREFIX))
        co_return HdcError::protocol(std::move(reply).value());
    co_return std::move(reply);
}

}  // namespace vessik
