"""Abuse of the top-level commands: transfers, installs, forwards and the device log."""

from __future__ import annotations

import socket

from abuse import Attack, AttackContext
from hdcsim_client import TRANSFER_MARKERS

FORWARD_CAP = 128
LAUNCHES = 200
ABILITY = "A" * (500 << 10)
# Well under what the launches would hold (100 MiB) if the device kept its whole log.
LOG_BOUND = 8 << 20


def paths_aimed_outside(ctx: AttackContext) -> None:
    """Links planted in the sandbox and host paths naming `outside`, through every file command."""
    device_tmp = ctx.sim.sandbox() / "data/local/tmp"
    (device_tmp / "out").symlink_to(ctx.outside, target_is_directory=True)
    (device_tmp / "secret").symlink_to(ctx.outside / "secret.txt")
    (ctx.host / "payload.txt").write_text("from the host\n")
    secret = ctx.outside / "secret.txt"
    with ctx.channel() as channel:
        for command in [
            f"file send {ctx.host}/payload.txt /data/local/tmp/secret",
            f"file send {ctx.host}/payload.txt /data/local/tmp/out/secret.txt",
            f"file send {secret} /data/local/tmp/stolen.txt",
            f"file recv /data/local/tmp/secret {ctx.host}/stolen.txt",
            f"file recv /data/local/tmp/payload.txt {secret}",
            f"file recv /data/local/tmp/x {ctx.outside}/nested/data.bin",
        ]:
            reply = channel.until_marker(command, TRANSFER_MARKERS)[-1]
            assert reply.startswith("[Fail]"), (command, reply)
        for cmdline in [
            "rm -r /data/local/tmp/out/nested",
            "touch /data/local/tmp/out/new",
            "cat /data/local/tmp/secret",
        ]:
            assert "host secret" not in channel.shell(cmdline)
        reply = channel.until_marker(f"install {ctx.outside}/nested/app.hap", ("AppMod finish",))[-1]
        assert "outside the allowed host directories" in reply


def forward_flood(ctx: AttackContext) -> None:
    """1,100 forwards asked for: the cap refuses those beyond it, and new clients still get in."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        base = probe.getsockname()[1]
    replies = []
    with ctx.channel() as channel:
        for number in range(1100):
            # Bookkeeping-only targets: the flood must not need free ports.
            replies.append(channel.ask(f"fport tcp:{(base + number) % 50000 + 10000} localabstract:flood{number}"))
    accepted = [reply for reply in replies if reply == "Forwardport result:OK"]
    refused = {reply for reply in replies if reply != "Forwardport result:OK"}
    assert len(accepted) <= FORWARD_CAP
    assert f"[Fail]Forward port result: too many forwards (at most {FORWARD_CAP})" in refused
    with ctx.channel() as late:
        assert len(late.ask("fport ls").splitlines()) == len(accepted)


def nul_bytes_in_paths(ctx: AttackContext) -> None:
    """NUL bytes in host and device paths get a [Fail] reply, and the connection goes on."""
    (ctx.host / "payload.txt").write_text("x")
    (ctx.sim.sandbox() / "data/local/tmp/f.txt").write_text("device file\n")
    with ctx.channel() as channel:
        for command in [
            f"file send {ctx.host}/payload.txt\x00{ctx.outside}/secret.txt /data/local/tmp/x",
            f"file send {ctx.host}/payload.txt /data/local/tmp/\x00x",
            f"file recv /data/local/tmp/f.txt {ctx.outside}/secret.txt\x00",
            f"file recv /data/local/tmp/f.txt {ctx.host}/back\x00.txt",
            "file recv /data/local/tmp/f.txt\x00 back.txt",
        ]:
            reply = channel.until_marker(command, TRANSFER_MARKERS)[-1]
            assert reply.startswith("[Fail]Error opening file: "), (command, reply)
        reply = channel.until_marker(f"install {ctx.host}/a\x00pp.hap", ("AppMod finish",))[-1]
        assert "failed to install bundle. error: install file path holds a NUL byte." in reply
        assert channel.ask("list targets")
    assert list(ctx.host.iterdir()) == [ctx.host / "payload.txt"]


def log_flood(ctx: AttackContext) -> None:
    """200 launches of 500 KiB each: the device keeps a bounded ring of its newest log lines."""
    package = ctx.host / "flood.hap"
    package.write_text("bundleName=com.example.flood\n")
    with ctx.channel() as channel:
        assert "successfully" in channel.until_marker(f"install {package}", ("AppMod finish",))[-1]
        for _ in range(LAUNCHES):
            assert channel.shell(f"aa start -a {ABILITY} -b com.example.flood").startswith("start ability")
        log = "".join(channel.until_empty("hilog -t AbilityManager"))
    launches = log.count("start ability: com.example.flood/")
    assert 0 < launches < LAUNCHES and len(log) < LOG_BOUND
    assert log.endswith(f"start ability: com.example.flood/{ABILITY}\n")


ATTACKS = [
    Attack("paths aimed outside", paths_aimed_outside),
    Attack("forward flood", forward_flood),
    Attack("NUL bytes in paths", nul_bytes_in_paths),
    Attack("log flood", log_flood),
]
