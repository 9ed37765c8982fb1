#!/usr/bin/env bash
# Installs a wheel into a fresh virtual environment and imports it; then runs
# a user's own pytest file against the simulator that comes with it, from a
# directory outside the source tree.
#
#   release/check-wheel.sh [WHEEL]   the wheel to check; without one, a wheel
#                                    is built with build/venv's Python
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

mkdir "$WORK/dist"
if [ "$#" -gt 0 ]; then
    cp "$1" "$WORK/dist/"
else
    "$ROOT/build/venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$WORK/dist" "$ROOT"
fi
python3 -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install -q "$WORK"/dist/vessik_py-*.whl
"$WORK/venv/bin/python" - <<'PY'
import vessik_py
assert vessik_py.__all__ == ["HdcClient"], vessik_py.__all__
assert vessik_py.HdcClient.__text_signature__ == "(addr)"
print("wheel ok:", vessik_py.__file__)
PY
ls "$WORK/venv/lib/"python3*/site-packages/vessik_py-stubs/__init__.pyi >/dev/null
# vessik: its package, its native half and its type information.
"$WORK/venv/bin/python" -c 'import vessik, vessik.aio; print("vessik ok:", vessik.__file__)'
ls "$WORK/venv/lib/"python3*/site-packages/vessik/py.typed >/dev/null

# The simulator: its own package in the wheel, without byte code from the tree.
"$WORK/venv/bin/python" -m zipfile -l "$WORK"/dist/vessik_py-*.whl >"$WORK/contents.txt"
grep -q '^hdcsim/pytest_plugin.py ' "$WORK/contents.txt"
# Without it, mypy does not check code that uses hdcsim.
grep -q '^hdcsim/py.typed ' "$WORK/contents.txt"
if grep -q '__pycache__' "$WORK/contents.txt"; then
    echo "the wheel holds __pycache__" >&2
    exit 1
fi
"$WORK/venv/bin/python" -m pip install -q pytest
mkdir "$WORK/user"
cat >"$WORK/user/test_my_device.py" <<'PY'
import json
import os
import sys
import zipfile

import hdcsim
import pytest
from vessik_py import HdcClient


def test_runs_from_the_installed_packages():
    assert hdcsim.__file__.startswith(sys.prefix), hdcsim.__file__
    assert not os.path.exists(os.path.join(os.getcwd(), "hdcsim"))


@pytest.mark.hdcsim(devices=1, scenario={"rules": [{"command": "shell", "packet_size": 8, "pause": 0.05}]})
def test_install_launch_and_read_the_log(hdcsim_server, tmp_path):
    package = tmp_path / "demo.hap"
    package.write_text("bundleName=com.example.demo\n")
    client = HdcClient(hdcsim_server.address)
    assert "successfully" in client.install([str(package)])
    assert client.shell("aa start -a EntryAbility -b com.example.demo") == "start ability successfully.\n"
    assert "com.example.demo/EntryAbility" in client.hilog("-t AbilityManager")


def test_canned_reply(hdcsim_server: hdcsim.Simulation):
    hdcsim_server.add_rule(match=r"shell hidumper -s \w+", reply="WindowManagerService: 3 windows\n")
    client = HdcClient(hdcsim_server.address)
    assert client.shell("hidumper -s WindowManagerService") == "WindowManagerService: 3 windows\n"
    assert "not found" in client.shell("hidumper --list")


def test_real_zip_package(hdcsim_server, tmp_path):
    package = tmp_path / "entry-default-signed.hap"
    with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("module.json", json.dumps({"app": {"bundleName": "com.example.zipped"}}))
        archive.writestr("ets/modules.abc", bytes(64))
    client = HdcClient(hdcsim_server.address)
    assert "successfully" in client.install([str(package)])
    assert client.shell("bm dump -a") == "com.example.zipped\n"


def test_program_in_a_pipe(hdcsim_server: hdcsim.Simulation):
    hdcsim_server.add_program("hidumper", output="window 1\nfocus: com.example\nwindow 2\n")
    client = HdcClient(hdcsim_server.address)
    assert client.shell("hidumper -s WindowManagerService | grep -c window; echo $?") == "2\n0\n"


def test_session_simulator(hdcsim_session):
    assert HdcClient(hdcsim_session.address).list_targets() == hdcsim_session.devices
PY
# A handler module beside the user's tests: the simulator imports it from the session's sys.path.
cat >"$WORK/user/my_handlers.py" <<'PY'
import hdcsim


def status(argv: list[str], stdin: str, device: hdcsim.DeviceView) -> tuple[str, int]:
    print("mode:", device.properties.get("persist.demo.mode", "unset"))
    config = device.read_file("/data/local/tmp/config.txt").decode()
    device.write_file("/data/local/tmp/seen.txt", config.upper().encode())
    return f"{device.serial} {','.join(device.bundles) or '-'} {config}", 0
PY
cat >"$WORK/user/test_scripted_device.py" <<'PY'
import socket
import threading

import hdcsim
import pytest
from vessik_py import HdcClient


@pytest.fixture
def echo_service():
    """A service of the device, on the host: what a device port with it reaches."""
    server = socket.create_server(("127.0.0.1", 0))

    def serve():
        connection, _ = server.accept()
        with connection:
            connection.sendall(connection.recv(64).upper())

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield server.getsockname()[1]
    server.close()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_a_scripted_device(echo_service, tmp_path):
    port = free_port()
    scenario = {"devices": ["SIM1"], "strict": True,
                "services": {"SIM1": {str(port): f"127.0.0.1:{echo_service}"}},
                "programs": {"status": {"handler": "my_handlers:status"}},
                "rules": [{"command": "file send", "unplug_after_bytes": 1000}]}
    with hdcsim.running(scenario=scenario) as sim:
        (sim.sandbox() / "data/local/tmp/config.txt").write_text("debug=1")
        client = HdcClient(sim.address)
        client.connect_device("SIM1")
        package = tmp_path / "demo.hap"
        package.write_text("bundleName=com.example.demo\n")
        assert "successfully" in client.install([str(package)])
        client.shell("param set persist.demo.mode fast")
        assert client.shell("status") == "mode: fast\nSIM1 com.example.demo debug=1"
        assert (sim.sandbox() / "data/local/tmp/seen.txt").read_text() == "DEBUG=1"

        client.fport(f"tcp:{port}", f"tcp:{port}")
        with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
            connection.sendall(b"hello")
            assert connection.recv(64) == b"HELLO"

        sim.check()
        client.shell("not-a-command")
        with pytest.raises(AssertionError, match="shell command not found: not-a-command"):
            sim.check()
        assert "shell status" in sim.received("SIM1")
        sim.clear_received()

        big = tmp_path / "big.bin"
        big.write_bytes(bytes(5000))
        assert "connection to the device lost" in client.file_send(str(big), "/data/local/tmp/big.bin")
        assert sim.devices == []


def test_strict_from_the_command_line(hdcsim_server):
    # Run with --hdcsim-strict: the fixture checks at teardown, so this test only sends what is known.
    assert HdcClient(hdcsim_server.address).shell("echo known") == "known\n"
PY
# vessik's user test file is the one the simulator's guide shows, taken from there.
awk '/^<!-- vessik user test -->$/ {found = 1; next} found && /^```python$/ {inside = 1; next}
     inside && /^```$/ {exit} inside {print}' "$ROOT/docs/guides/simulator.md" >"$WORK/user/test_my_devices_vessik.py"
grep -q 'import vessik' "$WORK/user/test_my_devices_vessik.py"
# mypy from build/venv (set-up installs it), checking against the clean venv's packages.
MYPY=("$ROOT/build/venv/bin/python" -m mypy --python-executable "$WORK/venv/bin/python")
if ! "${MYPY[@]}" --version >/dev/null 2>&1; then
    "$WORK/venv/bin/python" -m pip install -q mypy
    MYPY=("$WORK/venv/bin/python" -m mypy)
fi
(cd "$WORK/user" && "$WORK/venv/bin/python" -m hdcsim --help >/dev/null \
    && "$WORK/venv/bin/python" -m pytest -q -p no:cacheprovider test_my_device.py test_my_devices_vessik.py \
    && "$WORK/venv/bin/python" -m pytest -q -p no:cacheprovider --hdcsim-strict test_scripted_device.py \
    && "${MYPY[@]}" --strict --no-incremental test_my_devices_vessik.py)
# The user's tests written from the guides (fixtures, events, files, apps):
# without pytest-asyncio, the optional dependency, its asyncio test is
# skipped saying so; with it, every test passes. mypy --strict accepts it.
cp "$ROOT/tests/vessik/test_user_example.py" "$WORK/user/"
(cd "$WORK/user" && "$WORK/venv/bin/python" -m pytest -q -rs -p no:cacheprovider test_user_example.py \
    | tee "$WORK/user-example.txt")
grep -q "4 passed, 1 skipped" "$WORK/user-example.txt"
grep -q "need pytest-asyncio" "$WORK/user-example.txt"
"$WORK/venv/bin/python" -m pip install -q pytest-asyncio
(cd "$WORK/user" && "$WORK/venv/bin/python" -m pytest -q -p no:cacheprovider \
    -o asyncio_default_fixture_loop_scope=function test_user_example.py \
    && "${MYPY[@]}" --strict --no-incremental test_user_example.py)
# The command line's console script.
"$WORK/venv/bin/vessik" --help >/dev/null
