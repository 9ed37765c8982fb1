// File transfer: the four option words, the command texts and the end
// markers. The limit is FILE_TRANSFER_REPLY_LIMIT; replies are collected by
// RepliesUntilMarker.
#pragma once

#include <string>
#include <string_view>

#include "client/result.hpp"

namespace vessik {

struct FileTransferOptions {
    bool hold_timestamp = false;  // "-a"
    bool sync_mode = false;       // "-sync"
    bool compress = false;        // "-z"
    bool mode_sync = false;       // "-m"
};

// A reply holding any of these ends a transfer (case-sensitive substrings).
inline constexpr std::string_view FILE_TRANSFER_MARKERS[] = {"FileTransfer finish", "Transfer finish", "[Fail]",
                                                             "fail"};

// "file send [opts] LOCAL REMOTE" / "file recv [opts] REMOTE LOCAL", after
// checking the paths (the second command path first).
Result<std::string> file_send_command_text(std::string_view local_path, std::string_view remote_path,
                                           const FileTransferOptions& options);
Result<std::string> file_recv_command_text(std::string_view remote_path, std::string_view local_path,
                                           const FileTransferOptions& options);

}  // namespace vessik
