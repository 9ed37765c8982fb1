/*
 * Gives WSAPoll's result the same three meanings as the POSIX wait, taking the interruption code
 * from WSAGetLastError() instead of errno.
 */
#include "platform/wait.hpp"

namespace vessik::platform {

Readiness wait_ready(Socket socket, short events, int timeout_ms) noexcept {
    WSAPOLLFD pfd{socket, events, 0};
    const int n = ::WSAPoll(&pfd, 1, timeout_ms);
    if (n == 0) return Readiness::TimedOut;
    if (n < 0 && ::WSAGetLastError() == WSAEINTR) return Readiness::Interrupted;
    return Readiness::Ready;
}

}  // namespace vessik::platform
