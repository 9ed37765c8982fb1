"""The module and class surface: names, docstrings, signatures, type flags."""

import importlib
import inspect
import subprocess
import sys
import weakref

import pytest

import vessik_py
from vessik_py import HdcClient

# name: (__text_signature__, __doc__)
METHOD_DOCS = {
    "list_targets": (
        "($self)",
        "List all connected devices\n"
        "\n"
        "Returns:\n"
        "    List of device IDs\n"
        "\n"
        "Example:\n"
        "    >>> devices = client.list_targets()\n"
        "    >>> print(devices)\n"
        "    ['DEV0000000000001']",
    ),
    "connect_device": (
        "($self, device_id)",
        "Connect to a specific device\n"
        "\n"
        "Args:\n"
        "    device_id: Device identifier\n"
        "\n"
        "Example:\n"
        "    >>> client.connect_device(\"DEV0000000000001\")",
    ),
    "shell": (
        "($self, command)",
        "Execute a shell command on the device\n"
        "\n"
        "Args:\n"
        "    command: Shell command to execute\n"
        "\n"
        "Returns:\n"
        "    Command output as string\n"
        "\n"
        "Example:\n"
        "    >>> output = client.shell(\"ls -l /data\")\n"
        "    >>> print(output)",
    ),
    "file_send": (
        "($self, local_path, remote_path, compress=False, hold_timestamp=False, sync_mode=False, mode_sync=False)",
        "Send a file to device\n"
        "\n"
        "Args:\n"
        "    local_path: Local file path\n"
        "    remote_path: Remote file path on device\n"
        "    compress: Whether to compress during transfer (default: False)\n"
        "    hold_timestamp: Whether to hold/preserve file timestamp (default: False)\n"
        "    sync_mode: Only update newer files (default: False)\n"
        "    mode_sync: Enable mode sync (default: False)\n"
        "\n"
        "Returns:\n"
        "    Transfer result message\n"
        "\n"
        "Example:\n"
        "    >>> result = client.file_send(\"local.txt\", \"/data/local/tmp/remote.txt\")\n"
        "    >>> print(result)",
    ),
    "file_recv": (
        "($self, remote_path, local_path, compress=False, hold_timestamp=False, sync_mode=False, mode_sync=False)",
        "Receive a file from device\n"
        "\n"
        "Args:\n"
        "    remote_path: Remote file path on device\n"
        "    local_path: Local file path\n"
        "    compress: Whether to compress during transfer (default: False)\n"
        "    hold_timestamp: Whether to hold/preserve file timestamp (default: False)\n"
        "    sync_mode: Only update newer files (default: False)\n"
        "    mode_sync: Enable mode sync (default: False)\n"
        "\n"
        "Returns:\n"
        "    Transfer result message\n"
        "\n"
        "Example:\n"
        "    >>> result = client.file_recv(\"/data/local/tmp/remote.txt\", \"local.txt\")\n"
        "    >>> print(result)",
    ),
    "fport": (
        "($self, local, remote)",
        "Create a forward port mapping (local -> device)\n"
        "\n"
        "Args:\n"
        "    local: Local forward node (e.g., \"tcp:8080\")\n"
        "    remote: Remote forward node (e.g., \"tcp:8080\")\n"
        "\n"
        "Returns:\n"
        "    Forward result message\n"
        "\n"
        "Example:\n"
        "    >>> result = client.fport(\"tcp:8080\", \"tcp:8080\")\n"
        "    >>> print(result)",
    ),
    "rport": (
        "($self, remote, local)",
        "Create a reverse port mapping (device -> local)\n"
        "\n"
        "Args:\n"
        "    remote: Remote forward node (e.g., \"tcp:9090\")\n"
        "    local: Local forward node (e.g., \"tcp:9090\")\n"
        "\n"
        "Returns:\n"
        "    Reverse forward result message\n"
        "\n"
        "Example:\n"
        "    >>> result = client.rport(\"tcp:9090\", \"tcp:9090\")\n"
        "    >>> print(result)",
    ),
    "fport_remove": (
        "($self, task_str)",
        "Remove a forward port mapping\n"
        "\n"
        "Args:\n"
        "    task_str: Task string (e.g., \"tcp:8080 tcp:8080\")\n"
        "\n"
        "Returns:\n"
        "    Remove result message\n"
        "\n"
        "Example:\n"
        "    >>> result = client.fport_remove(\"tcp:8080 tcp:8080\")\n"
        "    >>> print(result)",
    ),
    "install": (
        "($self, packages, replace=False, shared=False)",
        "Install an application on the device\n"
        "\n"
        "Args:\n"
        "    packages: List of package paths (.hap or .hsp files)\n"
        "    replace: Replace existing application (default: False)\n"
        "    shared: Install shared bundle for multi-apps (default: False)\n"
        "\n"
        "Returns:\n"
        "    Install result message\n"
        "\n"
        "Example:\n"
        "    >>> result = client.install([\"app.hap\"], replace=True)\n"
        "    >>> print(result)",
    ),
    "uninstall": (
        "($self, package, keep_data=False, shared=False)",
        "Uninstall an application from the device\n"
        "\n"
        "Args:\n"
        "    package: Package name to uninstall\n"
        "    keep_data: Keep the data and cache directories (default: False)\n"
        "    shared: Remove shared bundle (default: False)\n"
        "\n"
        "Returns:\n"
        "    Uninstall result message\n"
        "\n"
        "Example:\n"
        "    >>> result = client.uninstall(\"com.example.app\")\n"
        "    >>> print(result)",
    ),
    "hilog": (
        "($self, args)",
        "Get device logs (hilog)\n"
        "\n"
        "Args:\n"
        "    args: Optional hilog arguments (e.g., \"-t MyTag\")\n"
        "\n"
        "Returns:\n"
        "    Device logs as string\n"
        "\n"
        "Example:\n"
        "    >>> logs = client.hilog()\n"
        "    >>> print(logs)\n"
        "    >>> # With filter\n"
        "    >>> logs = client.hilog(\"-t MyTag\")",
    ),
    "wait_for_device": (
        "($self)",
        "Wait for a device to be connected\n"
        "\n"
        "Returns:\n"
        "    Device ID of the connected device\n"
        "\n"
        "Example:\n"
        "    >>> device_id = client.wait_for_device()\n"
        "    >>> print(f\"Device connected: {device_id}\")",
    ),
}

SIGNATURES = {
    "list_targets": "(self, /)",
    "connect_device": "(self, /, device_id)",
    "shell": "(self, /, command)",
    "file_send": "(self, /, local_path, remote_path, compress=False, hold_timestamp=False, sync_mode=False, mode_sync=False)",
    "file_recv": "(self, /, remote_path, local_path, compress=False, hold_timestamp=False, sync_mode=False, mode_sync=False)",
    "fport": "(self, /, local, remote)",
    "rport": "(self, /, remote, local)",
    "fport_remove": "(self, /, task_str)",
    "install": "(self, /, packages, replace=False, shared=False)",
    "uninstall": "(self, /, package, keep_data=False, shared=False)",
    "hilog": "(self, /, args)",
    "wait_for_device": "(self, /)",
}


def test_module_attributes():
    assert vessik_py.__all__ == ["HdcClient"]
    assert type(vessik_py.__all__) is list
    assert vessik_py.__doc__ == "HDC Python module - HarmonyOS Device Connector client library"
    assert vessik_py.HdcClient is HdcClient
    assert not hasattr(vessik_py, "NativePanic")


def test_class_attributes():
    assert HdcClient.__module__ == "builtins"
    assert HdcClient.__name__ == "HdcClient"
    assert HdcClient.__qualname__ == "HdcClient"
    assert HdcClient.__text_signature__ == "(addr)"
    assert HdcClient.__doc__ == "Python wrapper for HDC client"
    assert str(inspect.signature(HdcClient)) == "(addr)"
    assert HdcClient.__bases__ == (object,)


def test_methods_are_defined_in_table_order():
    assert [name for name in vars(HdcClient) if name in METHOD_DOCS] == list(METHOD_DOCS)


@pytest.mark.parametrize("name", METHOD_DOCS)
def test_method_docstring(name):
    text_signature, doc = METHOD_DOCS[name]
    method = getattr(HdcClient, name)
    assert method.__text_signature__ == text_signature
    assert method.__doc__ == doc


@pytest.mark.parametrize("name", SIGNATURES)
def test_method_signature(name):
    assert str(inspect.signature(getattr(HdcClient, name))) == SIGNATURES[name]


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (HdcClient,), {})


def test_instance_has_no_dict_and_no_weak_references(idle_client):
    with pytest.raises(AttributeError):
        idle_client.anything = 1
    with pytest.raises(AttributeError):
        idle_client.shell = None
    with pytest.raises(TypeError):
        weakref.ref(idle_client)


def test_reimport_returns_the_same_module():
    saved = sys.modules.pop("vessik_py")
    try:
        again = importlib.import_module("vessik_py")
    finally:
        sys.modules["vessik_py"] = saved
    assert again is saved
    assert again.HdcClient is HdcClient


def test_native_panic_runtime_module_is_not_importable():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("vessik_runtime")


def test_second_interpreter_cannot_import(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("_testcapi.run_in_subinterp is not available")
    outcome = tmp_path / "outcome.txt"
    code = (
        "try:\n"
        "    import vessik_py\n"
        "except ImportError as error:\n"
        "    message = 'ImportError: ' + str(error)\n"
        "else:\n"
        "    message = 'imported'\n"
        f"open({str(outcome)!r}, 'w').write(message)\n"
    )
    assert testcapi.run_in_subinterp(code) == 0
    assert outcome.read_text().startswith("ImportError: ")
    assert "does not support sub-interpreters" in outcome.read_text()


def test_stubs_match_the_module(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed: pip install mypy to check the stubs")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vessik_py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
