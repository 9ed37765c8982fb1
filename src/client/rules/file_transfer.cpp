/*
 * Turns a send or a receive into one command line: both paths are checked, joined source first,
 * and handed to command_with_options, which puts the set options in front of them. The two public
 * functions differ only in the command word and in whose path leads.
 */
#include "client/rules/file_transfer.hpp"

#include "client/rules/replies_until_marker.hpp"
#include "client/rules/command_text.hpp"

namespace vessik {

namespace {

// A string_view can carry a NUL, so one inside the path is looked for explicitly.
bool valid_path(std::string_view path) { return !path.empty() && path.find('\0') == std::string_view::npos; }

Result<std::string> transfer_command_text(std::string_view word, std::string_view first, std::string_view second,
                                          const FileTransferOptions& options) {
    if (!valid_path(second) || !valid_path(first)) return HdcError::protocol("Invalid file path");
    std::string paths(first);
    paths += ' ';
    paths += second;
    // With hold_timestamp and compress set, sending a.txt to /data/b gives "file send -a -z a.txt
    // /data/b".
    return command_with_options(word,
                                {{options.hold_timestamp, "-a"},
                                 {options.sync_mode, "-sync"},
                                 {options.compress, "-z"},
                                 {options.mode_sync, "-m"}},
                                paths);
}

}  // namespace

Result<std::string> file_send_command_text(std::string_view local_path, std::string_view remote_path,
                                           const FileTransferOptions& options) {
    return transfer_command_text("file send ", local_path, remote_path, options);
}

Result<std::string> file_recv_command_text(std::string_view remote_path, std::string_view local_path,
                                           const FileTransferOptions& options) {
    return transfer_command_text("file recv ", remote_path, local_path, options);
}

}  // namespace vessik
