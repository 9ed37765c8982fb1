// The server's list of forwards ("fport ls"), cut into the tasks that
// "fport rm" accepts: "LOCAL REMOTE", each node in the form ForwardNode
// parses. The list's format is the server's; these rules were built against
// the texts named in forward_list.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vessik {

inline constexpr std::string_view FORWARD_LIST_COMMAND = "fport ls";

// The tasks of the list's lines, in order; a line that holds no pair of
// forward nodes (a header, "[Empty]", a blank) is left out.
std::vector<std::string> forward_list_tasks(std::string_view reply);

}  // namespace vessik
