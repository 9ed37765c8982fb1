// Shared helpers of the C++ tests: short time limits and an opened client.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/async_client.hpp"
#include "client/rules/channel_handshake.hpp"
#include "client/rules/reply_text.hpp"
#include "client/runtime.hpp"
#include "fake_server.hpp"

namespace vessik::testing {

using namespace std::chrono_literals;

// Every limit short, so no test waits a real one, yet far enough apart from
// the pauses of the scripted servers that a busy machine, which can delay a
// server thread by hundreds of milliseconds, never reorders the two.
inline TimeLimits short_limits() {
    TimeLimits limits;
    limits.connect = 2s;
    limits.handshake = 1s;
    limits.shell_reply = 1s;
    limits.shell_follow_up = 100ms;
    limits.hilog_reply = 1s;
    limits.file_transfer_reply = 1s;
    limits.install_reply = 1s;
    return limits;
}

// A server's pause that outlasts every short limit by a second.
inline constexpr auto PAST_SHORT_LIMITS = 2s;

// What only tests reach of a client: its session's state, and the command
// exchange's pieces, for tests of the wire itself. They bypass the session.
struct ClientProbe {
    static SessionState state(const AsyncHdcClient& c) { return c.session_.state(); }
    static bool has_stream(const AsyncHdcClient& c) { return c.stream_.has_value(); }
    static Connection* stream(AsyncHdcClient& c) { return c.stream_ ? &*c.stream_ : nullptr; }
};

inline SessionState state(const AsyncHdcClient& c) { return ClientProbe::state(c); }
inline bool has_stream(const AsyncHdcClient& c) { return ClientProbe::has_stream(c); }

// Writes one packet on the client's connection.
inline Task<Status> send_command(AsyncHdcClient& c, std::string text) {
    Connection* stream = ClientProbe::stream(c);
    if (!stream) co_return HdcError::not_connected();
    co_return co_await stream->write_packet(text);
}

// Reads one packet from the client's connection: its payload whole, or its text.
inline Task<Result<std::string>> read_response_bytes(AsyncHdcClient& c, Deadline deadline = std::nullopt) {
    Connection* stream = ClientProbe::stream(c);
    if (!stream) co_return HdcError::not_connected();
    auto payload = payload_or_error(co_await stream->read_packet(deadline));
    if (!payload) co_return std::move(payload).error();
    co_return std::string(payload.value());
}

inline Task<Result<std::string>> read_response(AsyncHdcClient& c, Deadline deadline = std::nullopt) {
    auto payload = co_await read_response_bytes(c, deadline);
    if (!payload) co_return std::move(payload).error();
    auto text = decode_reply(payload.value());
    if (!text) co_return std::move(text).error();
    co_return std::string(text.value().text);
}

// The commands whose product form fills a sink, with a string or list as the result.
inline Task<Result<std::string>> shell(AsyncHdcClient& c, std::string command) {
    StringSink output;
    if (auto status = co_await c.shell(command, output); !status) co_return std::move(status).error();
    co_return output.take();
}

inline Task<Result<std::string>> hilog(AsyncHdcClient& c, std::optional<std::string> args) {
    StringSink output;
    if (auto status = co_await c.hilog(args, output); !status) co_return std::move(status).error();
    co_return output.take();
}

struct TargetVector final : TargetSink {
    std::vector<std::string> ids;
    void add(std::string_view id) override { ids.emplace_back(id); }
};

inline std::vector<std::string> parse_target_list(std::string_view reply) {
    TargetVector list;
    vessik::parse_target_list(reply, list);
    return std::move(list.ids);
}

inline Task<Result<std::vector<std::string>>> list_targets(AsyncHdcClient& c) {
    TargetVector list;
    if (auto status = co_await c.list_targets(list); !status) co_return std::move(status).error();
    co_return std::move(list.ids);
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
    std::string expected;      // the outcome, or "error: " and the message
    std::string command = {};  // when given, the packet the command must have been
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
