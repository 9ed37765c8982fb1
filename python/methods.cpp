// The twelve methods of HdcClient, one description each: name, parameters,
// docstring, and the call of the blocking client with the converted
// arguments. Everything else about a method is made from its description.
#include "methods.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "description.hpp"
#include "str_sink.hpp"
#include "target_list_sink.hpp"

namespace vessik::py {

namespace {

// The four transfer flags in the order of the Python parameters.
FileTransferOptions transfer_options(bool compress, bool hold_timestamp, bool sync_mode, bool mode_sync) {
    return {.hold_timestamp = hold_timestamp, .sync_mode = sync_mode, .compress = compress, .mode_sync = mode_sync};
}

constexpr auto LIST_TARGETS = describe(
    "list_targets", parameters(),
    R"doc(List all connected devices

Returns:
    List of device IDs

Example:
    >>> devices = client.list_targets()
    >>> print(devices)
    ['DEV0000000000001'])doc",
    [](BlockingHdcClient& client) {
        TargetListSink ids;
        return to_python(client.run([&](AsyncHdcClient& hdc) { return hdc.list_targets(ids); }), ids);
    });

constexpr auto CONNECT_DEVICE = describe(
    "connect_device", parameters(text("device_id")),
    R"doc(Connect to a specific device

Args:
    device_id: Device identifier

Example:
    >>> client.connect_device("DEV0000000000001"))doc",
    [](BlockingHdcClient& client, std::string_view device_id) {
        return to_python(client.run(&AsyncHdcClient::connect_device, device_id));
    });

constexpr auto SHELL = describe(
    "shell", parameters(text("command")),
    R"doc(Execute a shell command on the device

Args:
    command: Shell command to execute

Returns:
    Command output as string

Example:
    >>> output = client.shell("ls -l /data")
    >>> print(output))doc",
    [](BlockingHdcClient& client, std::string_view command) {
        StrSink output;
        return to_python(client.run([&](AsyncHdcClient& hdc) { return hdc.shell(command, output); }), output);
    });

constexpr auto FILE_SEND = describe(
    "file_send",
    parameters(text("local_path"), text("remote_path"), flag("compress"), flag("hold_timestamp"), flag("sync_mode"),
               flag("mode_sync")),
    R"doc(Send a file to device

Args:
    local_path: Local file path
    remote_path: Remote file path on device
    compress: Whether to compress during transfer (default: False)
    hold_timestamp: Whether to hold/preserve file timestamp (default: False)
    sync_mode: Only update newer files (default: False)
    mode_sync: Enable mode sync (default: False)

Returns:
    Transfer result message

Example:
    >>> result = client.file_send("local.txt", "/data/local/tmp/remote.txt")
    >>> print(result))doc",
    [](BlockingHdcClient& client, std::string_view local_path, std::string_view remote_path, bool compress,
       bool hold_timestamp, bool sync_mode, bool mode_sync) {
        return to_python(client.run(&AsyncHdcClient::file_send, local_path, remote_path,
                                    transfer_options(compress, hold_timestamp, sync_mode, mode_sync)));
    });

constexpr auto FILE_RECV = describe(
    "file_recv",
    parameters(text("remote_path"), text("local_path"), flag("compress"), flag("hold_timestamp"), flag("sync_mode"),
               flag("mode_sync")),
    R"doc(Receive a file from device

Args:
    remote_path: Remote file path on device
    local_path: Local file path
    compress: Whether to compress during transfer (default: False)
    hold_timestamp: Whether to hold/preserve file timestamp (default: False)
    sync_mode: Only update newer files (default: False)
    mode_sync: Enable mode sync (default: False)

Returns:
    Transfer result message

Example:
    >>> result = client.file_recv("/data/local/tmp/remote.txt", "local.txt")
    >>> print(result))doc",
    [](BlockingHdcClient& client, std::string_view remote_path, std::string_view local_path, bool compress,
       bool hold_timestamp, bool sync_mode, bool mode_sync) {
        return to_python(client.run(&AsyncHdcClient::file_recv, remote_path, local_path,
                                    transfer_options(compress, hold_timestamp, sync_mode, mode_sync)));
    });

constexpr auto FPORT = describe(
    "fport", parameters(text("local"), text("remote")),
    R"doc(Create a forward port mapping (local -> device)

Args:
    local: Local forward node (e.g., "tcp:8080")
    remote: Remote forward node (e.g., "tcp:8080")

Returns:
    Forward result message

Example:
    >>> result = client.fport("tcp:8080", "tcp:8080")
    >>> print(result))doc",
    [](BlockingHdcClient& client, std::string_view local, std::string_view remote) {
        return to_python(client.fport(local, remote));
    });

constexpr auto RPORT = describe(
    "rport", parameters(text("remote"), text("local")),
    R"doc(Create a reverse port mapping (device -> local)

Args:
    remote: Remote forward node (e.g., "tcp:9090")
    local: Local forward node (e.g., "tcp:9090")

Returns:
    Reverse forward result message

Example:
    >>> result = client.rport("tcp:9090", "tcp:9090")
    >>> print(result))doc",
    [](BlockingHdcClient& client, std::string_view remote, std::string_view local) {
        return to_python(client.rport(remote, local));
    });

constexpr auto FPORT_REMOVE = describe(
    "fport_remove", parameters(text("task_str")),
    R"doc(Remove a forward port mapping

Args:
    task_str: Task string (e.g., "tcp:8080 tcp:8080")

Returns:
    Remove result message

Example:
    >>> result = client.fport_remove("tcp:8080 tcp:8080")
    >>> print(result))doc",
    [](BlockingHdcClient& client, std::string_view task_str) {
        return to_python(client.run(&AsyncHdcClient::fport_remove, task_str));
    });

constexpr auto INSTALL = describe(
    "install", parameters(texts("packages"), flag("replace"), flag("shared")),
    R"doc(Install an application on the device

Args:
    packages: List of package paths (.hap or .hsp files)
    replace: Replace existing application (default: False)
    shared: Install shared bundle for multi-apps (default: False)

Returns:
    Install result message

Example:
    >>> result = client.install(["app.hap"], replace=True)
    >>> print(result))doc",
    [](BlockingHdcClient& client, std::span<const std::string> packages, bool replace, bool shared) {
        return to_python(client.run(&AsyncHdcClient::install, packages, replace, shared));
    });

constexpr auto UNINSTALL = describe(
    "uninstall", parameters(text("package"), flag("keep_data"), flag("shared")),
    R"doc(Uninstall an application from the device

Args:
    package: Package name to uninstall
    keep_data: Keep the data and cache directories (default: False)
    shared: Remove shared bundle (default: False)

Returns:
    Uninstall result message

Example:
    >>> result = client.uninstall("com.example.app")
    >>> print(result))doc",
    [](BlockingHdcClient& client, std::string_view package, bool keep_data, bool shared) {
        return to_python(client.run(&AsyncHdcClient::uninstall, package, keep_data, shared));
    });

// The first example calls hilog() without its argument, as the published
// docstring always has; the argument itself is required (None reads everything).
constexpr auto HILOG = describe(
    "hilog", parameters(text_or_none("args")),
    R"doc(Get device logs (hilog)

Args:
    args: Optional hilog arguments (e.g., "-t MyTag")

Returns:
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

constexpr auto WAIT_FOR_DEVICE = describe(
    "wait_for_device", parameters(),
    R"doc(Wait for a device to be connected

Returns:
    Device ID of the connected device

Example:
    >>> device_id = client.wait_for_device()
    >>> print(f"Device connected: {device_id}"))doc",
    [](BlockingHdcClient& client) { return to_python(client.run(&AsyncHdcClient::wait_for_device)); });

}  // namespace

// The interpreter keeps pointers to these entries for as long as the type exists, so the array has
// to be static; every call returns the same one.
PyMethodDef* hdc_client_methods() {
    // A description becomes a Python method only by being listed here. The entry with the null
    // name must stay last, since the interpreter reads the table up to it.
    static PyMethodDef methods[] = {
        Binding<LIST_TARGETS>::definition(),
        Binding<CONNECT_DEVICE>::definition(),
        Binding<SHELL>::definition(),
        Binding<FILE_SEND>::definition(),
        Binding<FILE_RECV>::definition(),
        Binding<FPORT>::definition(),
        Binding<RPORT>::definition(),
        Binding<FPORT_REMOVE>::definition(),
        Binding<INSTALL>::definition(),
        Binding<UNINSTALL>::definition(),
        Binding<HILOG>::definition(),
        Binding<WAIT_FOR_DEVICE>::definition(),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

}  // namespace vessik::py
