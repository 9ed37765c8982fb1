// Every command as one exchange: its text, its reply rule and the limit the
// rule reads under. The texts and rules themselves are pure (client/rules).
#include "client/async_client.hpp"
#include "client/rules/app_install.hpp"
#include "client/rules/forward_list.hpp"
#include "client/rules/forwarding.hpp"
#include "client/rules/shell_hilog.hpp"
#include "client/rules/shell_to_end.hpp"
#include "client/rules/single_reply.hpp"

namespace vessik {

// Keeps the open connection while the session is Fresh or InStep. In every other state it opens a
// new one for `device_`, the id that connect_device stored.
Task<Status> AsyncHdcClient::ready_connection() {
    const SessionState state = session_.state();
    if (state == SessionState::Fresh || state == SessionState::InStep) co_return success();
    co_return co_await open_connection(device_);
}

// The targets reach the caller through `out`, so exchange gets no text sink (nullptr), and `out`
// must stay alive until the task has finished.
Task<Status> AsyncHdcClient::list_targets(TargetSink& out) {
    return exchange(std::string(LIST_TARGETS_COMMAND), TargetListReply(out), nullptr);
}

Task<Result<std::string>> AsyncHdcClient::wait_for_device() {
    auto reply = co_await single_reply_command(std::string(WAIT_COMMAND));
    if (!reply) co_return std::move(reply).error();
    co_return parse_waited_device(reply.value());
}

// `device_id` is a view that is read again after the connection has opened, so its text must
// outlive the task. A failed open returns before `device_` is assigned, which leaves the earlier
// id for ready_connection.
Task<Status> AsyncHdcClient::connect_device(std::string_view device_id) {
    if (auto opened = co_await open_connection(device_id); !opened) co_return opened;
    // A connection opened again after a cut-short call names the same device.
    device_ = std::string(device_id);
    co_return success();
}

Task<Status> AsyncHdcClient::shell(std::string_view command, TextSink& output) {
    return exchange(shell_command_text(command), ShellRule(limits_.shell_reply, limits_.shell_follow_up), &output);
}

// Sends the same text as shell, but the rule is given only the reply form and no limit from
// `limits_`.
Task<Status> AsyncHdcClient::shell_to_end(std::string_view command, TextSink& output, ReplyForm form) {
    return exchange(shell_command_text(command), ShellToEnd(form), &output);
}

Task<Status> AsyncHdcClient::hilog_to_end(std::optional<std::string_view> args, TextSink& output, ReplyForm form) {
    return exchange(hilog_command_text(args), ShellToEnd(form), &output);
}

Task<Status> AsyncHdcClient::hilog(std::optional<std::string_view> args, TextSink& output, ReplyForm form) {
    return exchange(hilog_command_text(args), hilog_rule(limits_.hilog_reply, form), &output);
}

Task<Result<std::string>> AsyncHdcClient::fport(const ForwardNode& local, const ForwardNode& remote) {
    return single_reply_command(fport_command_text(local, remote));
}

// Takes the remote node first, the reverse of fport. Both parameters have the same type, so
// swapped arguments would still compile.
Task<Result<std::string>> AsyncHdcClient::rport(const ForwardNode& remote, const ForwardNode& local) {
    return single_reply_command(rport_command_text(remote, local));
}

Task<Result<std::string>> AsyncHdcClient::fport_remove(std::string_view task) {
    // Always a fresh connection without a connect key; our own is not touched.
    auto opened = co_await open(*rt_, address_, limits_);
    if (!opened) co_return std::move(opened).error();
    // This frame owns the second client, which must live until its reply has arrived; it is
    // destroyed when the coroutine ends.
    std::unique_ptr<AsyncHdcClient> removal = std::move(opened).value();
    auto reply = co_await removal->single_reply_command(fport_remove_command_text(task));
    if (!reply) co_return std::move(reply).error();
    co_return removal_result(reply.value());
}

Task<Result<std::string>> AsyncHdcClient::fport_list() {
    return single_reply_command(std::string(FORWARD_LIST_COMMAND));
}

// Shared by file_send, file_recv and install. `command` and `caller_texts` are taken by value, so
// they live in the coroutine frame across waits. `markers` and the characters behind
// `caller_texts` are only viewed and must outlive the task.
Task<Result<std::string>> AsyncHdcClient::collect_until_marker(Result<std::string> command,
                                                               std::span<const std::string_view> markers,
                                                               Duration limit, OnSilence on_silence,
                                                               std::vector<std::string_view> caller_texts) {
    // A command text that could not be built ends the call here, before anything is exchanged.
    if (!command) co_return std::move(command).error();
    StringSink text;
    // The managed face masks the call's own texts; the specified face reads every marker.
    Collection collection;
    // Without the mask, a path that happens to contain a marker's words could be taken for the
    // marker itself.
    if (policy_ == FacePolicy::Managed) collection = {caller_texts, true};
    // If the exchange fails, only its error is returned; text collected up to then is dropped with
    // `text`.
    if (auto status = co_await exchange(std::move(command).value(),
                                        RepliesUntilMarker(markers, limit, on_silence, collection), &text);
        !status)
        co_return std::move(status).error();
    co_return text.take();
}

Task<Result<std::string>> AsyncHdcClient::file_send(std::string_view local_path, std::string_view remote_path,
                                                    FileTransferOptions options) {
    return collect_until_marker(file_send_command_text(local_path, remote_path, options), FILE_TRANSFER_MARKERS,
                                limits_.file_transfer_reply, OnSilence::Fail, {local_path, remote_path});
}

// The paths come in the order remote, local, the reverse of file_send, and the compiler cannot
// catch a swap.
Task<Result<std::string>> AsyncHdcClient::file_recv(std::string_view remote_path, std::string_view local_path,
                                                    FileTransferOptions options) {
    return collect_until_marker(file_recv_command_text(remote_path, local_path, options), FILE_TRANSFER_MARKERS,
                                limits_.file_transfer_reply, OnSilence::Fail, {remote_path, local_path});
}

// The vector holds one view per package, two packages giving two views, so the strings behind
// `packages` must stay unchanged until the task ends.
Task<Result<std::string>> AsyncHdcClient::install(std::span<const std::string> packages, bool replace, bool shared) {
    // Silence right after the send is not an error for install: it gives "".
    return collect_until_marker(install_command_text(packages, replace, shared), INSTALL_MARKERS, limits_.install_reply,
                                OnSilence::EmptyText, std::vector<std::string_view>(packages.begin(), packages.end()));
}

// Unlike install, this takes a single reply as the whole answer, so it needs no markers and no
// caller texts.
Task<Result<std::string>> AsyncHdcClient::uninstall(std::string_view package, bool keep_data, bool shared) {
    return single_reply_command(uninstall_command_text(package, keep_data, shared));
}

}  // namespace vessik
