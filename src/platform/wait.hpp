// The wait for one socket's readiness: poll(2) on POSIX, WSAPoll on Windows.
#pragma once

#include "platform/socket.hpp"

namespace vessik::platform {

enum class Readiness { Ready, TimedOut, Interrupted };

// Waits up to `timeout_ms` (-1: without limit) for `socket` to be ready for
// `events` (READABLE, WRITABLE). A failed wait other than an interruption
// counts as ready: its cause shows in the next call on the socket.
Readiness wait_ready(Socket socket, short events, int timeout_ms) noexcept;

}  // namespace vessik::platform
