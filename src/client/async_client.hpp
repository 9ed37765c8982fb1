// AsyncHdcClient: the client object. It holds the server address, the current
// connection, the session that decides what a command may do with it, and
// the device it is bound to; every command is an asynchronous operation on
// it, run by a Runtime one at a time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection.hpp"
#include "client/result.hpp"
#include "client/rules/file_transfer.hpp"
#include "client/rules/forward_node.hpp"
#include "client/rules/replies_until_marker.hpp"
#include "client/rules/reply_rule.hpp"
#include "client/rules/session.hpp"
#include "client/rules/target_commands.hpp"
#include "client/runtime.hpp"
#include "client/task.hpp"
#include "client/text_sink.hpp"
#include "client/time_limits.hpp"

namespace vessik {

namespace testing {
struct ClientProbe;
}

// What a face asks of the client beyond the commands' texts. Specified: the
// session refuses what the specified face refuses, and replies are collected
// as it collects them. Managed: every command finds a connection (opened on
// demand, naming the client's device), and collections mask the call's own
// texts and treat a limit passing as the server's silence (Collection).
enum class FacePolicy { Specified, Managed };

class AsyncHdcClient {
    struct Opening {};  // only open() and on_demand() make clients

public:
    AsyncHdcClient(Opening, Runtime& rt, std::string address, TimeLimits limits,
                   FacePolicy policy = FacePolicy::Specified);

    // Opens a connection and completes its handshake without a connect key;
    // only a ready client is returned.
    static Task<Result<std::unique_ptr<AsyncHdcClient>>> open(Runtime& rt, std::string address, TimeLimits limits = {});
    // A managed client that opens nothing yet: its first command opens a
    // connection naming `device` (none: no connect key), and so does every
    // command that finds none it can use.
    static std::unique_ptr<AsyncHdcClient> on_demand(Runtime& rt, std::string address,
                                                     std::optional<std::string> device, TimeLimits limits = {});

    // A managed client's opening ahead of its first command: a connection
    // naming its device, opened when it has none that a command can use.
    Task<Status> ready_connection();

    // Targets.
    Task<Status> list_targets(TargetSink& out);
    Task<Result<std::string>> wait_for_device();
    Task<Status> connect_device(std::string_view device_id);

    // Device commands.
    Task<Status> shell(std::string_view command, TextSink& output);
    // `form` Lenient (the managed face's errors="replace"): invalid UTF-8 replaced.
    Task<Status> hilog(std::optional<std::string_view> args, TextSink& output, ReplyForm form = ReplyForm::Text);
    // The device log until the server's empty reply, however long it takes:
    // the log followed, where hilog() ends at the first pause of its limit.
    Task<Status> hilog_to_end(std::optional<std::string_view> args, TextSink& output, ReplyForm form = ReplyForm::Text);
    // Shell output until the command's empty reply, however long it takes.
    Task<Status> shell_to_end(std::string_view command, TextSink& output, ReplyForm form = ReplyForm::Text);
    Task<Result<std::string>> fport(const ForwardNode& local, const ForwardNode& remote);
    Task<Result<std::string>> rport(const ForwardNode& remote, const ForwardNode& local);
    Task<Result<std::string>> fport_remove(std::string_view task);
    // The server's list of forwards, as it sends it (rules/forward_list.hpp cuts it).
    Task<Result<std::string>> fport_list();
    Task<Result<std::string>> file_send(std::string_view local_path, std::string_view remote_path,
                                        FileTransferOptions options);
    Task<Result<std::string>> file_recv(std::string_view remote_path, std::string_view local_path,
                                        FileTransferOptions options);
    Task<Result<std::string>> install(std::span<const std::string> packages, bool replace, bool shared);
    Task<Result<std::string>> uninstall(std::string_view package, bool keep_data, bool shared);

    // Whether a command can go out now, on this connection or on a new one
    // naming the same device; false after a failed or stopped opening and
    // after a broken connection, which only a new opening mends.
    bool ready_for_commands() const noexcept {
        const SessionState state = session_.state();
        return state == SessionState::Fresh || state == SessionState::InStep || state == SessionState::OutOfStep;
    }

private:
    friend struct testing::ClientProbe;

    // Opens a new connection (the old one goes first) and completes its
    // handshake with `connect_key`, telling the session each step.
    Task<Status> open_connection(std::optional<std::string_view> connect_key);
    Task<Status> open_stream();
    Task<Status> handshake(std::optional<std::string_view> connect_key);

    // The command exchange, the one way every command touches the
    // connection: sends `command` as the session allows (on this connection,
    // on a new one, or not at all), performs the reads `rule` asks for until
    // it finishes or fails, and tells the session how the call ended. The
    // rule lives in the exchange's own frame, so a command that hands its
    // result to a sink needs no frame of its own. `output` receives the
    // replies' text; a rule that reads only Kept replies has none.
    template <class Rule>
    Task<Status> exchange(std::string command, Rule rule, TextSink* output);
    Task<Result<std::string>> single_reply_command(std::string command);
    // Sends `command` (or returns its error) and collects its replies until a
    // marker, the empty reply or silence.
    Task<Result<std::string>> collect_until_marker(Result<std::string> command,
                                                   std::span<const std::string_view> markers, Duration limit,
                                                   OnSilence on_silence, std::vector<std::string_view> caller_texts);
    // Tells the session what happened and carries out what it answers: the
    // only action an event asks for is to drop the connection.
    void tell_session(SessionEvent event) noexcept {
        if (session_.on(event) == SessionAction::Close) stream_.reset();
    }
    // Ends a call the run time stopped: its connection is dropped, so nothing
    // of its command reaches a later one.
    HdcError cut_short() noexcept {
        tell_session(SessionEvent::CutShort);
        return HdcError::timeout();
    }

    Runtime* rt_;
    std::string address_;
    std::optional<Connection> stream_;
    Session session_;
    std::optional<std::string> device_;  // the connect key of the last successful device selection
    TimeLimits limits_;
    FacePolicy policy_;
};

}  // namespace vessik
