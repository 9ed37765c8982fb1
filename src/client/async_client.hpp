// AsyncHdcClient: the client object. It holds the server address, the current
// connection and the device it is bound to; every command is an asynchronous
// operation on it, run by a Runtime one at a time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/collect_replies.hpp"
#include "client/connection.hpp"
#include "client/file_transfer.hpp"
#include "client/forward_node.hpp"
#include "client/reply_collector.hpp"
#include "client/result.hpp"
#include "client/runtime.hpp"
#include "client/target_commands.hpp"
#include "client/task.hpp"
#include "client/text_sink.hpp"
#include "client/time_limits.hpp"

namespace vessik {

class AsyncHdcClient {
    struct Opening {};  // only open() makes clients, so a caller never sees one that is not Ready

public:
    AsyncHdcClient(Opening, Runtime& rt, std::string address, TimeLimits limits);

    // New -> Opened -> Ready; only a Ready client is returned.
    static Task<Result<std::unique_ptr<AsyncHdcClient>>> open(Runtime& rt, std::string address,
                                                              TimeLimits limits = {});

    Task<Status> connect();
    Task<Status> open_stream();
    Task<Status> handshake(std::optional<std::string_view> connect_key);

    // Command exchange: the only ways commands touch the connection.
    Task<Status> send_command(std::string_view text);
    // Awaitables without a frame of their own: a reply read is on every
    // command's path.
    PacketReadAs<std::string> read_response_bytes(Deadline deadline = std::nullopt);
    PacketReadAs<std::string> read_response(Deadline deadline = std::nullopt);
    // read_response with the text left in the connection's buffer: valid
    // until the next read.
    PacketReadAs<std::string_view> read_response_view(Deadline deadline = std::nullopt);

    // Targets.
    Task<Result<std::vector<std::string>>> list_targets();
    Task<Status> list_targets(TargetSink& out);
    Task<Result<std::string>> wait_for_device();
    Task<Status> connect_device(std::string_view device_id);

    // Device commands.
    Task<Status> shell(std::string_view command, TextSink& output);
    Task<Status> hilog(std::optional<std::string_view> args, TextSink& output);
    Task<Result<std::string>> shell(std::string_view command);
    Task<Result<std::string>> hilog(std::optional<std::string_view> args);
    Task<Result<std::string>> fport(const ForwardNode& local, const ForwardNode& remote);
    Task<Result<std::string>> rport(const ForwardNode& remote, const ForwardNode& local);
    Task<Result<std::string>> fport_remove(std::string_view task);
    Task<Result<std::string>> file_send(std::string_view local_path, std::string_view remote_path,
                                        FileTransferOptions options);
    Task<Result<std::string>> file_recv(std::string_view remote_path, std::string_view local_path,
                                        FileTransferOptions options);
    Task<Result<std::string>> install(std::span<const std::string> packages, bool replace, bool shared);
    Task<Result<std::string>> uninstall(std::string_view package, bool keep_data, bool shared);

    bool connected() const noexcept { return connected_; }
    bool has_stream() const noexcept { return stream_.has_value(); }

private:
    Connection* ready_stream() noexcept;
    PacketRead read_reply_packet(Deadline deadline);
    PacketReadInto read_text_into(TextSink& out, Deadline deadline);

    // Runs a collector's reads until it finishes or fails; closes the
    // connection when the command was cut short.
    Task<Status> collect(ReplyCollector& collector);
    // Sends `command` (or returns its error) and collects its replies until a
    // marker, the empty reply or silence (ReplyCollection).
    Task<Result<std::string>> collect_replies(Result<std::string> command, std::span<const std::string_view> markers,
                                              Duration limit, OnSilence on_silence);
    Task<Result<std::string>> single_reply_command(std::string text);

    // A cut-short command's replies may still be arriving: the connection
    // cannot be trusted to be in step, so it goes, and the next command
    // opens another.
    void close_out_of_step() noexcept;
    Task<Status> reopen_and_send(std::string text);

    Runtime* rt_;
    std::string address_;
    std::optional<Connection> stream_;
    bool connected_ = false;
    bool reopen_ = false;                // the connection was closed after a cut-short command
    std::optional<std::string> device_;  // the connect key of the last successful device selection
    TimeLimits limits_;
};

}  // namespace vessik
