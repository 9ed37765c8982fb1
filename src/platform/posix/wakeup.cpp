#include "platform/wakeup.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/eventfd.h>
#endif

namespace vessik::platform {

#ifdef __linux__

Wakeup::Wakeup() noexcept : wait_on_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wait_on_ < 0) error_ = errno;
}

Wakeup::~Wakeup() {
    if (wait_on_ >= 0) ::close(wait_on_);
}

void Wakeup::signal() noexcept {
    const std::uint64_t one = 1;
    // Cannot fail: an eventfd counter written once is far from its limit.
    [[maybe_unused]] const ssize_t written = ::write(wait_on_, &one, sizeof one);
}

#else

Wakeup::Wakeup() noexcept {
    int ends[2];
    if (::pipe(ends) != 0) {
        error_ = errno;
        return;
    }
    wait_on_ = ends[0];
    signal_on_ = ends[1];
    for (const int fd : ends) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
            error_ = errno;
    }
}

Wakeup::~Wakeup() {
    if (wait_on_ >= 0) ::close(wait_on_);
    if (signal_on_ >= 0) ::close(signal_on_);
}

void Wakeup::signal() noexcept {
    const char one = 1;
    // Cannot fail: an empty pipe has room for one byte.
    [[maybe_unused]] const ssize_t written = ::write(signal_on_, &one, 1);
}

#endif

}  // namespace vessik::platform
