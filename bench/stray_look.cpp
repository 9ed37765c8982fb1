// What the look for stray bytes costs on its own: before each command on a
// connection that has carried one, the client asks whether bytes wait
// unread. Measured here on an idle loopback connection, where the answer is
// "none", as it is before almost every command.
//
//   cmake --build build/cpp --target bench_stray_look && build/cpp/bench_stray_look [CALLS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "client/connection.hpp"
#include "client/server_address.hpp"

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 2000000;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    vessik::Runtime rt;
    const auto endpoint = std::get<vessik::Endpoint>(
        vessik::parse_server_address("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).value());
    auto conn = rt.run(vessik::Connection::connect(rt, endpoint, std::nullopt));
    if (!conn) {
        std::fprintf(stderr, "%s\n", conn.error().message().c_str());
        return 1;
    }
    const int peer = ::accept(listener, nullptr, nullptr);
    long seen = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) seen += conn.value().holds_unread_bytes();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    std::printf("holds_unread_bytes: %.1f ns/call over %ld calls (%ld saw bytes)\n", took.count() / calls, calls, seen);
    ::close(peer);
    ::close(listener);
    return seen == 0 ? 0 : 1;
}
