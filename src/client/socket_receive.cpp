// The receive primitive of a Connection on its socket. A translation unit of
// its own: the fuzz build links fuzz/fed_receive.cpp in its place.
#include "client/connection.hpp"

#include <cerrno>

#include <sys/socket.h>

namespace vessik {

long Connection::receive(char* into, std::size_t n) {
    for (;;) {
        const ssize_t got = ::recv(fd_, into, n, 0);
        if (got >= 0) return got;
        if (errno != EINTR) return -errno;
    }
}

}  // namespace vessik
