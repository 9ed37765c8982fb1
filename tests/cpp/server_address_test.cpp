/*
 * Feeds parse_server_address a table of address texts and checks what comes back: a socket
 * endpoint, a host name with its port, or an exact error message. describe() turns all three
 * outcomes into one line of text, so each row is a pair of strings and a single loop compares
 * them. A host name is expected back as it was written, not as an endpoint.
 */
#include "client/server_address.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <variant>

#include "platform/socket.hpp"

namespace vessik {
namespace {

// "numeric 8710", "name localhost 8710", or "error: <message>".
std::string describe(const Result<std::variant<Endpoint, HostAndPort>>& parsed) {
    if (!parsed) return "error: " + parsed.error().message();
    if (const auto* name = std::get_if<HostAndPort>(&parsed.value()))
        return "name " + name->host + " " + std::to_string(name->port);
    const auto& address = std::get<Endpoint>(parsed.value()).address;
    // The port sits in a different struct for each family, so the family picks the offset;
    // whatever is not AF_INET6 is read as IPv4.
    const std::size_t offset =
        address.ss_family == AF_INET6 ? offsetof(sockaddr_in6, sin6_port) : offsetof(sockaddr_in, sin_port);
    std::uint16_t port = 0;
    // Copied out as bytes, since reading through a cast pointer would break the aliasing rules.
    // The port is stored in network order: 8710 is 0x2206, which a little-endian machine would
    // print as 1570 without ntohs.
    std::memcpy(&port, reinterpret_cast<const char*>(&address) + offset, sizeof port);
    return "numeric " + std::to_string(ntohs(port));
}

TEST(ServerAddress, SplitsAtTheLastColonAndReadsThePortByItsValue) {
    // In "[::1]" the last colon is inside the brackets and leaves "1]" as the port, hence a port
    // error; a text with no colon at all is an invalid address. 4294967297 is 2^32 + 1 and
    // 18446744073709551617 is 2^64 + 1, so wrapping would turn either into port 1.
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1:8710", "numeric 8710"},
        {"[::1]:8710", "numeric 8710"},
        {"0.0.0.0:0", "numeric 0"},
        {"localhost:8710", "name localhost 8710"},
        {"127.0.0.1:65535", "numeric 65535"},
        // Leading zeros count for nothing, however many there are.
        {"127.0.0.1:00001", "numeric 1"},
        {"127.0.0.1:000001", "numeric 1"},
        {"localhost:0041321", "name localhost 41321"},
        {"[::1]:0000000000000000000008710", "numeric 8710"},
        {"localhost:000000", "name localhost 0"},
        {"localhost", "error: I/O error: invalid socket address"},
        {"", "error: I/O error: invalid socket address"},
        {"127.0.0.1:", "error: I/O error: invalid port value"},
        {"[::1]", "error: I/O error: invalid port value"},
        {"127.0.0.1:65536", "error: I/O error: invalid port value"},
        {"127.0.0.1:0065536", "error: I/O error: invalid port value"},
        // Far past 32 bits: refused, not wrapped round to a small port.
        {"127.0.0.1:4294967297", "error: I/O error: invalid port value"},
        {"127.0.0.1:18446744073709551617", "error: I/O error: invalid port value"},
        {"127.0.0.1:-1", "error: I/O error: invalid port value"},
        {"127.0.0.1:+1", "error: I/O error: invalid port value"},
        {"127.0.0.1: 1", "error: I/O error: invalid port value"},
        {"127.0.0.1:1 ", "error: I/O error: invalid port value"},
        {"127.0.0.1:8x", "error: I/O error: invalid port value"},
        {"127.0.0.1:0x10", "error: I/O error: invalid port value"},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(describe(parse_server_address(address)), expected) << address;
}

}  // namespace
}  // namespace vessik
