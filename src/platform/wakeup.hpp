// A one-shot signal from another thread that the driving thread can wait for
// like a socket (wait_ready(handle(), READABLE, ...)): an eventfd on Linux, a
// pipe on other POSIX systems, a UDP socket sending to itself on Windows,
// where WSAPoll waits on sockets only.
#pragma once

#include "platform/socket.hpp"

namespace vessik::platform {

class Wakeup {
public:
    Wakeup() noexcept;
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // 0 when the wake-up is usable; otherwise the code its creation failed with.
    int error() const noexcept { return error_; }
    Socket handle() const noexcept { return wait_on_; }
    // Makes handle() readable; safe from any thread, once.
    void signal() noexcept;

private:
    Socket wait_on_ = NO_SOCKET;
#if !defined(_WIN32) && !defined(__linux__)
    Socket signal_on_ = NO_SOCKET;  // the pipe's write end
#endif
    int error_ = 0;
};

}  // namespace vessik::platform
