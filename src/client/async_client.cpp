#include "client/async_client.hpp"

#include "client/channel_handshake.hpp"
#include "client/server_address.hpp"

namespace vessik {

AsyncHdcClient::AsyncHdcClient(Opening, Runtime& rt, std::string address, TimeLimits limits)
    : rt_(&rt), address_(std::move(address)), limits_(limits) {}

Task<Result<std::unique_ptr<AsyncHdcClient>>> AsyncHdcClient::open(Runtime& rt, std::string address,
                                                                   TimeLimits limits) {
    auto client = std::make_unique<AsyncHdcClient>(Opening{}, rt, std::move(address), limits);
    // A failure drops the object, and with it any connection it opened.
    if (auto status = co_await client->connect(); !status) co_return std::move(status).error();
    co_return std::move(client);
}

Task<Status> AsyncHdcClient::connect() {
    if (auto status = co_await open_stream(); !status) co_return status;
    co_return co_await handshake(std::nullopt);
}

Task<Status> AsyncHdcClient::open_stream() {
    // One deadline covers resolution and every connect attempt together.
    const Deadline deadline = deadline_after(limits_.connect);
    auto parsed = parse_server_address(address_);
    if (!parsed) co_return std::move(parsed).error();

    std::vector<Endpoint> endpoints;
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
    for (const Endpoint& endpoint : endpoints) {
        auto conn = co_await Connection::connect(*rt_, endpoint, deadline);
        if (conn) {
            stream_ = std::move(conn).value();  // closes the connection held before, if any
            co_return success();
        }
        if (conn.error().kind() == HdcError::Kind::Timeout) co_return std::move(conn).error();
        last_error.emplace(std::move(conn).error());
    }
    co_return std::move(*last_error);
}

Task<Status> AsyncHdcClient::handshake(std::optional<std::string_view> connect_key) {
    if (!stream_) co_return HdcError::not_connected();
    // Bounded, so a server that accepts and stays silent cannot hang us.
    auto record_bytes = co_await stream_->read_packet(deadline_after(limits_.handshake));
    if (!record_bytes) co_return std::move(record_bytes).error();
    auto record = ChannelHandshake::parse(record_bytes.value());
    if (!record) co_return std::move(record).error();
    if (auto status = co_await stream_->write_packet(record->answer(connect_key)); !status) co_return status;
    connected_ = true;
    co_return success();
}

void AsyncHdcClient::close_out_of_step() noexcept {
    stream_.reset();
    connected_ = false;
    reopen_ = true;
}

Task<Status> AsyncHdcClient::reopen_and_send(std::string text) {
    // One attempt: when it fails the client is left as a failed device selection leaves it.
    reopen_ = false;
    if (auto opened = co_await open_stream(); !opened) co_return opened;
    if (auto shaken = co_await handshake(device_); !shaken) co_return shaken;
    co_return co_await stream_->write_packet(text);
}

}  // namespace vessik
