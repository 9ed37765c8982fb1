#include "client/async_client.hpp"

#include "client/rules/channel_handshake.hpp"
#include "client/server_address.hpp"

namespace vessik {

AsyncHdcClient::AsyncHdcClient(Opening, Runtime& rt, std::string address, TimeLimits limits, FacePolicy policy)
    : rt_(&rt),
      address_(std::move(address)),
      session_(policy == FacePolicy::Managed ? Reconnect::OnDemand : Reconnect::Specified),
      limits_(limits),
      policy_(policy) {}

std::unique_ptr<AsyncHdcClient> AsyncHdcClient::on_demand(Runtime& rt, std::string address,
                                                          std::optional<std::string> device, TimeLimits limits) {
    auto client = std::make_unique<AsyncHdcClient>(Opening{}, rt, std::move(address), limits, FacePolicy::Managed);
    client->device_ = std::move(device);
    return client;
}

Task<Result<std::unique_ptr<AsyncHdcClient>>> AsyncHdcClient::open(Runtime& rt, std::string address,
                                                                   TimeLimits limits) {
    auto client = std::make_unique<AsyncHdcClient>(Opening{}, rt, std::move(address), limits);
    // A failure drops the object, and with it any connection it opened.
    if (auto status = co_await client->open_connection(std::nullopt); !status) co_return std::move(status).error();
    co_return std::move(client);
}

Task<Status> AsyncHdcClient::open_connection(std::optional<std::string_view> connect_key) {
    tell_session(SessionEvent::Opening);
    if (auto opened = co_await open_stream(); !opened) {
        tell_session(SessionEvent::OpeningFailed);
        co_return opened;
    }
    tell_session(SessionEvent::StreamOpened);
    if (auto shaken = co_await handshake(connect_key); !shaken) {
        tell_session(SessionEvent::HandshakeFailed);
        co_return shaken;
    }
    tell_session(SessionEvent::HandshakeDone);
    co_return success();
}

Task<Status> AsyncHdcClient::open_stream() {
    // One deadline covers resolution and every connect attempt together.
    const Deadline deadline = deadline_after(limits_.connect);
    auto parsed = parse_server_address(address_);
    if (!parsed) co_return std::move(parsed).error();

    std::vector<Endpoint> endpoints;
    // A numeric address needs no lookup and gives exactly one endpoint; a host name may resolve to
    // several.
    if (auto* numeric = std::get_if<Endpoint>(&parsed.value())) {
        endpoints.push_back(*numeric);
    } else {
        auto& name = std::get<HostAndPort>(parsed.value());
        auto resolved = co_await rt_->resolve(std::move(name.host), name.port, deadline);
        if (!resolved) co_return std::move(resolved).error();
        endpoints = std::move(resolved).value();
    }
    if (endpoints.empty()) co_return HdcError::io("could not resolve to any address");

    std::optional<HdcError> last_error;
    // Endpoints are tried in order and the first connection wins: if the first of three is refused
    // and the second connects, the third is not tried.
    for (const Endpoint& endpoint : endpoints) {
        auto conn = co_await Connection::connect(*rt_, endpoint, deadline);
        if (conn) {
            stream_ = std::move(conn).value();  // the opening already dropped the one held before
            co_return success();
        }
        // The deadline is shared, so after a timeout no time is left for the remaining endpoints.
        if (conn.error().kind() == HdcError::Kind::Timeout) co_return std::move(conn).error();
        last_error.emplace(std::move(conn).error());
    }
    // last_error is set here: the list was not empty, and each attempt that did not return stored
    // its error.
    co_return std::move(*last_error);
}

Task<Status> AsyncHdcClient::handshake(std::optional<std::string_view> connect_key) {
    if (!stream_) co_return HdcError::not_connected();
    // Bounded, so a server that accepts and stays silent cannot hang us.
    auto record_bytes = payload_or_error(co_await stream_->read_packet(deadline_after(limits_.handshake)));
    // The server speaks first: its record must be read and parsed before the answer can be made
    // from it. Success means the answer was written; no further reply is awaited here.
    if (!record_bytes) co_return std::move(record_bytes).error();
    auto record = ChannelHandshake::parse(record_bytes.value());
    if (!record) co_return std::move(record).error();
    co_return co_await stream_->write_packet(record->answer(connect_key));
}

}  // namespace vessik
