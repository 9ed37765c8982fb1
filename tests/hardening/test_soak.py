"""Long runs against the simulator: memory, file descriptors, threads and
Python objects stay flat, and results carry exactly the references they should.

The default run is short; VESSIK_SOAK=1 adds the full runs (scripts/soak.sh).
"""

import gc
import os
import sys
from pathlib import Path

import pytest

from vessik_py import HdcClient

SOAK = os.environ.get("VESSIK_SOAK") == "1"
FULL = [pytest.mark.soak, pytest.mark.skipif(not SOAK, reason="full soak runs only with VESSIK_SOAK=1")]
DEVICE_1 = "DEV0000000000001"
DEVICE_2 = "DEV0000000000002"
BIG = "0123456789abcdef" * 4096  # 64 KiB: a leaked copy per call could not hide in the noise

# Growth allowed between the end of the warm-up and the end of a run. The
# allocator keeps some slack, so resident memory is only read coarsely.
RSS_SLACK_KIB = 4096
BLOCK_SLACK = 64  # the interpreter's own free lists and caches


def status_kib(name):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    raise LookupError(name)


def snapshot():
    gc.collect()
    return {
        "rss_kib": status_kib("VmRSS"),
        "fds": len(os.listdir("/proc/self/fd")),
        "threads": status_kib("Threads"),
        "gc_objects": len(gc.get_objects()),
        "blocks": sys.getallocatedblocks(),
    }


def report(label, before, after, **counts):
    figures = ", ".join(f"{key} {before[key]} -> {after[key]}" for key in before)
    print(f"\nSOAK {label} {counts}: {figures}")


def assert_flat(before, after):
    assert after["fds"] == before["fds"]
    assert after["threads"] == before["threads"]
    assert after["gc_objects"] <= before["gc_objects"]
    assert after["blocks"] - before["blocks"] <= BLOCK_SLACK
    assert after["rss_kib"] - before["rss_kib"] <= RSS_SLACK_KIB


@pytest.fixture(scope="module")
def device_files(hdcsim, tmp_path_factory):
    device_tmp = hdcsim.root / DEVICE_1 / "data" / "local" / "tmp"
    (device_tmp / "big.txt").write_text(BIG)  # no line end: no follow-up read, whatever the timing
    (device_tmp / "small.txt").write_text("small")
    host = tmp_path_factory.mktemp("soak-host")
    package = host / "soak.hap"
    package.write_text("bundleName=com.soak\n")
    return host, package


def operations(host, package):
    """One round of calls touching every method and the main failure paths,
    as (call, check of its outcome)."""
    task = "localabstract:soak localabstract:soak"

    def raises(call, message, kind=RuntimeError):
        def run(client):
            try:
                call(client)
            except kind as caught:
                return caught.args == (message,)
            return False

        return run

    return [
        lambda c: c.list_targets() == [DEVICE_1, DEVICE_2],
        lambda c: c.shell("echo -n soak") == "soak",
        lambda c: c.shell("cat /data/local/tmp/big.txt") == BIG,
        lambda c: "/MyTag: " in c.hilog("-t MyTag"),
        lambda c: c.wait_for_device() == DEVICE_1,
        lambda c: c.uninstall("com.absent").endswith("bundle com.absent is not installed.\nAppMod finish\n"),
        lambda c: c.fport("localabstract:soak", "localabstract:soak") == "Forwardport result:OK",
        lambda c: c.fport_remove(task) == "Remove forward ruler success, ruler:" + task,
        raises(
            lambda c: c.fport_remove(task),
            "Protocol error: [Fail]Remove forward ruler failed, ruler is not exist " + task,
        ),
        raises(lambda c: c.rport("tcp:99999", "tcp:1"), "Protocol error: Invalid TCP port: 99999"),
        raises(lambda c: c.shell(5), "argument 'command': 'int' object cannot be converted to 'str'", TypeError),
        lambda c: "FileTransfer finish, Size:5," in c.file_recv("/data/local/tmp/small.txt", str(host / "small.txt")),
        lambda c: "install bundle successfully" in c.install([str(package)], replace=True),
        lambda c: c.connect_device(DEVICE_1) is None,
    ]


@pytest.mark.parametrize("calls", [pytest.param(5_000, id="quick"), pytest.param(100_000, id="full", marks=FULL)])
def test_many_calls_on_one_instance(hdcsim, device_files, calls):
    round_ = operations(*device_files)
    client = HdcClient(hdcsim.address)
    warm_up = max(calls // 10, 10 * len(round_))
    failed = []

    def run(count, start):
        for i in range(start, start + count):
            if not round_[i % len(round_)](client):
                failed.append(i)

    run(warm_up, 0)
    before = snapshot()
    run(calls - warm_up, warm_up)
    after = snapshot()
    report("calls", before, after, calls=calls, warm_up=warm_up)
    assert failed == []
    assert_flat(before, after)


@pytest.mark.parametrize("constructions", [pytest.param(200, id="quick"), pytest.param(2_000, id="full", marks=FULL)])
def test_construction_and_destruction(hdcsim, unused_address, constructions):
    """Instances made and dropped, by address and by host name (which takes a
    lookup thread each), and constructions that fail."""
    addresses = [hdcsim.address, f"localhost:{hdcsim.port}"]
    failed = []

    def run(count):
        for i in range(count):
            client = HdcClient(addresses[i % 2])
            if client.wait_for_device() != DEVICE_1:
                failed.append(i)
            del client
            try:
                HdcClient(unused_address)
            except RuntimeError as caught:
                if caught.args != ("I/O error: Connection refused (os error 111)",):
                    failed.append(i)
            else:
                failed.append(i)

    warm_up = max(constructions // 10, 20)
    run(warm_up)
    before = snapshot()
    run(constructions - warm_up)
    after = snapshot()
    report("constructions", before, after, constructions=constructions, warm_up=warm_up)
    assert failed == []
    assert_flat(before, after)


def fresh_str():
    return "".join(["fre", "sh"])  # a new str whose only reference is the caller's


STR_RESULTS = {
    "shell": lambda c: c.shell("echo -n refs"),
    "hilog": lambda c: c.hilog("-t MyTag"),
    "wait_for_device": lambda c: c.wait_for_device(),
    "uninstall": lambda c: c.uninstall("com.absent"),
    "fport": lambda c: c.fport("localabstract:refs", "localabstract:refs"),
    "fport_remove": lambda c: c.fport_remove("localabstract:refs localabstract:refs"),
}


def test_results_carry_exactly_their_own_references(hdcsim):
    client = HdcClient(hdcsim.address)
    for name, call in STR_RESULTS.items():
        text, reference = call(client), fresh_str()
        assert (name, sys.getrefcount(text)) == (name, sys.getrefcount(reference))

    targets, reference = client.list_targets(), [fresh_str(), fresh_str()]
    assert sys.getrefcount(targets) == sys.getrefcount(reference)
    assert [sys.getrefcount(targets[i]) for i in range(2)] == [sys.getrefcount(reference[i]) for i in range(2)]


def test_calls_leave_references_as_they_found_them(hdcsim):
    """Arguments, the instance, its type, None and the exception types are
    referenced the same number of times before and after many calls,
    successful or not."""
    client = HdcClient(hdcsim.address)
    # Strings made at run time, so that nothing else (such as the code's constants) refers to them.
    command, device, node = "".join(["echo -n ", "x"]), "".join(["DEV", DEVICE_1[3:]]), fresh_str()
    watched = {
        "command": command,
        "device_id": device,
        "bad node": node,
        "instance": client,
        "HdcClient": HdcClient,
        "None": None,
        "RuntimeError": RuntimeError,
        "TypeError": TypeError,
    }

    def round_():
        assert client.shell(command) == "x"
        assert client.connect_device(device) is None
        with pytest.raises(RuntimeError):
            client.fport(node, node)
        with pytest.raises(TypeError):
            client.shell(command=5)
        with pytest.raises(RuntimeError):
            client.fport_remove(node)
        HdcClient(hdcsim.address)

    round_()
    gc.collect()
    before = {name: sys.getrefcount(value) for name, value in watched.items()}
    for _ in range(200):
        round_()
    gc.collect()
    after = {name: sys.getrefcount(value) for name, value in watched.items()}
    assert after == before
