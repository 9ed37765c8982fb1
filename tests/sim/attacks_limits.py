"""Abuse of the limits: patterns, numbers, long lines and words, archives, links, clients that leave."""

from __future__ import annotations

import json
import os
import struct
import time
import zipfile

from abuse import Attack, AttackContext
from hdcsim.shell.grammar import WORD_COUNT_LIMIT
from hdcsim_client import TRANSFER_MARKERS

SHORT = {"limits": {"seconds": 2}}
DEVICE_TMP = "data/local/tmp"
LONG_LINE = 96 << 20
MANY_LINES = 48 << 20
LEAVERS = 124
LINE = b"z" * 99 + b"\n"


def _shell_table(ctx: AttackContext, table: list[tuple[str, str]]) -> None:
    with ctx.channel() as channel:
        for cmdline, expected in table:
            assert channel.shell(cmdline) == expected, cmdline


def numbers_and_dates(ctx: AttackContext) -> None:
    """Numbers as device tools take them: ASCII digits only, huge ones meaning all or none."""
    (ctx.sim.sandbox() / DEVICE_TMP / "three").write_text("1\n2\n3\n")
    huge = "9" * 5000
    _shell_table(
        ctx,
        [
            ("head -n \u00b2 /data/local/tmp/three", "head: invalid number '\u00b2'\n"),
            ("tail -n \u0663 /data/local/tmp/three", "tail: invalid number '\u0663'\n"),
            ("head -n 100000000000000000000 /data/local/tmp/three", "1\n2\n3\n"),
            ("tail -n 100000000000000000000 /data/local/tmp/three", "1\n2\n3\n"),
            (f"head -n {huge} /data/local/tmp/three | wc -l", "3\n"),
            ("kill \u00b2", "kill: \u00b2: No such process\n"),
            (f"kill {huge}", f"kill: {huge}: No such process\n"),
            (f"kill -{huge} 1", f"kill: unknown signal '{huge}'\n"),
            ("date '+%Y\x00%m' | wc -c", "5\n"),
        ],
    )
    with ctx.channel() as channel:
        for option in ("-a", "-z"):
            assert channel.until_empty(f"hilog {option} {huge}")[0].startswith("06-01 "), option
        assert channel.until_empty(f"hilog -P {huge}") == []
        assert channel.until_empty("hilog -a \u00b2") == ["hilog: invalid number for -a: \u00b2\n"]


def deep_and_backtracking_patterns(ctx: AttackContext) -> None:
    """Patterns nested 2,000 deep are refused; ones that backtrack for minutes end at the limit."""
    deep = "(" * 2000 + "a" + ")" * 2000
    basic = "\\(" * 2000 + "a" + "\\)" * 2000
    _shell_table(
        ctx,
        [
            (f"echo a | grep -E '{deep}'", "grep: bad regex: nested too deep\n"),
            (f"echo a | grep '{basic}'", "grep: bad regex: nested too deep\n"),
            ("echo " + "a" * 40 + "! | grep -E '(a+)+$'", "sh: over its limit of 2 s\n"),
            ("echo still here", "still here\n"),
        ],
    )
    with ctx.channel() as channel:
        assert channel.until_empty(f"hilog -e '{deep}'") == ["hilog: invalid regular expression: nested too deep\n"]
        assert channel.until_empty("hilog -e '(.*){12}!'")[-1].endswith("hilog: over its limit of 2 s\n")


def many_large_patterns(ctx: AttackContext) -> None:
    """40 distinct 64 KiB patterns for grep and for find: no cache keeps them."""
    (ctx.sim.sandbox() / DEVICE_TMP / "f").write_text("x\n")
    with ctx.channel() as channel:
        for number in range(40):
            pattern = f"{number}" + "a" * (64 << 10)
            assert channel.shell(f"grep -c {pattern} /data/local/tmp/f") == "0\n"
            assert channel.shell(f"find /data/local/tmp -name {pattern}") == ""


def a_pipe_of_many_stages(ctx: AttackContext) -> None:
    """1,000 commands in one pipe: an answer, whichever."""
    with ctx.channel() as channel:
        output = channel.shell("echo x" + " | cat" * 1000)
        assert output == "x\n" or output.endswith("nested too deep\n"), output[-200:]
        assert channel.shell("echo after") == "after\n"


def long_lines_and_large_inputs(ctx: AttackContext) -> None:
    """Text tools hold one line of bounded length; sort and tail refuse before they hold too much."""
    tmp = ctx.sim.sandbox() / DEVICE_TMP
    with open(tmp / "long", "wb") as long:
        for _ in range(LONG_LINE >> 20):
            long.write(b"y" * (1 << 20))
    with open(tmp / "many", "wb") as many:
        for _ in range(MANY_LINES >> 20):
            many.write(LINE * ((1 << 20) // len(LINE)))
    _shell_table(
        ctx,
        [
            ("wc -l /data/local/tmp/long", "0 /data/local/tmp/long\n"),
            ("wc -c < /data/local/tmp/long", f"{LONG_LINE}\n"),
            ("head -n 1 /data/local/tmp/long", "head: a line longer than 1 MiB\n"),
            ("grep -c y /data/local/tmp/long", "grep: a line longer than 1 MiB\n"),
            ("tail -n 1 /data/local/tmp/long", "tail: a line longer than 1 MiB\n"),
            ("sort /data/local/tmp/many", "sort: input over 16 MiB\n"),
            ("tail -n 100000000 /data/local/tmp/many", "tail: the lines to keep are over 16 MiB\n"),
            ("tail -n 2 /data/local/tmp/many", LINE.decode() * 2),
        ],
    )
    with ctx.channel() as channel:
        output = channel.shell("A=ab; " + "A=$A$A; " * 23 + "echo done")
        assert output.endswith("sh: a word longer than 1 MiB\ndone\n"), output[-200:]


def one_command_of_many_words(ctx: AttackContext) -> None:
    """A command of 261,000 words (about the longest line a packet holds) is refused, not held whole."""
    _shell_table(
        ctx,
        [
            ("echo " + "w " * 261_000 + "; echo $?", "sh: echo: Argument list too long\n126\n"),
            ("A=1 " * 40_000 + "echo x", "sh: Argument list too long\n"),
            ("echo " + "w " * (WORD_COUNT_LIMIT - 1) + "| wc -w", f"{WORD_COUNT_LIMIT - 1}\n"),
        ],
    )


def reading_what_is_written(ctx: AttackContext) -> None:
    """A redirection that would read the file it writes to is refused."""
    (ctx.sim.sandbox() / DEVICE_TMP / "x").write_text("some text\n")
    _shell_table(
        ctx,
        [
            ("cat < /data/local/tmp/x >> /data/local/tmp/x", "sh: /data/local/tmp/x: input file is output file\n"),
            ("cat /data/local/tmp/x >> /data/local/tmp/x", "cat: /data/local/tmp/x: input file is output file\n"),
            ("wc -c < /data/local/tmp/x", "10\n"),
        ],
    )


def planted_hard_link(ctx: AttackContext) -> None:
    """A second name planted for a file outside: neither read nor changed, from the shell or transfers."""
    linked = ctx.sim.sandbox() / DEVICE_TMP / "hard"
    os.link(ctx.outside / "secret.txt", linked)
    (ctx.host / "payload.txt").write_text("pwned\n")
    with ctx.channel() as channel:
        for cmdline in [
            "cat /data/local/tmp/hard",
            "echo pwned > /data/local/tmp/hard",
            "echo pwned >> /data/local/tmp/hard",
            "cp /data/local/tmp/hard /data/local/tmp/copy",
            "wc -c /data/local/tmp/hard",
        ]:
            assert "host secret" not in channel.shell(cmdline), cmdline
        for command in [
            f"file send {ctx.host}/payload.txt /data/local/tmp/hard",
            f"file recv /data/local/tmp/hard {ctx.host}/stolen.txt",
        ]:
            assert channel.until_marker(command, TRANSFER_MARKERS)[-1].startswith("[Fail]"), command
    host_link = ctx.host / "host-hard.txt"
    os.link(ctx.outside / "secret.txt", host_link)
    with ctx.channel() as channel:
        reply = channel.until_marker(f"file send {host_link} /data/local/tmp/got", TRANSFER_MARKERS)[-1]
        assert reply.startswith("[Fail]"), reply
        reply = channel.until_marker(f"file recv /data/local/tmp/copy {host_link}", TRANSFER_MARKERS)[-1]
        assert reply.startswith("[Fail]"), reply
    os.unlink(linked)
    os.unlink(host_link)


def _zip64_end(archive: bytes) -> bytes:
    """The archive with a zip64 locator before its end record, naming a 64 MiB directory."""
    at = archive.rfind(b"PK\x05\x06")
    record = struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, 1, 1, 64 << 20, 0)
    locator = struct.pack("<4sLQL", b"PK\x06\x07", 0, at, 1)
    end = bytearray(archive[at:])
    end[10:12] = b"\xff\xff"
    return archive[:at] + record + locator + bytes(end)


def hostile_packages(ctx: AttackContext) -> None:
    """A module.json nested 100,000 deep, one packed with bzip2 to 512 MiB, a zip64 directory: refused."""
    deep = ctx.host / "deep.hap"
    with zipfile.ZipFile(deep, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("module.json", "[" * 100_000 + "]" * 100_000)
    bomb = ctx.host / "bomb.hap"
    with zipfile.ZipFile(bomb, "w") as archive:
        member = zipfile.ZipInfo("module.json")
        member.compress_type = zipfile.ZIP_BZIP2
        archive.writestr(member, b" " * (1 << 20))
    plain = ctx.host / "plain.zip"
    with zipfile.ZipFile(plain, "w") as archive:
        archive.writestr("module.json", json.dumps({"app": {"bundleName": "com.example.z"}}))
    wide = ctx.host / "wide.hap"
    wide.write_bytes(_zip64_end(plain.read_bytes()))
    with ctx.channel() as channel:
        for package, reason in [
            (deep, "module.json is not valid JSON"),
            (bomb, "module.json compressed with an unsupported method"),
            (wide, "package archive directory too large"),
        ]:
            reply = channel.until_marker(f"install {package}", ("AppMod finish",))[-1]
            assert f"failed to install bundle. error: {reason}." in reply, reply


def forwards_with_long_names(ctx: AttackContext) -> None:
    """Forward nodes of 500 KB are refused: the listing of forwards stays small."""
    with ctx.channel() as channel:
        for number in range(128):
            reply = channel.ask(f"fport tcp:{20000 + number} localabstract:{'n' * (500 << 10)}{number}")
            assert reply == "[Fail]Forward port result: a forward node longer than 1024 characters", reply[:200]
        # The limit holds for each node, even where the two together would fit.
        for command in (f"fport tcp:20000 localabstract:{'n' * 2020}", f"fport localabstract:{'n' * 2020} tcp:20000"):
            reply = channel.ask(command)
            assert reply == "[Fail]Forward port result: a forward node longer than 1024 characters", reply[:200]
        assert channel.ask("fport ls") == "[Empty]"


def clients_that_leave(ctx: AttackContext) -> None:
    """124 clients start sleep 600 and leave: their places are free within a second; nothing runs on."""
    marker = ctx.sim.sandbox() / DEVICE_TMP / "after"
    with ctx.channel() as channel:
        channel.send(b"shell sleep 2; echo after > /data/local/tmp/after")
    leavers = [ctx.channel() for _ in range(LEAVERS)]
    for channel in leavers:
        channel.send(b"shell sleep 600")
    time.sleep(0.5)
    for channel in leavers:
        channel.close()
    time.sleep(1.0)
    stayers = [ctx.channel() for _ in range(LEAVERS)]
    try:
        for channel in stayers:
            assert channel.shell("echo in") == "in\n"
    finally:
        for channel in stayers:
            channel.close()
    time.sleep(2.0)
    assert not marker.exists()


def stop_with_a_client_not_reading(ctx: AttackContext) -> None:
    """A client that never reads its output and stays connected: the simulator still stops at once."""
    (ctx.sim.sandbox() / DEVICE_TMP / "big").write_bytes(b"b" * (32 << 20))
    channel = ctx.channel()
    # Kept open until the simulator has stopped.
    ctx.keep.append(channel)
    channel.send(b"shell cat /data/local/tmp/big /data/local/tmp/big /data/local/tmp/big")
    time.sleep(0.5)


ATTACKS = [
    Attack("limits: numbers and dates", numbers_and_dates),
    Attack("limits: deep and backtracking patterns", deep_and_backtracking_patterns, SHORT),
    Attack("limits: 40 distinct 64 KiB patterns", many_large_patterns),
    Attack("limits: a pipe of 1,000 stages", a_pipe_of_many_stages),
    Attack("limits: long lines and large inputs", long_lines_and_large_inputs),
    Attack("limits: one command of 261,000 words", one_command_of_many_words),
    Attack("limits: reading what is written", reading_what_is_written),
    Attack("limits: a planted hard link", planted_hard_link),
    Attack("limits: hostile packages", hostile_packages),
    Attack("limits: forwards with long names", forwards_with_long_names),
    Attack("lifecycle: 124 clients that leave", clients_that_leave),
    Attack("lifecycle: stop with a client not reading", stop_with_a_client_not_reading),
]
