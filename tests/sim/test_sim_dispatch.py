"""Which of the server's commands a text names, and the argument it carries: by table, without a socket."""

from __future__ import annotations

import pytest

from hdcsim.server.commands import SERVER_COMMANDS, find_command


@pytest.mark.parametrize(
    "text, name, argument",
    [
        ("list targets", "list targets", ""),
        ("fport ls", "fport ls", ""),
        # Not the bare "fport ls": the forward command takes the rest.
        ("fport ls x", "fport", "ls x"),
        ("fport rm tcp:1 tcp:2", "fport rm", "tcp:1 tcp:2"),
        ("fport rm", "fport", "rm"),
        ("shell", "shell", ""),
        ("shell  echo", "shell", " echo"),
        ("file send a b", "file send", "a b"),
        ("install -r x.hap", "install", "-r x.hap"),
        ("list", None, None),
        ("wait now", None, None),
        ("file", None, None),
        ("shellx", None, None),
        ("", None, None),
    ],
)
def test_a_text_names_its_command_and_argument(text: str, name: str | None, argument: str | None) -> None:
    found = find_command(text)
    if name is None:
        assert found is None
        return
    assert found is not None
    command, start = found
    assert (command.name, text[start:]) == (name, argument)
    assert SERVER_COMMANDS[name] is command
