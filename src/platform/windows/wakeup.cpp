#include "platform/wakeup.hpp"

namespace vessik::platform {

namespace {

// A UDP socket bound to a loopback port and connected to itself: a datagram
// it sends makes it readable.
Socket self_connected_socket(int& error) noexcept {
    Socket socket = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == NO_SOCKET) {
        error = ::WSAGetLastError();
        return socket;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long on = 1;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::ioctlsocket(socket, FIONBIO, &on) != 0) {
        error = ::WSAGetLastError();
        ::closesocket(socket);
        return NO_SOCKET;
    }
    return socket;
}

}  // namespace

Wakeup::Wakeup() noexcept {
    error_ = start_sockets();
    if (error_ == 0) wait_on_ = self_connected_socket(error_);
}

Wakeup::~Wakeup() {
    if (wait_on_ != NO_SOCKET) ::closesocket(wait_on_);
}

void Wakeup::signal() noexcept {
    const char one = 1;
    // Cannot fail in a way the waiter could act on: a lost datagram on
    // loopback would only end the wait at its deadline.
    ::send(wait_on_, &one, 1, 0);
}

}  // namespace vessik::platform
