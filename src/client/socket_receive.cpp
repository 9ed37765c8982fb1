// The receive primitive of a Connection on its socket. A translation unit of
// its own: the fuzz build links fuzz/fed_receive.cpp in its place.
#include "client/connection.hpp"

#include "platform/socket.hpp"

namespace vessik {

long Connection::receive(char* into, std::size_t n) { return platform::receive_some(fd_, into, n); }

}  // namespace vessik
