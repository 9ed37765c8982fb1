// The server address "host:port": numeric addresses parse directly; names go
// to the resolver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "client/result.hpp"
#include "client/runtime.hpp"

namespace vessik {

struct HostAndPort {
    std::string host;
    std::uint16_t port;
};

// An Endpoint for a numeric IPv4 "a.b.c.d:port" or IPv6 "[addr]:port";
// otherwise the host and port to look up, or the parse error.
Result<std::variant<Endpoint, HostAndPort>> parse_server_address(std::string_view address);

}  // namespace vessik
