// The raw docstrings of the methods: the signature line, "--" and an empty line
// let CPython derive __text_signature__; the rest is what __doc__ shows.
#pragma once

namespace vessik::py {

// With "\n--\n\n" between signature and text, these three pieces make
// "HdcClient(addr)\n--\n\nPython wrapper for HDC client", the same string that
// Binding<NEW>::docstring builds in hdc_client_type.cpp.
inline constexpr const char HDC_CLIENT_NAME[] = "HdcClient";
// No $self here, unlike the methods: a caller of the class passes only addr.
inline constexpr const char HDC_CLIENT_SIGNATURE[] = "(addr)";
inline constexpr const char HDC_CLIENT_DOC[] = "Python wrapper for HDC client";

// CPython recognises the signature only if the text starts with the method's own name and an
// opening parenthesis, so renaming a method means changing this first line too; otherwise
// __text_signature__ is None and __doc__ shows the raw text. The $ marks self as the parameter
// that inspect.signature leaves out for a bound method.
inline constexpr const char LIST_TARGETS_DOC[] = R"doc(list_targets($self)
--

List all connected devices

Returns:
    List of device IDs

Example:
    >>> devices = client.list_targets()
    >>> print(devices)
    ['DEV0000000000001'])doc";

// Of the two closing parentheses at the end, the first belongs to the example and the second ends
// the literal. No line break comes between them, so __doc__ has no trailing newline.
inline constexpr const char CONNECT_DEVICE_DOC[] = R"doc(connect_device($self, device_id)
--

Connect to a specific device

Args:
    device_id: Device identifier

Example:
    >>> client.connect_device("DEV0000000000001"))doc";

inline constexpr const char SHELL_DOC[] = R"doc(shell($self, command)
--

Execute a shell command on the device

Args:
    command: Shell command to execute

Returns:
    Command output as string

Example:
    >>> output = client.shell("ls -l /data")
    >>> print(output))doc";

// Each default is written twice, as =False in the signature, which inspect.signature parses, and
// as "(default: False)" under Args, which is only text. A changed default has to be changed in
// both places.
inline constexpr const char FILE_SEND_DOC[] = R"doc(file_send($self, local_path, remote_path, compress=False, hold_timestamp=False, sync_mode=False, mode_sync=False)
--

Send a file to device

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
    >>> print(result))doc";

// The source path comes first, as in file_send, so here the remote path leads and the two path
// arguments swap places.
inline constexpr const char FILE_RECV_DOC[] = R"doc(file_recv($self, remote_path, local_path, compress=False, hold_timestamp=False, sync_mode=False, mode_sync=False)
--

Receive a file from device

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
    >>> print(result))doc";

inline constexpr const char FPORT_DOC[] = R"doc(fport($self, local, remote)
--

Create a forward port mapping (local -> device)

Args:
    local: Local forward node (e.g., "tcp:8080")
    remote: Remote forward node (e.g., "tcp:8080")

Returns:
    Forward result message

Example:
    >>> result = client.fport("tcp:8080", "tcp:8080")
    >>> print(result))doc";

// The side the mapping starts from comes first, so the nodes are in the opposite order to fport.
inline constexpr const char RPORT_DOC[] = R"doc(rport($self, remote, local)
--

Create a reverse port mapping (device -> local)

Args:
    remote: Remote forward node (e.g., "tcp:9090")
    local: Local forward node (e.g., "tcp:9090")

Returns:
    Reverse forward result message

Example:
    >>> result = client.rport("tcp:9090", "tcp:9090")
    >>> print(result))doc";

// One string carries both nodes, separated by a space, where fport takes them as two arguments:
// fport("tcp:8080", "tcp:8080") is removed with "tcp:8080 tcp:8080".
inline constexpr const char FPORT_REMOVE_DOC[] = R"doc(fport_remove($self, task_str)
--

Remove a forward port mapping

Args:
    task_str: Task string (e.g., "tcp:8080 tcp:8080")

Returns:
    Remove result message

Example:
    >>> result = client.fport_remove("tcp:8080 tcp:8080")
    >>> print(result))doc";

// The example passes a list even for one package and gives `replace` by keyword, so renaming a
// parameter breaks callers.
inline constexpr const char INSTALL_DOC[] = R"doc(install($self, packages, replace=False, shared=False)
--

Install an application on the device

Args:
    packages: List of package paths (.hap or .hsp files)
    replace: Replace existing application (default: False)
    shared: Install shared bundle for multi-apps (default: False)

Returns:
    Install result message

Example:
    >>> result = client.install(["app.hap"], replace=True)
    >>> print(result))doc";

// Takes a package name such as "com.example.app", not the file path that install takes, such as
// "app.hap".
inline constexpr const char UNINSTALL_DOC[] = R"doc(uninstall($self, package, keep_data=False, shared=False)
--

Uninstall an application from the device

Args:
    package: Package name to uninstall
    keep_data: Keep the data and cache directories (default: False)
    shared: Remove shared bundle (default: False)

Returns:
    Uninstall result message

Example:
    >>> result = client.uninstall("com.example.app")
    >>> print(result))doc";

inline constexpr const char HILOG_DOC[] = R"doc(hilog($self, args)
--

Get device logs (hilog)

Args:
    args: Optional hilog arguments (e.g., "-t MyTag")

Returns:
    Device logs as string

Example:
    >>> logs = client.hilog()
    >>> print(logs)
    >>> # With filter
    >>> logs = client.hilog("-t MyTag"))doc";

// With only $self in the signature, help tools show the bound method as taking no arguments.
inline constexpr const char WAIT_FOR_DEVICE_DOC[] = R"doc(wait_for_device($self)
--

Wait for a device to be connected

Returns:
    Device ID of the connected device

Example:
    >>> device_id = client.wait_for_device()
    >>> print(f"Device connected: {device_id}"))doc";

}  // namespace vessik::py
