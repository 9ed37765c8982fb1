// Port forwards: the command texts, and the rule that turns a refused removal
// into an error. All three are single-reply commands without a limit; fport
// rm runs on a connection of its own.
#pragma once

#include <string>
#include <string_view>

#include "client/result.hpp"
#include "client/rules/forward_node.hpp"

namespace vessik {

// "fport LOCAL REMOTE" and "rport REMOTE LOCAL", each node in its canonical text.
std::string fport_command_text(const ForwardNode& local, const ForwardNode& remote);
std::string rport_command_text(const ForwardNode& remote, const ForwardNode& local);

// "fport rm " and the task, unchanged.
std::string fport_remove_command_text(std::string_view task);

// A removal the server reports as failed ("[Fail]...") is a Protocol error
// carrying the reply; any other reply is the result.
Result<std::string> removal_result(std::string_view reply);

}  // namespace vessik
