// The specified face's rows of the command catalogue: the twelve methods of
// vessik_py.HdcClient, one description each — name, parameters with their
// docstring lines, the rest of the docstring, and the call of the blocking
// client with the converted arguments. vessik_py/methods.cpp makes the
// methods from them; catalogue.hpp pairs each with its managed row.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "blocking/blocking_client.hpp"
#include "client/rules/forward_node.hpp"
#include "shared/description.hpp"
#include "shared/str_sink.hpp"
#include "shared/target_list_sink.hpp"

namespace vessik::py::specified_rows {

// The four flags that file_send and file_recv share, in parameter order.
inline constexpr auto TRANSFER_FLAGS =
    parameters(flag("compress", "Whether to compress during transfer"),
               flag("hold_timestamp", "Whether to hold/preserve file timestamp"),
               flag("sync_mode", "Only update newer files"), flag("mode_sync", "Enable mode sync"));

// file_send and file_recv: two paths in command order, then the flags as one
// FileTransferOptions.
inline constexpr auto transfer(auto operation) {
    return [operation](BlockingHdcClient& client, std::string_view first_path, std::string_view second_path,
                       bool compress, bool hold_timestamp, bool sync_mode, bool mode_sync) {
        const FileTransferOptions options{
            .hold_timestamp = hold_timestamp, .sync_mode = sync_mode, .compress = compress, .mode_sync = mode_sync};
        return to_python(client.run(operation, first_path, second_path, options));
    };
}

// fport and rport: once every argument is converted, both nodes are parsed in
// command order; the first failure is raised and nothing is sent.
inline constexpr auto forward(auto operation) {
    return [operation](BlockingHdcClient& client, std::string_view first, std::string_view second) {
        auto nodes = parse_forward_nodes(first, second);
        if (!nodes) return to_python(Result<std::string>(std::move(nodes).error()));
        return to_python(client.run(operation, nodes->first, nodes->second));
    };
}

inline constexpr auto LIST_TARGETS =
    describe("list_targets", parameters(), "List all connected devices",
             R"doc(Returns:
    List of device IDs

Example:
    >>> devices = client.list_targets()
    >>> print(devices)
    ['DEV0000000000001'])doc",
             [](BlockingHdcClient& client) {
                 TargetListSink ids;
                 return to_python(client.run([&](AsyncHdcClient& hdc) { return hdc.list_targets(ids); }), ids);
             });

inline constexpr auto CONNECT_DEVICE =
    describe("connect_device", parameters(text("device_id", "Device identifier")), "Connect to a specific device",
             R"doc(Example:
    >>> client.connect_device("DEV0000000000001"))doc",
             [](BlockingHdcClient& client, std::string_view device_id) {
                 return to_python(client.run(&AsyncHdcClient::connect_device, device_id));
             });

inline constexpr auto SHELL =
    describe("shell", parameters(text("command", "Shell command to execute")), "Execute a shell command on the device",
             R"doc(Returns:
    Command output as string

Example:
    >>> output = client.shell("ls -l /data")
    >>> print(output))doc",
             [](BlockingHdcClient& client, std::string_view command) {
                 StrSink output;
                 return to_python(client.run([&](AsyncHdcClient& hdc) { return hdc.shell(command, output); }), output);
             });

inline constexpr auto FILE_SEND = describe(
    "file_send",
    std::tuple_cat(parameters(text("local_path", "Local file path"), text("remote_path", "Remote file path on device")),
                   TRANSFER_FLAGS),
    "Send a file to device",
    R"doc(Returns:
    Transfer result message

Example:
    >>> result = client.file_send("local.txt", "/data/local/tmp/remote.txt")
    >>> print(result))doc",
    transfer(&AsyncHdcClient::file_send));

inline constexpr auto FILE_RECV = describe(
    "file_recv",
    std::tuple_cat(parameters(text("remote_path", "Remote file path on device"), text("local_path", "Local file path")),
                   TRANSFER_FLAGS),
    "Receive a file from device",
    R"doc(Returns:
    Transfer result message

Example:
    >>> result = client.file_recv("/data/local/tmp/remote.txt", "local.txt")
    >>> print(result))doc",
    transfer(&AsyncHdcClient::file_recv));

inline constexpr auto FPORT = describe("fport",
                                       parameters(text("local", R"(Local forward node (e.g., "tcp:8080"))"),
                                                  text("remote", R"(Remote forward node (e.g., "tcp:8080"))")),
                                       "Create a forward port mapping (local -> device)",
                                       R"doc(Returns:
    Forward result message

Example:
    >>> result = client.fport("tcp:8080", "tcp:8080")
    >>> print(result))doc",
                                       forward(&AsyncHdcClient::fport));

inline constexpr auto RPORT = describe("rport",
                                       parameters(text("remote", R"(Remote forward node (e.g., "tcp:9090"))"),
                                                  text("local", R"(Local forward node (e.g., "tcp:9090"))")),
                                       "Create a reverse port mapping (device -> local)",
                                       R"doc(Returns:
    Reverse forward result message

Example:
    >>> result = client.rport("tcp:9090", "tcp:9090")
    >>> print(result))doc",
                                       forward(&AsyncHdcClient::rport));

inline constexpr auto FPORT_REMOVE =
    describe("fport_remove", parameters(text("task_str", R"(Task string (e.g., "tcp:8080 tcp:8080"))")),
             "Remove a forward port mapping",
             R"doc(Returns:
    Remove result message

Example:
    >>> result = client.fport_remove("tcp:8080 tcp:8080")
    >>> print(result))doc",
             [](BlockingHdcClient& client, std::string_view task_str) {
                 return to_python(client.run(&AsyncHdcClient::fport_remove, task_str));
             });

inline constexpr auto INSTALL = describe(
    "install",
    parameters(texts("packages", "List of package paths (.hap or .hsp files)"),
               flag("replace", "Replace existing application"), flag("shared", "Install shared bundle for multi-apps")),
    "Install an application on the device",
    R"doc(Returns:
    Install result message

Example:
    >>> result = client.install(["app.hap"], replace=True)
    >>> print(result))doc",
    [](BlockingHdcClient& client, std::span<const std::string> packages, bool replace, bool shared) {
        return to_python(client.run(&AsyncHdcClient::install, packages, replace, shared));
    });

inline constexpr auto UNINSTALL = describe(
    "uninstall",
    parameters(text("package", "Package name to uninstall"), flag("keep_data", "Keep the data and cache directories"),
               flag("shared", "Remove shared bundle")),
    "Uninstall an application from the device",
    R"doc(Returns:
    Uninstall result message

Example:
    >>> result = client.uninstall("com.example.app")
    >>> print(result))doc",
    [](BlockingHdcClient& client, std::string_view package, bool keep_data, bool shared) {
        return to_python(client.run(&AsyncHdcClient::uninstall, package, keep_data, shared));
    });

// The first example calls hilog() without its argument, as the published
// docstring always has; the argument itself is required (None reads everything).
inline constexpr auto HILOG =
    describe("hilog", parameters(text_or_none("args", R"(Optional hilog arguments (e.g., "-t MyTag"))")),
             "Get device logs (hilog)",
             R"doc(Returns:
    Device logs as string

Example:
    >>> logs = client.hilog()
    >>> print(logs)
    >>> # With filter
    >>> logs = client.hilog("-t MyTag"))doc",
             [](BlockingHdcClient& client, std::optional<std::string_view> args) {
                 StrSink output;
                 return to_python(client.run([&](AsyncHdcClient& hdc) { return hdc.hilog(args, output); }), output);
             });

inline constexpr auto WAIT_FOR_DEVICE =
    describe("wait_for_device", parameters(), "Wait for a device to be connected",
             R"doc(Returns:
    Device ID of the connected device

Example:
    >>> device_id = client.wait_for_device()
    >>> print(f"Device connected: {device_id}"))doc",
             [](BlockingHdcClient& client) { return to_python(client.run(&AsyncHdcClient::wait_for_device)); });

}  // namespace vessik::py::specified_rows
