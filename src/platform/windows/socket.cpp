#include "platform/socket.hpp"

namespace vessik::platform {

namespace {

// Winsock must be started before any other call of it, once per process.
struct WinsockStarted {
    WinsockStarted() noexcept {
        WSADATA data;
        // WSAStartup returns its code directly instead of leaving it for WSAGetLastError(), so it
        // is kept here.
        error = ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    int error = 0;
};

}  // namespace

int start_sockets() noexcept {
    // A local static is initialised once even when threads race to it. A failure is remembered
    // too: later calls return the same code without another try.
    static const WinsockStarted started;
    return started.error;
}

int last_error() noexcept { return ::WSAGetLastError(); }

bool would_block(int code) noexcept { return code == WSAEWOULDBLOCK; }

Socket open_stream(int family) noexcept {
    if (const int error = start_sockets(); error != 0) {
        ::WSASetLastError(error);
        return NO_SOCKET;
    }
    // WSA_FLAG_NO_HANDLE_INHERIT: Windows' close-on-exec.
    const Socket socket =
        ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == NO_SOCKET) return socket;
    u_long on = 1;
    if (::ioctlsocket(socket, FIONBIO, &on) != 0) {
        const int code = ::WSAGetLastError();
        ::closesocket(socket);
        ::WSASetLastError(code);
        return NO_SOCKET;
    }
    return socket;
}

void close_socket(Socket socket) noexcept { ::closesocket(socket); }

ConnectStart start_connect(Socket socket, const sockaddr* address, AddressLength length) noexcept {
    if (::connect(socket, address, length) == 0) return ConnectStart::Connected;
    // Winsock reports a non-blocking connect that is under way as WSAEWOULDBLOCK, where POSIX says
    // EINPROGRESS.
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::InProgress : ConnectStart::Failed;
}

int connect_result(Socket socket) noexcept {
    int error = 0;
    int len = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
        return ::WSAGetLastError();
    return error;
}

// Winsock counts in int: a larger request is sent or received in part.
int clamp(std::size_t size) noexcept { return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size); }

long send_some(Socket socket, const char* bytes, std::size_t size) noexcept {
    // At most 0x7fffffff bytes go out per call, so the caller has to continue from the returned
    // count.
    const int n = ::send(socket, bytes, clamp(size), 0);
    return n >= 0 ? n : -::WSAGetLastError();
}

long receive_some(Socket socket, char* into, std::size_t size) noexcept {
    const int got = ::recv(socket, into, clamp(size), 0);
    return got >= 0 ? got : -::WSAGetLastError();
}

bool has_bytes_waiting(Socket socket) noexcept {
    // The socket does not block, so the peek does not either.
    char byte;
    // End of stream gives 0 and an error gives -1, so both count as nothing waiting.
    return ::recv(socket, &byte, 1, MSG_PEEK) > 0;
}

}  // namespace vessik::platform
