// Command texts of shell and hilog. Their reply rules live with the
// operations in shell_hilog.cpp; their limits are SHELL_REPLY_LIMIT,
// SHELL_FOLLOW_UP_LIMIT and HILOG_REPLY_LIMIT.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vessik {

// "shell " and the command line, unchanged (an empty one keeps the blank).
std::string shell_command_text(std::string_view command);

// "hilog " and the arguments, or "hilog" alone when there are none.
std::string hilog_command_text(std::optional<std::string_view> args);

}  // namespace vessik
