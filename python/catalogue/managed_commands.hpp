// The managed face's rows of the command catalogue: one per command of
// vessik's Client and Device — its method name, the command's words on the
// wire, its parameters, what it returns, how the server reports its failure
// (the rules' verdict) and its docstring, and the task it runs. The blocking
// methods, the asyncio methods and the streams are all made from these rows
// (vessik_native/methods.cpp); the specified face's rows are beside them
// (specified_commands.hpp), and catalogue.hpp lists every command once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/rules/exit_status.hpp"
#include "client/rules/file_transfer.hpp"
#include "client/rules/verdict.hpp"
#include "catalogue/specified_commands.hpp"
#include "vessik_native/managed.hpp"

namespace vessik::py::managed_rows {

// Gives forward_verdict the two-parameter form the rows use for a verdict; the caller's texts play
// no part in judging a forward.
inline Verdict forwarding(std::string_view reply, CallerTexts) { return forward_verdict(reply); }

// A refused removal is the server's report, not a broken reply: it is
// judged like every other forward reply.
inline Task<Status> into_removal(Task<Result<std::string>> reply, std::string& out) {
    // The task is taken by value, so it lives in this coroutine's frame across the wait. out is
    // only a reference and is written after the wait, so the string behind it must outlive the
    // returned task.
    auto outcome = co_await std::move(reply);
    if (!outcome) {
        // get() gives null for an error of another kind. Those, and protocol errors whose text
        // does not start with "[Fail]", go on to the caller as errors.
        const auto* refused = outcome.error().template get<HdcError::Protocol>();
        if (refused == nullptr || !refused->text.starts_with("[Fail]")) co_return std::move(outcome).error();
        // The refusal's text takes the place of the reply and the status is success, so the
        // failure is not lost but left to the row's verdict, which judges the text next.
        out = refused->text;
        co_return success();
    }
    out = std::move(outcome).value();
    co_return success();
}

// Four bools in a row: a swap at a call would compile unnoticed, so callers must keep the order of
// TRANSFER_FLAGS. The initialisers stand in another order because designated initialisers must
// follow the struct's declaration.
inline FileTransferOptions transfer_options(bool compress, bool hold_timestamp, bool sync_mode, bool mode_sync) {
    return {.hold_timestamp = hold_timestamp, .sync_mode = sync_mode, .compress = compress, .mode_sync = mode_sync};
}

// Shared by PUSH and PULL. Values are matched to a row's lambda by position, so a flag added or
// moved here needs the same change in both lambdas and in transfer_options.
inline constexpr auto TRANSFER_FLAGS = parameters(keyword_flag("compress"), keyword_flag("hold_timestamp"),
                                                  keyword_flag("sync_mode"), keyword_flag("mode_sync"));

// The object's opening: a connection naming its device (none for a
// client), before any command; connect_device is the specified face's.
inline constexpr auto open_connection = [](AsyncHdcClient& c, Sinks&) { return c.ready_connection(); };

// The wire words are empty because opening sends no command of its own. With nullptr for the
// verdict there is no reply to judge. The device's row below has the same method name, so name
// alone does not identify a row; the owner is needed too.
inline constexpr auto OPEN_CLIENT = managed("_open", "", {Owner::Client}, parameters(), Output::Nothing, nullptr,
                                            "Opens the connection now.", open_connection);

inline constexpr auto OPEN_DEVICE =
    managed("_open", "", {Owner::Device, specified_rows::CONNECT_DEVICE.name}, parameters(), Output::Nothing, nullptr,
            "Opens the connection now.", open_connection);

// list_targets writes into the sink it is given, so its task is returned as it is. Rows whose task
// yields the reply as its value wrap it in into_reply with s.reply instead.
inline constexpr auto TARGETS = managed("targets", "list targets", {Owner::Client, specified_rows::LIST_TARGETS.name},
                                        parameters(), Output::Targets, nullptr, "The serials of the devices online.",
                                        [](AsyncHdcClient& c, Sinks& s) { return c.list_targets(s.targets); });

inline constexpr auto WAIT =
    managed("_wait", "wait", {Owner::Client, specified_rows::WAIT_FOR_DEVICE.name}, parameters(), Output::Serial,
            nullptr, "The serial of the first device online, once there is one.",
            [](AsyncHdcClient& c, Sinks& s) { return into_reply(c.wait_for_device(), s.reply); });

// The third entry of the placing names the stream method, so this one row serves both shell and
// stream_shell. That is why the output goes to s.output() and not straight to s.text, as it does
// in RUN, which has no stream method.
inline constexpr auto SHELL = managed(
    "shell", "shell", {Owner::Device, specified_rows::SHELL.name, "stream_shell"}, parameters(owned_text("command")),
    Output::Text, nullptr, "The command line's output, once the server has said it ended.",
    [](AsyncHdcClient& c, Sinks& s, std::string& command) { return c.shell_to_end(command, s.output(), s.form); });

// Shares the wire word "shell" with the row above, so the wire words do not identify a row either.
// It names no method of the specified face, as SHELL already stands for that one.
inline constexpr auto RUN =
    managed("run", "shell", {Owner::Device}, parameters(owned_text("command")), Output::Completed, nullptr,
            "The command line's output and exit status (a Completed); check=True raises ShellFailed for a status other "
            "than 0. The line runs in a subshell of lines of its own and an echo after it prints the status, so a "
            "trailing comment, ';' or '&' does not hide it and exit N gives N; a line the shell cannot read (an open "
            "quote) has none: HdcError.",
            [](AsyncHdcClient& c, Sinks& s, std::string& command) {
                // What is sent is not the caller's line but the one built around it with
                // s.status_key, the key that belongs to this call's sinks.
                return c.shell_to_end(status_command_line(command, s.status_key), s.text, s.form);
            });

inline constexpr auto HILOG = managed(
    "hilog", "hilog", {Owner::Device, specified_rows::HILOG.name, "stream_hilog"},
    parameters(optional_owned_text("args")), Output::Text, nullptr,
    "The device log: what the server sends until it says the dump ended, or its replies pause for the log's own "
    "5 seconds. stream_hilog follows the log instead, until the server ends it or the stream is closed (its "
    "silence limit bounds each wait for a line).",
    [](AsyncHdcClient& c, Sinks& s, std::optional<std::string>& args) {
        // Absent args stay absent and do not become an empty text. The view points into the
        // caller's string, not into a copy made here, so that string has to stay unchanged while
        // the view is in use.
        const auto text = args ? std::optional<std::string_view>(*args) : std::nullopt;
        // One row serves both hilog and stream_hilog: when a stream is set the log is followed to
        // its end, otherwise the task is the dump that stops by itself and fills s.text.
        if (s.stream) return c.hilog_to_end(text, *s.stream, s.form);
        return c.hilog(text, s.text, s.form);
    });

// tuple_cat puts the flags after the two names, and the lambda must take its parameters in just
// that order. transfer_verdict then judges the text that into_reply leaves in s.reply.
inline constexpr auto PUSH = managed(
    "push", "file send", {Owner::Device, specified_rows::FILE_SEND.name},
    std::tuple_cat(parameters(path("local"), owned_text("remote")), TRANSFER_FLAGS), Output::Reply, transfer_verdict,
    "Sends a file to the device: the server's reply, or CommandFailed when it reports a failure.",
    [](AsyncHdcClient& c, Sinks& s, std::string& local, std::string& remote, bool& compress, bool& hold_timestamp,
       bool& sync_mode, bool& mode_sync) {
        return into_reply(c.file_send(local, remote, transfer_options(compress, hold_timestamp, sync_mode, mode_sync)),
                          s.reply);
    });

// The source comes first here too, so remote and local change places compared with PUSH, in the
// parameter list and in the lambda alike. Both are plain strings, so changing only one of the two
// places would still compile and would swap the paths.
inline constexpr auto PULL = managed(
    "pull", "file recv", {Owner::Device, specified_rows::FILE_RECV.name},
    std::tuple_cat(parameters(owned_text("remote"), path("local")), TRANSFER_FLAGS), Output::Reply, transfer_verdict,
    "Receives a file from the device: the server's reply, or CommandFailed when it reports a failure.",
    [](AsyncHdcClient& c, Sinks& s, std::string& remote, std::string& local, bool& compress, bool& hold_timestamp,
       bool& sync_mode, bool& mode_sync) {
        return into_reply(c.file_recv(remote, local, transfer_options(compress, hold_timestamp, sync_mode, mode_sync)),
                          s.reply);
    });

// Takes a list, so several packages go into one command and get one reply, judged as a whole by
// install_verdict.
inline constexpr auto INSTALL = managed(
    "install", "install", {Owner::Device, specified_rows::INSTALL.name},
    parameters(paths("packages"), keyword_flag("replace"), keyword_flag("shared")), Output::Reply, install_verdict,
    "Installs packages (.hap, .hsp): the server's reply, or CommandFailed when it reports a failure.",
    [](AsyncHdcClient& c, Sinks& s, std::vector<std::string>& packages, bool& replace, bool& shared) {
        return into_reply(c.install(packages, replace, shared), s.reply);
    },
    true);

// Judged by install_verdict as well, so a change to that verdict affects both rows. keep_data and
// shared are matched by position, like the transfer flags.
inline constexpr auto UNINSTALL =
    managed("uninstall", "uninstall", {Owner::Device, specified_rows::UNINSTALL.name},
            parameters(owned_text("bundle"), keyword_flag("keep_data"), keyword_flag("shared")), Output::Reply,
            install_verdict, "Uninstalls a bundle: the server's reply, or CommandFailed when it reports a failure.",
            [](AsyncHdcClient& c, Sinks& s, std::string& bundle, bool& keep_data, bool& shared) {
                return into_reply(c.uninstall(bundle, keep_data, shared), s.reply);
            });

// The nodes arrive as optionals and are dereferenced without a test, so both must hold a value
// before the lambda runs.
inline constexpr auto FORWARD =
    managed("forward", "fport", {Owner::Device, specified_rows::FPORT.name}, parameters(node("local"), node("remote")),
            Output::Reply, forwarding,
            "Forwards a local node to one on the device (tcp:8080): the server's reply, or CommandFailed.",
            [](AsyncHdcClient& c, Sinks& s, std::optional<ForwardNode>& local, std::optional<ForwardNode>& remote) {
                return into_reply(c.fport(*local, *remote), s.reply);
            });

// The listening side comes first, so the order is remote, then local, the opposite of FORWARD.
// Both have the same type, so the parameter list and the lambda must be changed together.
inline constexpr auto REVERSE = managed(
    "reverse", "rport", {Owner::Device, specified_rows::RPORT.name}, parameters(node("remote"), node("local")),
    Output::Reply, forwarding, "Forwards a node on the device to a local one: the server's reply, or CommandFailed.",
    [](AsyncHdcClient& c, Sinks& s, std::optional<ForwardNode>& remote, std::optional<ForwardNode>& local) {
        return into_reply(c.rport(*remote, *local), s.reply);
    });

// Uses into_removal where the other forward rows use into_reply: a "[Fail]" answer to a removal
// comes back as a protocol error, and only as reply text can the forwarding verdict judge it.
inline constexpr auto REMOVE_FORWARD =
    managed("remove_forward", "fport rm", {Owner::Device, specified_rows::FPORT_REMOVE.name},
            parameters(owned_text("task")), Output::Reply, forwarding,
            "Removes a forward by its task ('tcp:8080 tcp:8080', as forwards() lists it): the server's reply, or "
            "CommandFailed.",
            [](AsyncHdcClient& c, Sinks& s, std::string& task) { return into_removal(c.fport_remove(task), s.reply); });

// Has no verdict, unlike the other forward rows: the reply is a listing, not a report of success
// or failure.
inline constexpr auto FORWARDS =
    managed("forwards", "fport ls", {Owner::Device}, parameters(), Output::Tasks, nullptr,
            "The server's forwards, each as the task remove_forward() takes ('tcp:8080 tcp:8080').",
            [](AsyncHdcClient& c, Sinks& s) { return into_reply(c.fport_list(), s.reply); });

// The catalogue: every row once, in the order the faces list their methods.
using Catalogue = RowList<OPEN_CLIENT, TARGETS, WAIT, OPEN_DEVICE, SHELL, RUN, HILOG, PUSH, PULL, INSTALL, UNINSTALL,
                          FORWARD, REVERSE, REMOVE_FORWARD, FORWARDS>;

}  // namespace vessik::py::managed_rows
