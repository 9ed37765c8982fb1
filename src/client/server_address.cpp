#include "client/server_address.hpp"

#include <cstring>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace vessik {

namespace {

// A decimal number from 0 to 65535, read by its value: leading zeros are
// allowed, so the text may be longer than five digits.
bool parse_port(std::string_view text, std::uint16_t& port) {
    // Without this, "host:" would skip the loop and pass as port 0.
    if (text.empty()) return false;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // "00080" gives 80; "65536" reaches 6553 and is refused at its last digit.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked at every digit, so the value never grows past six digits.
        if (value > 65535) return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool numeric_ipv4(std::string_view host, std::uint16_t port, Endpoint& ep) {
    sockaddr_in sin{};
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), &sin.sin_addr) != 1) return false;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    // Written only after the text has parsed, so a failed try leaves ep untouched for the next
    // one.
    std::memcpy(&ep.address, &sin, sizeof sin);
    ep.length = sizeof sin;
    return true;
}

bool numeric_ipv6(std::string_view bracketed, std::uint16_t port, Endpoint& ep) {
    // The size test comes first: front() and back() need a non-empty view.
    if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']') return false;
    sockaddr_in6 sin6{};
    const std::string text(bracketed.substr(1, bracketed.size() - 2));
    if (::inet_pton(AF_INET6, text.c_str(), &sin6.sin6_addr) != 1) return false;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    std::memcpy(&ep.address, &sin6, sizeof sin6);
    ep.length = sizeof sin6;
    return true;
}

}  // namespace

Result<std::variant<Endpoint, HostAndPort>> parse_server_address(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return HdcError::io("invalid socket address");
    const std::string_view host = address.substr(0, colon);
    std::uint16_t port = 0;
    if (!parse_port(address.substr(colon + 1), port)) return HdcError::io("invalid port value");
    Endpoint ep;
    if (numeric_ipv4(host, port, ep) || numeric_ipv6(host, port, ep)) return std::variant<Endpoint, HostAndPort>(ep);
    return std::variant<Endpoint, HostAndPort>(HostAndPort{std::string(host), port});
}

}  // namespace vessik
