"""The module and class surface: names, docstrings, signatures, type flags."""

import importlib
import inspect
import subprocess
import sys
import sysconfig
import weakref

import pytest

import vessik_py
from vessik_py import HdcClient

# The class surface, one row per method in method-table order: name,
# __text_signature__, and the first line of __doc__. The docstrings themselves
# are written once, beside each method's description in the module.
METHODS = [
    ("list_targets", "($self)", "List all connected devices"),
    ("connect_device", "($self, device_id)", "Connect to a specific device"),
    ("shell", "($self, command)", "Execute a shell command on the device"),
    (
        "file_send",
        "($self, local_path, remote_path, compress=False, hold_timestamp=False, sync_mode=False, mode_sync=False)",
        "Send a file to device",
    ),
    (
        "file_recv",
        "($self, remote_path, local_path, compress=False, hold_timestamp=False, sync_mode=False, mode_sync=False)",
        "Receive a file from device",
    ),
    ("fport", "($self, local, remote)", "Create a forward port mapping (local -> device)"),
    ("rport", "($self, remote, local)", "Create a reverse port mapping (device -> local)"),
    ("fport_remove", "($self, task_str)", "Remove a forward port mapping"),
    ("install", "($self, packages, replace=False, shared=False)", "Install an application on the device"),
    ("uninstall", "($self, package, keep_data=False, shared=False)", "Uninstall an application from the device"),
    ("hilog", "($self, args)", "Get device logs (hilog)"),
    ("wait_for_device", "($self)", "Wait for a device to be connected"),
]


def documented_arguments(doc):
    """The "Args:" section of a docstring as {name: description}."""
    if "\nArgs:\n" not in doc:
        return {}
    section = doc.split("\nArgs:\n", 1)[1].split("\n\n", 1)[0]
    return dict(line.strip().split(": ", 1) for line in section.splitlines())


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
    assert [name for name in vars(HdcClient) if not name.startswith("__")] == [row[0] for row in METHODS]


@pytest.mark.parametrize("name, text_signature, first_line", METHODS, ids=[row[0] for row in METHODS])
def test_method_surface(name, text_signature, first_line):
    method = getattr(HdcClient, name)
    assert method.__text_signature__ == text_signature
    lines = method.__doc__.split("\n")
    assert lines[0] == first_line
    assert lines[1] == ""
    # Every parameter is documented, in order, and a flag says its default.
    parameters = list(inspect.signature(method).parameters.values())[1:]
    arguments = documented_arguments(method.__doc__)
    assert list(arguments) == [p.name for p in parameters]
    for p in parameters:
        assert arguments[p.name].endswith("(default: False)") == (p.default is False)
    assert method.__doc__.rstrip() == method.__doc__


def test_inspection_derives_positional_or_keyword_parameters():
    assert str(inspect.signature(HdcClient.file_send)) == (
        "(self, /, local_path, remote_path, compress=False, hold_timestamp=False, sync_mode=False, mode_sync=False)"
    )
    assert str(inspect.signature(HdcClient.list_targets)) == "(self, /)"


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
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        # A free-threaded CPython refuses a single-phase module in another
        # interpreter itself, before the module's own check runs.
        assert "does not support loading in subinterpreters" in outcome.read_text()
    else:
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
