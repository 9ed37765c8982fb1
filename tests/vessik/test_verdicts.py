"""What a reply means: the caller's own paths and names are never read as the
server's report of a failure, real failures raise CommandFailed, and a
per-reply limit that means the server did not answer raises Timeout."""

import pytest

import vessik
from scripted_server import END, SILENT, finishes_within

INSTALLED = "msg:install bundle successfully.\n"


def _package(folder, bundle):
    folder.mkdir(parents=True, exist_ok=True)
    package = folder / "app.hap"
    package.write_text(f"bundleName={bundle}\n")
    return package


@pytest.mark.parametrize("folder", ["test_install_failure_reports", "FailoverTests"])
@pytest.mark.hdcsim(devices=1)
def test_install_succeeds_when_its_path_holds_fail(hdcsim_server, device, tmp_path, folder):
    """Fault 3: a successful install whose reply echoes a path holding "fail" does not raise."""
    package = _package(tmp_path / folder, "com.example.failsafe")
    reply = device.install(package)
    assert INSTALLED in reply and str(package) in reply


@pytest.mark.hdcsim(devices=1)
def test_uninstall_of_a_bundle_named_fail_succeeds(hdcsim_server, device, tmp_path):
    """Fault 3: uninstall("com.example.failsafe") after installing it does not raise."""
    device.install(_package(tmp_path, "com.example.failsafe"))
    assert "successfully" in device.uninstall("com.example.failsafe")


@pytest.mark.parametrize(
    "remote, landed",
    [
        ("/data/local/tmp/fail_report.txt", "/data/local/tmp/fail_report.txt"),
        ("/data/local/tmp/failures", "/data/local/tmp/failures/fail_report.txt"),
    ],
)
@pytest.mark.hdcsim(devices=1)
def test_push_of_paths_holding_fail_succeeds(hdcsim_server, device, tmp_path, remote, landed):
    """Fault 3: push("fail_report.txt", ...) and a push into a directory named failures do not raise."""
    local = tmp_path / "fail_report.txt"
    local.write_text("report\n")
    device.shell("mkdir -p /data/local/tmp/failures")
    assert "finish" in device.push(local, remote)
    assert device.shell(f"cat {landed}") == "report\n"


REAL_FAILURES = {
    "install of a missing file": lambda d, tmp: d.install(tmp / "failing" / "missing.hap"),
    "push of a missing local file": lambda d, tmp: d.push(tmp / "failing.txt", "/data/local/tmp/x"),
    "pull of a missing remote file": lambda d, tmp: d.pull("/data/local/tmp/failing.txt", tmp / "out.txt"),
    "uninstall of an unknown bundle": lambda d, tmp: d.uninstall("com.example.failing"),
}


@pytest.mark.parametrize("call", REAL_FAILURES.values(), ids=REAL_FAILURES.keys())
@pytest.mark.hdcsim(devices=1)
def test_real_failures_raise_command_failed(hdcsim_server, device, tmp_path, call):
    """Fault 3: a failure the server reports raises CommandFailed, also when the caller's texts hold "fail"."""
    with pytest.raises(vessik.CommandFailed) as raised:
        call(device, tmp_path)
    assert raised.value.output


FINISH = b"FileTransfer finish, Size:7, File count = 1, time:1ms rate:7 kB/s"

# Successful replies of a server that names the caller's paths and bundle in them.
ECHOED = {
    "push naming a directory failures": (
        "report.txt",
        lambda d, local: d.push(local, "/data/local/tmp/failures"),
        [b"[Info]Transfer in progress 50% /data/local/tmp/failures/report.txt\n", 0.05, FINISH],
        "[Info]Transfer in progress 50% /data/local/tmp/failures/report.txt\n" + FINISH.decode(),
    ),
    "push of fail_report.txt": (
        "fail_report.txt",
        lambda d, local: d.push(local, "/data/local/tmp/r.txt"),
        [b"[Info]Transfer {local} in progress 50%\n", 0.05, FINISH],
        "[Info]Transfer {local} in progress 50%\n" + FINISH.decode(),
    ),
    "uninstall of com.example.failsafe": (
        "report.txt",
        lambda d, local: d.uninstall("com.example.failsafe"),
        [b"[Info]App uninstall bundle:com.example.failsafe msg:uninstall bundle successfully.\n"],
        "[Info]App uninstall bundle:com.example.failsafe msg:uninstall bundle successfully.\n",
    ),
}


@pytest.mark.parametrize("name, call, replies, expected", ECHOED.values(), ids=ECHOED.keys())
def test_replies_echoing_the_callers_words_succeed_and_leave_nothing_behind(
    scripted_server, tmp_path, name, call, replies, expected
):
    """Fault 3: a progress reply naming the caller's "fail" paths neither raises nor ends the transfer early."""
    local = tmp_path / name
    local.write_text("report\n")

    def answer(command):
        if command.startswith("shell echo next"):
            return [b"next\n", END]
        return [
            reply.replace(b"{local}", str(local).encode()) if isinstance(reply, bytes) else reply for reply in replies
        ]

    server = scripted_server(answer)
    with vessik.Device(server.address, "DEV1") as device:
        assert call(device, local) == expected.replace("{local}", str(local))
        assert device.shell("echo next") == "next\n"


def test_install_that_stops_answering_times_out(scripted_server, tmp_path):
    """Fault 4: an install whose server goes silent after one progress reply raises Timeout."""
    server = scripted_server(lambda command: [b"[Info]Installing package 1 of 1\n", SILENT])
    device = vessik.Device(server.address, "DEV1")
    try:
        done, outcome = finishes_within(10, lambda: device.install(tmp_path / "app.hap", silence=0.5))
    finally:
        server.close()  # first: a call still waiting ends when its server goes
        device.close()
    assert done, "install froze"
    assert isinstance(outcome, vessik.Timeout), outcome
