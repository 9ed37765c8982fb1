// A scripted fake HDC server on a thread: each accepted connection plays one
// script (send these bytes, expect a packet, pause, close) and records what
// it received, so tests can assert exactly what went over the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.hpp"

namespace vessik::testing {

// Header and payload of one packet.
std::string packet(std::string_view payload);
// A reply packet whose text follows command code 1 (bytes 01 00).
std::string reply(std::string_view text);
// The 44-byte (or 108-byte) server record: banner, zero tail, channel id 7, zeros.
std::string server_record(bool long_form = false);

class Script {
public:
    // Sends the server record (or `record`) and reads the client's answer packet.
    Script& handshake(std::string record = server_record());
    Script& send(std::string bytes);  // raw bytes, no framing added
    Script& expect(int packets = 1);  // read and record that many packets
    Script& pause(std::chrono::milliseconds d);
    Script& close();  // close now (otherwise: after the script)
    Script& drain();  // record packets until the client closes

    struct Step {
        enum Kind { Handshake, Send, Expect, Pause, Close, Drain } kind;
        std::string bytes;
        int count = 0;
        std::chrono::milliseconds delay{0};
    };
    std::vector<Step> steps;
};

struct ConnectionLog {
    std::vector<std::string> packets;  // payloads received, in order (handshake answer first)
    bool client_closed = false;        // the client closed its end during drain() or expect()
};

class FakeServer {
public:
    // One script per connection, in accept order. Port 0 takes any free port; a
    // given one lets a test bring a server back where an earlier one listened.
    explicit FakeServer(std::vector<Script> scripts, std::uint16_t port = 0);
    FakeServer(Script script, std::uint16_t port) : FakeServer(std::vector<Script>{std::move(script)}, port) {}
    explicit FakeServer(Script script) : FakeServer(std::vector<Script>{std::move(script)}) {}
    ~FakeServer();

    std::string address() const;
    std::uint16_t port() const { return port_; }
    // Waits for every script to finish, then returns the logs.
    const std::vector<ConnectionLog>& finish();
    // Whether the scripts of the first `connections` connections are over
    // within `limit` (a drain() is over once the client has closed).
    bool played_within(std::size_t connections, std::chrono::milliseconds limit) const;
    // Whether the scripts have played `sends` send() steps in all within `limit`.
    bool sent_within(std::size_t sends, std::chrono::milliseconds limit) const;

private:
    void serve();
    void play(platform::Socket fd, const Script& script, ConnectionLog& log);

    platform::Socket listener_ = platform::NO_SOCKET;
    std::uint16_t port_ = 0;
    std::vector<Script> scripts_;
    std::vector<ConnectionLog> logs_;
    std::atomic<std::size_t> played_{0};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
    bool finished_ = false;
};

// A loopback listener that never accepts, with its accept queue full, so a
// further connect stays pending.
class BacklogFullListener {
public:
    BacklogFullListener();
    ~BacklogFullListener();
    std::string address() const;

private:
    platform::Socket listener_ = platform::NO_SOCKET;
    std::uint16_t port_ = 0;
    std::vector<platform::Socket> fillers_;
};

// An address on which nothing listens (a port just released).
std::string unused_address();

}  // namespace vessik::testing
