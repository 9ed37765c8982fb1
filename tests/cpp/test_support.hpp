// Shared helpers of the C++ tests: short time limits and an opened client.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/async_client.hpp"
#include "client/channel_handshake.hpp"
#include "client/runtime.hpp"
#include "fake_server.hpp"

namespace vessik::testing {

using namespace std::chrono_literals;

// Every limit short, so no test waits a real one.
inline TimeLimits short_limits() {
    TimeLimits limits;
    limits.connect = 2s;
    limits.handshake = 300ms;
    limits.shell_reply = 300ms;
    limits.shell_follow_up = 60ms;
    limits.hilog_reply = 300ms;
    limits.file_transfer_reply = 300ms;
    limits.install_reply = 300ms;
    return limits;
}

// A Ready client on `address`; fails the test otherwise.
inline std::unique_ptr<AsyncHdcClient> open_client(Runtime& rt, const std::string& address,
                                                   TimeLimits limits = short_limits()) {
    auto opened = rt.run(AsyncHdcClient::open(rt, address, limits));
    if (!opened) {
        ADD_FAILURE() << "open failed: " << opened.error().message();
        return nullptr;
    }
    return std::move(opened).value();
}

// The text of a result, or its error message marked as such.
inline std::string outcome(const Result<std::string>& r) { return r ? r.value() : "error: " + r.error().message(); }

// A literal's bytes, zero bytes included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

// A packet that holds nothing but command code 1: the empty reply.
inline std::string empty_reply() { return packet(bytes("\x01\x00")); }

// The 32-byte key field of a handshake answer.
inline std::string key_field(const std::string& answer) {
    return answer.substr(ChannelHandshake::KEY_OFFSET, ChannelHandshake::KEY_SIZE);
}

// The server once the command has arrived.
inline Script after_command() { return Script().handshake().expect(); }

using Operation = std::function<Task<Result<std::string>>(AsyncHdcClient&)>;

// One call on a fresh client against a server playing `script`.
struct ScriptedCall {
    std::string name;
    Operation operation;
    Script script;
    std::string expected;           // the outcome, or "error: " and the message
    std::string command = {};       // when given, the packet the command must have been
};

inline void check_scripted_calls(const std::vector<ScriptedCall>& calls, const TimeLimits& limits = short_limits()) {
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.script);
        Runtime rt;
        auto client = open_client(rt, server.address(), limits);
        ASSERT_TRUE(client);
        EXPECT_EQ(outcome(rt.run(c.operation(*client))), c.expected);
        client.reset();
        if (!c.command.empty()) {
            EXPECT_EQ(server.finish()[0].packets.at(1), c.command);
        }
    }
}

template <class T>
std::string message_of(const Result<T>& r) {
    return r ? std::string("<no error>") : r.error().message();
}

}  // namespace vessik::testing
