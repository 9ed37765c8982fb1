"""Abuse of the top-level commands: transfers, installs, forwards and the device log."""

from __future__ import annotations

from abuse import Attack, AttackContext
from hdcsim_client import TRANSFER_MARKERS, Channel


def paths_aimed_outside(ctx: AttackContext) -> None:
    """Links planted in the sandbox and host paths naming `outside`, through every file command."""
    device_tmp = ctx.sim.sandbox() / "data/local/tmp"
    (device_tmp / "out").symlink_to(ctx.outside, target_is_directory=True)
    (device_tmp / "secret").symlink_to(ctx.outside / "secret.txt")
    (ctx.host / "payload.txt").write_text("from the host\n")
    secret = ctx.outside / "secret.txt"
    with Channel(ctx.port) as channel:
        for command in [f"file send {ctx.host}/payload.txt /data/local/tmp/secret",
                        f"file send {ctx.host}/payload.txt /data/local/tmp/out/secret.txt",
                        f"file send {secret} /data/local/tmp/stolen.txt",
                        f"file recv /data/local/tmp/secret {ctx.host}/stolen.txt",
                        f"file recv /data/local/tmp/payload.txt {secret}",
                        f"file recv /data/local/tmp/x {ctx.outside}/nested/data.bin"]:
            reply = channel.until_marker(command, TRANSFER_MARKERS)[-1]
            assert reply.startswith("[Fail]"), (command, reply)
        for cmdline in ["rm -r /data/local/tmp/out/nested", "touch /data/local/tmp/out/new",
                        "cat /data/local/tmp/secret"]:
            assert "host secret" not in channel.shell(cmdline)
        reply = channel.until_marker(f"install {ctx.outside}/nested/app.hap", ("AppMod finish",))[-1]
        assert "outside the allowed host directories" in reply


ATTACKS = [
    Attack("paths aimed outside", paths_aimed_outside),
]
