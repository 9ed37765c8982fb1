// The operating system's sockets, behind one small set of calls: a POSIX
// implementation (posix/socket.cpp) and a Winsock one (windows/socket.cpp).
// Error codes are the system's own (errno, WSAGetLastError()); calls that
// return a count give a failure as the negated code.
#pragma once

#include <cstddef>

#ifdef _WIN32
// Without the rarely used parts of windows.h, whose macros clash with names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace vessik::platform {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket NO_SOCKET = INVALID_SOCKET;
using AddressLength = int;
#else
using Socket = int;
inline constexpr Socket NO_SOCKET = -1;
using AddressLength = socklen_t;
#endif

// What a wait asks for: poll's bits, which Winsock's WSAPoll shares.
inline constexpr short READABLE = POLLIN;
inline constexpr short WRITABLE = POLLOUT;

// Readies the socket library once per process (Winsock; nothing to do on
// POSIX): 0, or the code it failed with. Every call below that makes a socket
// does it first.
int start_sockets() noexcept;
// The code of the last failed socket call on this thread.
int last_error() noexcept;
// Whether `code` means "not now, wait for readiness".
bool would_block(int code) noexcept;

// A TCP socket that does not block and is not inherited by child processes;
// NO_SOCKET (and last_error()) on failure.
Socket open_stream(int family) noexcept;
void close_socket(Socket socket) noexcept;

enum class ConnectStart { Connected, InProgress, Failed };
// Starts a connect on a non-blocking socket; on Failed, last_error() says why.
ConnectStart start_connect(Socket socket, const sockaddr* address, AddressLength length) noexcept;
// The outcome of a connect that was in progress: 0, or the code it failed with.
int connect_result(Socket socket) noexcept;

// Bytes sent (possibly fewer than asked), or the negated code. A closed peer
// is an error, never a signal. Interrupted calls are retried.
long send_some(Socket socket, const char* bytes, std::size_t size) noexcept;
// Bytes received, 0 at end of stream, or the negated code. Interrupted calls
// are retried.
long receive_some(Socket socket, char* into, std::size_t size) noexcept;
// Whether at least one byte can be received without waiting (end of stream
// and errors count as nothing).
bool has_bytes_waiting(Socket socket) noexcept;

}  // namespace vessik::platform
