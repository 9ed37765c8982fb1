/*
 * Polls one socket once and sorts the outcome; an interrupted wait is reported, not resumed.
 */
#include "platform/wait.hpp"

#include <cerrno>

namespace vessik::platform {

Readiness wait_ready(Socket socket, short events, int timeout_ms) noexcept {
    pollfd pfd{socket, events, 0};
    const int n = ::poll(&pfd, 1, timeout_ms);
    if (n == 0) return Readiness::TimedOut;
    if (n < 0 && errno == EINTR) return Readiness::Interrupted;
    // Hang-ups and socket errors land here too, as poll reports them unasked.
    return Readiness::Ready;
}

}  // namespace vessik::platform
