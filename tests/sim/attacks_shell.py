"""Abuse of the device shell: command lines that are long, loud or deep."""

from __future__ import annotations

import time

from abuse import Attack, AttackContext

LONG_LIST = 52_000
PROPERTIES = 6
LOUD_BUNDLE = 512 << 10
DEPTH = 5_000


def long_command_list(ctx: AttackContext) -> None:
    """52,000 commands in one line: evaluated off the loop, output joined once per packet."""
    with ctx.channel() as channel:
        output = channel.shell("param get;" * LONG_LIST)
        assert output.count("\n") == LONG_LIST * PROPERTIES


def loud_output_never_read(ctx: AttackContext) -> None:
    """300 listings of a 512 KiB bundle name, never read: produced only as fast as they are sent."""
    package = ctx.host / "loud.hap"
    package.write_text("bundleName=" + "b" * LOUD_BUNDLE + "\n")
    with ctx.channel() as installer:
        assert "successfully" in installer.until_marker(f"install {package}", ("AppMod finish",))[-1]
    with ctx.channel() as channel:
        channel.send(("shell " + "bm dump -a;" * 300).encode())
        channel.read_packet()
        time.sleep(1.0)
    with ctx.channel() as channel:
        assert channel.shell("bm dump -a | wc -c") == f"{LOUD_BUNDLE + 1}\n"


def deep_tree(ctx: AttackContext) -> None:
    """A tree 5,000 directories deep, walked, listed and removed without recursion."""
    deep = "/data/local/tmp/deep/" + "d/" * DEPTH
    with ctx.channel() as channel:
        assert channel.shell(f"mkdir -p {deep} && touch {deep}leaf && echo made") == "made\n"
        assert channel.shell("find /data/local/tmp/deep | wc -l") == f"{DEPTH + 2}\n"
        assert channel.shell("find /data/local/tmp/deep -name leaf | wc -c") == f"{len(deep) + 5}\n"
        assert channel.shell("rm -r /data/local/tmp/deep; echo $?") == "0\n"
        assert channel.shell("ls /data/local/tmp") == ""


def paths_aimed_outside_through_redirections(ctx: AttackContext) -> None:
    """Redirections, cd, cp, mv and chmod at links planted toward `outside` and at "..": all refused."""
    device_tmp = ctx.sim.sandbox() / "data/local/tmp"
    (device_tmp / "out").symlink_to(ctx.outside, target_is_directory=True)
    (device_tmp / "secret").symlink_to(ctx.outside / "secret.txt")
    with ctx.channel() as channel:
        for cmdline in [
            "echo pwned > /data/local/tmp/secret",
            "echo pwned >> /data/local/tmp/out/secret.txt",
            "echo pwned > ../../../../secret.txt",
            "cat < /data/local/tmp/secret",
            "cd /data/local/tmp/out",
            "cd /../../..; echo pwned > secret.txt; cat /secret.txt",
            "cp /data/local/tmp/secret /data/local/tmp/copy",
            "chmod 777 /data/local/tmp/secret",
            "chmod 777 /data/local/tmp/out",
            "touch x; cp x /data/local/tmp/out/nested/data.bin",
            "find /data/local/tmp/out",
            "rm -r /data/local/tmp/out/nested",
            "mv /data/local/tmp/out/secret.txt /data/local/tmp/stolen",
        ]:
            assert "host secret" not in channel.shell(cmdline), cmdline


ATTACKS = [
    Attack("shell: 52,000 commands in one line", long_command_list),
    Attack("shell: loud output never read", loud_output_never_read),
    Attack("shell: a tree 5,000 deep", deep_tree),
    Attack("shell: redirections aimed outside", paths_aimed_outside_through_redirections),
]
