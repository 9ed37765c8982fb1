/*
 * Wraps non-blocking TCP sockets for POSIX. A caller opens a socket and starts a connect; if that
 * is in progress, it waits for the socket to become writable and then asks connect_result().
 * Failures without a code of their own leave it in errno, so last_error() must be read before
 * another system call changes it.
 */
#include "platform/socket.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vessik::platform {

namespace {

#if !defined(SOCK_NONBLOCK) || !defined(SOCK_CLOEXEC)
// Systems without socket(2)'s flags (macOS) set them afterwards; the client
// starts no process between the two calls. Where send has no MSG_NOSIGNAL,
// the socket itself is told never to raise SIGPIPE.
bool set_flags(int fd) noexcept {
    const int status = ::fcntl(fd, F_GETFL);
#ifndef MSG_NOSIGNAL
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return false;
#endif
    // status is tested before use: -1 combined with O_NONBLOCK would still have every bit set.
    return status >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}
#endif

}  // namespace

int start_sockets() noexcept { return 0; }

int last_error() noexcept { return errno; }

// POSIX lets the two codes be equal or different, so both are tested.
bool would_block(int code) noexcept { return code == EAGAIN || code == EWOULDBLOCK; }

Socket open_stream(int family) noexcept {
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
    // Setting the flags at creation leaves no moment in which a new child process could inherit
    // the socket.
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
    const int fd = ::socket(family, SOCK_STREAM, 0);
    // Neither outcome needs cleaning up: no socket was made, or it is fully set up.
    if (fd < 0 || set_flags(fd)) return fd;
    // close() may overwrite errno, which the caller reads through last_error().
    const int code = errno;
    ::close(fd);
    errno = code;
    return NO_SOCKET;
#endif
}

void close_socket(Socket socket) noexcept { ::close(socket); }

ConnectStart start_connect(Socket socket, const sockaddr* address, AddressLength length) noexcept {
    if (::connect(socket, address, length) == 0) return ConnectStart::Connected;
    return errno == EINPROGRESS ? ConnectStart::InProgress : ConnectStart::Failed;
}

int connect_result(Socket socket) noexcept {
    int error = 0;
    socklen_t len = sizeof error;
    // Reading SO_ERROR also clears it, so a second call would no longer see the failure.
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

long send_some(Socket socket, const char* bytes, std::size_t size) noexcept {
#ifdef MSG_NOSIGNAL
    constexpr int flags = MSG_NOSIGNAL;
#else
    constexpr int flags = 0;
#endif
    for (;;) {
        const ssize_t n = ::send(socket, bytes, size, flags);
        if (n >= 0) return static_cast<long>(n);
        // EINTR means nothing was sent, so repeating the call cannot duplicate bytes. A full send
        // buffer returns -EAGAIN; would_block() takes the positive code.
        if (errno != EINTR) return -errno;
    }
}

long receive_some(Socket socket, char* into, std::size_t size) noexcept {
    for (;;) {
        const ssize_t got = ::recv(socket, into, size, 0);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -errno;
    }
}

bool has_bytes_waiting(Socket socket) noexcept {
    char byte;
    // MSG_PEEK leaves the byte in the queue for the next receive_some().
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace vessik::platform
