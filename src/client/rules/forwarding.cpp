/*
 * Renders port forward commands from parsed nodes and sorts a removal's reply into result or
 * error. The node order is the caller's argument order.
 */
#include "client/rules/forwarding.hpp"

namespace vessik {

namespace {

constexpr std::string_view FAIL_PREFIX = "[Fail]";

std::string node_pair_command(std::string_view word, const ForwardNode& first, const ForwardNode& second) {
    return std::string(word) + first.to_text() + " " + second.to_text();
}

}  // namespace

std::string fport_command_text(const ForwardNode& local, const ForwardNode& remote) {
    return node_pair_command("fport ", local, remote);
}

std::string rport_command_text(const ForwardNode& remote, const ForwardNode& local) {
    return node_pair_command("rport ", remote, local);
}

std::string fport_remove_command_text(std::string_view task) { return "fport rm " + std::string(task); }

Result<std::string> removal_result(std::string_view reply) {
    // Only the start of the reply counts, case-sensitively: "[Fail]" further in, or an empty
    // reply, still gives a result.
    if (reply.starts_with(FAIL_PREFIX)) return HdcError::protocol(std::string(reply));
    return std::string(reply);
}

}  // namespace vessik
