// The exit status of a command line run by the managed face's run(): the
// user's line in a subshell of lines of its own (so that a trailing comment,
// ";" or "&" of the user's line does not swallow what follows, and an exit
// ends only the subshell), then an echo of a token unique to the call
// followed by "$?". The token is split by an empty quote in the command text,
// so a server that echoes the command line never shows it; only the device's
// shell, which joins the two halves, prints it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vessik {

// 16 lowercase hexadecimal digits, from a random source, unique to one call.
std::string status_token_key();

// "(\n" + line + "\n)\n" + "echo __vessik_status_''" + key + "__=$?"
std::string status_command_line(std::string_view line, std::string_view key);

struct ExitStatus {
    std::size_t output_size;  // the command's own output is output[0, output_size)
    int status;               // 0 to 255
};

// The status line is read only at the very end of `output`: "__vessik_status_"
// + key + "__=" + one to three ASCII digits with a value of 0 to 255, then
// "\n" (or "\r\n", or nothing). Anything else there (no token, other digits,
// a sign, a larger number, text after it) gives nothing: the line never
// reached its echo, or what came back is not a status.
std::optional<ExitStatus> read_exit_status(std::string_view output, std::string_view key) noexcept;

}  // namespace vessik
