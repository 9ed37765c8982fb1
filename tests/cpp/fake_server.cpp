#include "fake_server.hpp"

#include <cstring>
#include <functional>
#include <stdexcept>

#include "platform/socket.hpp"
#include "platform/wait.hpp"

namespace vessik::testing {

std::string packet(std::string_view payload) {
    // The length is big-endian and counts the payload alone: 300 bytes give the header 00 00 01
    // 2C.
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    out += payload;
    return out;
}

// The explicit length 2 keeps the zero byte, at which a plain C string would end. reply("a") is 00
// 00 00 03 01 00 61.
std::string reply(std::string_view text) { return packet(std::string("\x01\x00", 2) + std::string(text)); }

std::string server_record(bool long_form) {
    std::string record = "OHOS HDC";
    record += std::string(4, '\0');
    record += std::string("\x00\x00\x00\x07", 4);
    record += std::string(28, '\0');
    if (long_form) record += std::string(64, 'E');
    return record;
}

Script& Script::handshake(std::string record) {
    // The builder calls only append steps; nothing touches a socket until play() runs them on the
    // server's thread.
    steps.push_back({Step::Handshake, std::move(record), 0, {}});
    return *this;
}
Script& Script::send(std::string bytes) {
    steps.push_back({Step::Send, std::move(bytes), 0, {}});
    return *this;
}
Script& Script::expect(int packets) {
    steps.push_back({Step::Expect, {}, packets, {}});
    return *this;
}
Script& Script::pause(std::chrono::milliseconds d) {
    steps.push_back({Step::Pause, {}, 0, d});
    return *this;
}
Script& Script::close() {
    steps.push_back({Step::Close, {}, 0, {}});
    return *this;
}
Script& Script::drain() {
    steps.push_back({Step::Drain, {}, 0, {}});
    return *this;
}

namespace {

using platform::Socket;

// A blocking TCP socket, not inherited by child processes.
Socket tcp_socket() {
    platform::start_sockets();
#ifdef _WIN32
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

Socket accept_one(Socket listener) {
#ifdef _WIN32
    return ::accept(listener, nullptr, nullptr);
#else
    // An accepted socket does not take over the listener's close-on-exec flag, so it is set again
    // here.
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

std::uint16_t bound_port(Socket socket) {
    sockaddr_in addr{};
    platform::AddressLength len = sizeof addr;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// TCP may deliver a packet in pieces, hence the loop. On false, out may already hold part of the
// data.
bool read_exact(Socket fd, char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const long r = platform::receive_some(fd, out + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// One packet's payload, or false at end of stream.
bool read_packet(Socket fd, std::string& payload) {
    // Unsigned, because a signed char of 0x80 or more would be sign-extended and spoil the shifts
    // below.
    unsigned char h[4];
    if (!read_exact(fd, reinterpret_cast<char*>(h), 4)) return false;
    const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    payload.assign(n, '\0');
    return n == 0 || read_exact(fd, payload.data(), n);
}

void write_all(Socket fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const long n = platform::send_some(fd, bytes.data(), bytes.size());
        // A failed send is not reported: play() carries on and counts the step as sent all the
        // same.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// logs_ takes its size from the member scripts_, which is declared earlier and so already filled.
// It never grows afterwards, so the log references given to play() stay valid.
FakeServer::FakeServer(std::vector<Script> scripts, std::uint16_t port)
    : scripts_(std::move(scripts)), logs_(scripts_.size()) {
    listener_ = tcp_socket();
    // The earlier server's closed connections may still linger on a reused port.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    const sockaddr_in addr = loopback(port);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
        throw std::runtime_error("fake server cannot listen");
    port_ = bound_port(listener_);
    // Started last, since serve() uses listener_ as soon as it runs.
    thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
    // The join comes before the close because serve() may still be waiting on the listener.
    finish();
    platform::close_socket(listener_);
}

std::string FakeServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

const std::vector<ConnectionLog>& FakeServer::finish() {
    // A thread can be joined only once; the flag lets a test call finish() and the destructor call
    // it again.
    if (!finished_) {
        thread_.join();
        finished_ = true;
    }
    return logs_;
}

void FakeServer::serve() {
    for (std::size_t i = 0; i < scripts_.size(); ++i) {
        // A client that never connects must not hang the test forever.
        if (platform::wait_ready(listener_, platform::READABLE, 20000) != platform::Readiness::Ready) return;
        const Socket fd = accept_one(listener_);
        // Either early return leaves the remaining logs empty and played_ as it was.
        if (fd == platform::NO_SOCKET) return;
        play(fd, scripts_[i], logs_[i]);
        // Set only once play() is back, so played_ >= 2 means that connections 0 and 1 are both
        // over.
        played_ = i + 1;
    }
}

namespace {

// Polls `reached` until it holds or `limit` passes.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& reached) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a limit of zero looks once.
    while (!reached()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

bool FakeServer::played_within(std::size_t connections, std::chrono::milliseconds limit) const {
    return within(limit, [&] { return played_ >= connections; });
}

bool FakeServer::sent_within(std::size_t sends, std::chrono::milliseconds limit) const {
    return within(limit, [&] { return sent_ >= sends; });
}

void FakeServer::play(Socket fd, const Script& script, ConnectionLog& log) {
    bool open = true;
    for (const auto& step : script.steps) {
        if (!open) break;
        switch (step.kind) {
            case Script::Step::Handshake: {
                write_all(fd, packet(step.bytes));
                std::string answer;
                if (read_packet(fd, answer))
                    log.packets.push_back(answer);
                else
                    log.client_closed = true;
                break;
            }
            case Script::Step::Send:
                write_all(fd, step.bytes);
                ++sent_;
                break;
            case Script::Step::Expect:
                for (int k = 0; k < step.count; ++k) {
                    std::string payload;
                    if (!read_packet(fd, payload)) {
                        log.client_closed = true;
                        break;
                    }
                    log.packets.push_back(payload);
                }
                break;
            case Script::Step::Pause: std::this_thread::sleep_for(step.delay); break;
            case Script::Step::Close:
                platform::close_socket(fd);
                open = false;
                break;
            case Script::Step::Drain: {
                std::string payload;
                while (read_packet(fd, payload)) log.packets.push_back(payload);
                log.client_closed = true;
                break;
            }
        }
    }
    if (open) platform::close_socket(fd);
}

BacklogFullListener::BacklogFullListener() {
    listener_ = tcp_socket();
    sockaddr_in addr = loopback(0);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 0);
    port_ = bound_port(listener_);
    // addr still holds port 0 from the bind; the fillers need the port the system chose.
    addr = loopback(port_);
    // Fill the queue; each filler's connect completes or stays pending.
    for (int i = 0; i < 4; ++i) {
        const Socket fd = platform::open_stream(AF_INET);
        platform::start_connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(fd);
    }
    // Gives the fillers time to take their places before a test's own connect arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

BacklogFullListener::~BacklogFullListener() {
    for (const Socket fd : fillers_) platform::close_socket(fd);
    platform::close_socket(listener_);
}

std::string BacklogFullListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string unused_address() {
    const Socket fd = tcp_socket();
    const sockaddr_in addr = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Read before the close, while the socket still has its port. It never listened, so it
    // accepted nothing meanwhile.
    const std::uint16_t port = bound_port(fd);
    platform::close_socket(fd);
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace vessik::testing
