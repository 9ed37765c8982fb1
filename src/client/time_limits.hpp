// Every time limit of the client, in one place. Each bounds one wait, never a
// whole operation. Python always uses the defaults; C++ tests pass short ones.
#pragma once

#include <chrono>

namespace vessik {

using Duration = std::chrono::steady_clock::duration;
using namespace std::chrono_literals;

inline constexpr Duration CONNECT_LIMIT = 10s;
inline constexpr Duration HANDSHAKE_LIMIT = 10s;
inline constexpr Duration SHELL_REPLY_LIMIT = 5s;
inline constexpr Duration SHELL_FOLLOW_UP_LIMIT = 100ms;
inline constexpr Duration HILOG_REPLY_LIMIT = 5s;
inline constexpr Duration FILE_TRANSFER_REPLY_LIMIT = 60s;
inline constexpr Duration INSTALL_REPLY_LIMIT = 30s;
// The longest a wait on the main thread goes without looking for a signal
// that another thread received (vessik: Ctrl-C within 100 ms).
inline constexpr std::chrono::milliseconds SIGNAL_CHECK_SLICE = 50ms;

struct TimeLimits {
    Duration connect = CONNECT_LIMIT;      // resolution + TCP connect together
    Duration handshake = HANDSHAKE_LIMIT;  // waiting for the server's record
    Duration shell_reply = SHELL_REPLY_LIMIT;
    Duration shell_follow_up = SHELL_FOLLOW_UP_LIMIT;
    Duration hilog_reply = HILOG_REPLY_LIMIT;
    Duration file_transfer_reply = FILE_TRANSFER_REPLY_LIMIT;
    Duration install_reply = INSTALL_REPLY_LIMIT;
};

}  // namespace vessik
