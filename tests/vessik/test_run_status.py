"""run(): the exit status comes only from the status line the face itself
asked for, at the very end of the output; it is ASCII digits 0 to 255."""

import re

import pytest

import vessik
from scripted_server import END

# The face's status echo as the device receives it; the quotes keep the token
# itself out of the command text.
STATUS_ECHO = re.compile(r"echo __vessik_status_(?:'')?([0-9a-f]{16})__=\$\?$")


def _status_server(scripted_server, status, echo=True):
    """Answers `shell LINE` like a terminal that echoes the command line, then
    prints "out" and the status line with `status` (None: no status line)."""

    def answer(command):
        line = command[len("shell ") :]
        found = STATUS_ECHO.search(line)
        text = (line + "\n" if echo else "") + "out\n"
        if found and status is not None:
            text += f"__vessik_status_{found.group(1)}__={status}\n"
        return [text.encode(), END]

    return scripted_server(answer)


@pytest.mark.parametrize("status", [0, 1, 42, 255])
def test_status_from_the_last_line_and_no_token_in_the_output(scripted_server, status):
    """Fault 5: with the command line echoed, output is echo + "out" and the status is the face's line."""
    server = _status_server(scripted_server, status)
    with vessik.Device(server.address, "DEV1") as device:
        done = device.run("do_it")
    sent = server.commands[-1][len("shell ") :]
    # The line in a subshell of lines of its own, then the status echo.
    assert sent.startswith("(\ndo_it\n)\n")
    token = STATUS_ECHO.search(sent)
    assert token, sent
    assert f"__vessik_status_{token.group(1)}__=" not in sent
    assert done == vessik.Completed(output=sent + "\nout\n", exit_status=status)
    assert f"__vessik_status_{token.group(1)}__=" not in done.output


@pytest.mark.parametrize("status", ["\u0663", "\u00b2", "99999999999999999999999", "256", "-1", "", None])
def test_a_status_that_is_not_0_to_255_is_an_hdc_error(scripted_server, status):
    """Fault 5: a status line that is not ASCII 0 to 255 (or none) raises HdcError, not ValueError or success."""
    server = _status_server(scripted_server, status, echo=False)
    with vessik.Device(server.address, "DEV1") as device:
        with pytest.raises(vessik.HdcError):
            device.run("do_it")


SHELL_LINES = [
    ("echo hi # c", "hi\n", (0,)),
    ("false;", "", (1,)),
    ("true &", "", (0,)),
    # The line runs in a subshell: its exit ends only that, and the status is exit's.
    ("exit 3", "", (3,)),
    ("echo a; exit 4; echo b", "a\n", (4,)),
]


@pytest.mark.parametrize("line, output, statuses", SHELL_LINES)
@pytest.mark.hdcsim(devices=1)
def test_lines_ending_in_comment_separator_or_exit(hdcsim_server, device, line, output, statuses):
    """Fault 5: a trailing comment, ";" or "&" keeps the status, and so does "exit N"."""
    try:
        done = device.run(line)
    except vessik.HdcError:
        assert None in statuses, f"{line!r} gave no status"
        return
    assert done.exit_status in statuses
    assert done.output == output
