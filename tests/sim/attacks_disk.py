"""Abuse of a device's disk: writes that would grow without end stop at its quota."""

from __future__ import annotations

from pathlib import Path

from abuse import Attack, AttackContext
from hdcsim_client import TRANSFER_MARKERS

QUOTA = 32 << 20
SMALL = {"disk_quota": QUOTA}
TMP = "/data/local/tmp"
FULL = "No space left on device"


def _used(sandbox: Path) -> int:
    return sum(path.stat().st_size for path in sandbox.rglob("*") if path.is_file() and not path.is_symlink())


def doubling(ctx: AttackContext) -> None:
    """`cat a a > b; mv b a` again and again: the file doubles until the disk is full, never beyond."""
    (ctx.sim.sandbox() / TMP.lstrip("/") / "a").write_bytes(b"d" * (1 << 20))
    with ctx.channel() as channel:
        for _ in range(12):
            output = channel.shell(f"cat {TMP}/a {TMP}/a > {TMP}/b && mv {TMP}/b {TMP}/a")
            if output:
                break
        assert output == f"sh: {TMP}/b: {FULL}\n", output
    assert _used(ctx.sim.sandbox()) <= QUOTA


def appending_to_itself(ctx: AttackContext) -> None:
    """A file appended to itself: refused through a redirection, stopped at the quota through a pipe."""
    (ctx.sim.sandbox() / TMP.lstrip("/") / "x").write_bytes(b"x" * (1 << 20))
    with ctx.channel() as channel:
        assert channel.shell(f"cat < {TMP}/x >> {TMP}/x") == f"sh: {TMP}/x: input file is output file\n"
        assert channel.shell(f"cat {TMP}/x | cat >> {TMP}/x") == f"sh: {TMP}/x: {FULL}\n"
    assert _used(ctx.sim.sandbox()) == QUOTA


def push_over_the_quota(ctx: AttackContext) -> None:
    """A push larger than the disk, twice: each fails where the disk is full, and the space stays counted."""
    source = ctx.host / "large.bin"
    with open(source, "wb") as large:
        for _ in range(48):
            large.write(b"p" * (1 << 20))
    with ctx.channel() as channel:
        for name in ("first", "second"):
            reply = channel.until_marker(f"file send {source} {TMP}/{name}", TRANSFER_MARKERS)[-1]
            assert reply.startswith("[Fail]Transfer failed after ") and reply.endswith(FULL.lower()), reply
    assert _used(ctx.sim.sandbox()) == QUOTA


ATTACKS = [
    Attack("disk: doubling with cat a a > b", doubling, SMALL),
    Attack("disk: a file appended to itself", appending_to_itself, SMALL),
    Attack("disk: a push over the quota", push_over_the_quota, SMALL),
]
