"""Argument binding and conversion: every message form, and what reaches the wire."""

import pytest

from fake_server import handshake_answer
from vessik_py import HdcClient

EMPTY_REPLY = b"\x01\x00"  # a command code and nothing else: ends every collecting command


def numpy_named(name, **namespace):
    """A class that passes for a numpy bool type by its module and name."""
    return type(name, (), {"__module__": "numpy", **namespace})


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


NumpyLikeBool = numpy_named("bool_", __init__=Truth.__init__, __bool__=Truth.__bool__)
NumpyLikeBoolWithoutTruth = numpy_named("bool_")
NumpyLikeBoolWithBrokenTruth = numpy_named("bool", __bool__=lambda self: 1 / 0)
NotNumpyBool = type("bool_", (), {"__module__": "notnumpy"})


class Text(str):
    pass


def made_at_run_time(name):
    """The same text as `name`, in a str that is not the interned one."""
    return "".join(list(name))


def local_object():
    class Local:
        pass

    return Local()


class UnsizedSequence:
    """A sequence whose length cannot be read: only iteration counts."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        return iter(self.items)


class FailingSequence:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise IndexError(index)

    def __iter__(self):
        raise self.error


CONSTRUCTOR_BINDING = [
    ((), {}, "HdcClient.__new__() missing 1 required positional argument: 'addr'"),
    (("a:1", "b:2"), {}, "HdcClient.__new__() takes 1 positional arguments but 2 were given"),
    ((), {"address": "a:1"}, "HdcClient.__new__() got an unexpected keyword argument 'address'"),
    (("a:1",), {"addr": "b:2"}, "HdcClient.__new__() got multiple values for argument 'addr'"),
    (("a:1",), {made_at_run_time("addr"): "b:2"}, "HdcClient.__new__() got multiple values for argument 'addr'"),
]


@pytest.mark.parametrize("args, kwargs, message", CONSTRUCTOR_BINDING)
def test_constructor_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        HdcClient(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message


METHOD_BINDING = [
    ("shell", ("a", "b"), {}, "HdcClient.shell() takes 1 positional arguments but 2 were given"),
    ("fport", ("a", "b", "c"), {}, "HdcClient.fport() takes 2 positional arguments but 3 were given"),
    (
        "install",
        (["a"], True, True, True),
        {},
        "HdcClient.install() takes from 1 to 3 positional arguments but 4 were given",
    ),
    ("file_send", ("a",) * 7, {}, "HdcClient.file_send() takes from 2 to 6 positional arguments but 7 were given"),
    ("shell", ("a", "b"), {"cmd": "x"}, "HdcClient.shell() takes 1 positional arguments but 2 were given"),
    ("shell", (), {"command": "ls", "cmd": "x"}, "HdcClient.shell() got an unexpected keyword argument 'cmd'"),
    ("shell", (), {"cmd": "x", "other": "y"}, "HdcClient.shell() got an unexpected keyword argument 'cmd'"),
    ("connect_device", (), {"device": "x"}, "HdcClient.connect_device() got an unexpected keyword argument 'device'"),
    ("shell", (), {"\udc80": "x"}, "HdcClient.shell() got an unexpected keyword argument '\\udc80'"),
    ("shell", ("ls",), {"command": "ls"}, "HdcClient.shell() got multiple values for argument 'command'"),
    (
        "shell",
        ("ls",),
        {made_at_run_time("command"): "ls"},
        "HdcClient.shell() got multiple values for argument 'command'",
    ),
    ("shell", ("ls",), {Text("command"): "ls"}, "HdcClient.shell() got multiple values for argument 'command'"),
    (
        "file_recv",
        ("r", "l"),
        {"local_path": "x"},
        "HdcClient.file_recv() got multiple values for argument 'local_path'",
    ),
    ("shell", (), {}, "HdcClient.shell() missing 1 required positional argument: 'command'"),
    ("hilog", (), {}, "HdcClient.hilog() missing 1 required positional argument: 'args'"),
    ("fport", (), {}, "HdcClient.fport() missing 2 required positional arguments: 'local' and 'remote'"),
    ("rport", (), {"local": "tcp:1"}, "HdcClient.rport() missing 1 required positional argument: 'remote'"),
    (
        "file_send",
        (),
        {"compress": True},
        "HdcClient.file_send() missing 2 required positional arguments: 'local_path' and 'remote_path'",
    ),
    ("uninstall", (), {"shared": True}, "HdcClient.uninstall() missing 1 required positional argument: 'package'"),
    ("list_targets", (1,), {}, "HdcClient.list_targets() takes no arguments (1 given)"),
    ("wait_for_device", (), {"timeout": 1}, "HdcClient.wait_for_device() takes no keyword arguments"),
]


@pytest.mark.parametrize("method, args, kwargs, message", METHOD_BINDING)
def test_method_binding_errors(idle_client, method, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        getattr(idle_client, method)(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message


def test_constructor_conversion_error_needs_no_server():
    with pytest.raises(TypeError) as caught:
        HdcClient(5)
    assert str(caught.value) == "argument 'addr': 'int' object cannot be converted to 'str'"


CONVERSION_ERRORS = [
    (lambda c: c.shell(5), TypeError, "argument 'command': 'int' object cannot be converted to 'str'"),
    (lambda c: c.shell(b"ls"), TypeError, "argument 'command': 'bytes' object cannot be converted to 'str'"),
    (
        lambda c: c.shell(local_object()),
        TypeError,
        "argument 'command': 'local_object.<locals>.Local' object cannot be converted to 'str'",
    ),
    (
        lambda c: c.connect_device(None),
        TypeError,
        "argument 'device_id': 'NoneType' object cannot be converted to 'str'",
    ),
    (lambda c: c.fport("tcp:1", 2), TypeError, "argument 'remote': 'int' object cannot be converted to 'str'"),
    (lambda c: c.rport(1, 2), TypeError, "argument 'remote': 'int' object cannot be converted to 'str'"),
    (lambda c: c.file_send(1, 2), TypeError, "argument 'local_path': 'int' object cannot be converted to 'str'"),
    (lambda c: c.file_recv("r", 2), TypeError, "argument 'local_path': 'int' object cannot be converted to 'str'"),
    (lambda c: c.fport_remove(["tcp:1"]), TypeError, "argument 'task_str': 'list' object cannot be converted to 'str'"),
    (lambda c: c.hilog(5), TypeError, "argument 'args': 'int' object cannot be converted to 'str'"),
    (lambda c: c.file_send("a", "b", 1), TypeError, "argument 'compress': 'int' object cannot be converted to 'bool'"),
    (
        lambda c: c.file_send("a", "b", None),
        TypeError,
        "argument 'compress': 'NoneType' object cannot be converted to 'bool'",
    ),
    (
        lambda c: c.file_recv("a", "b", mode_sync=0.0),
        TypeError,
        "argument 'mode_sync': 'float' object cannot be converted to 'bool'",
    ),
    (
        lambda c: c.install(["a"], replace=1),
        TypeError,
        "argument 'replace': 'int' object cannot be converted to 'bool'",
    ),
    (
        lambda c: c.uninstall("p", keep_data="yes"),
        TypeError,
        "argument 'keep_data': 'str' object cannot be converted to 'bool'",
    ),
    (
        lambda c: c.uninstall("p", shared=NotNumpyBool()),
        TypeError,
        "argument 'shared': 'bool_' object cannot be converted to 'bool'",
    ),
    (
        lambda c: c.uninstall("p", shared=NumpyLikeBoolWithoutTruth()),
        TypeError,
        "argument 'shared': object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion",
    ),
    (lambda c: c.uninstall("p", shared=NumpyLikeBoolWithBrokenTruth()), ZeroDivisionError, "division by zero"),
    (
        lambda c: c.install("app.hap"),
        TypeError,
        "argument 'packages': 'str' object cannot be converted to a list of str",
    ),
    (
        lambda c: c.install(Text("app.hap")),
        TypeError,
        "argument 'packages': 'str' object cannot be converted to a list of str",
    ),
    (lambda c: c.install({"a.hap"}), TypeError, "argument 'packages': 'set' object cannot be converted to 'Sequence'"),
    (
        lambda c: c.install({"a.hap": 1}),
        TypeError,
        "argument 'packages': 'dict' object cannot be converted to 'Sequence'",
    ),
    (lambda c: c.install(5), TypeError, "argument 'packages': 'int' object cannot be converted to 'Sequence'"),
    (lambda c: c.install(["a.hap", 3]), TypeError, "argument 'packages': 'int' object cannot be converted to 'str'"),
    (lambda c: c.install(FailingSequence(ValueError("broken"))), ValueError, "broken"),
    (
        lambda c: c.install(["a.hap"], True, 5),
        TypeError,
        "argument 'shared': 'int' object cannot be converted to 'bool'",
    ),
    (lambda c: c.shell("\udc80"), UnicodeEncodeError, None),
    (lambda c: c.install(["a.hap", "\udc80"]), UnicodeEncodeError, None),
]


@pytest.mark.parametrize("call, error_type, message", CONVERSION_ERRORS)
def test_conversion_errors(idle_client, call, error_type, message):
    with pytest.raises(error_type) as caught:
        call(idle_client)
    assert type(caught.value) is error_type
    if message is not None:
        assert str(caught.value) == message


def test_reworded_type_error_keeps_its_cause(idle_client):
    error = TypeError("broken iterator")
    error.__cause__ = KeyError("why")
    with pytest.raises(TypeError) as caught:
        idle_client.install(FailingSequence(error))
    assert str(caught.value) == "argument 'packages': broken iterator"
    assert caught.value is not error
    assert isinstance(caught.value.__cause__, KeyError)


def test_type_error_subclass_is_not_reworded(idle_client):
    class CustomTypeError(TypeError):
        pass

    with pytest.raises(CustomTypeError, match="^custom$"):
        idle_client.install(FailingSequence(CustomTypeError("custom")))


ACCEPTED = [
    ("str subclass", lambda c: c.shell(Text("ls")), b"shell ls"),
    ("non-ascii text", lambda c: c.shell("echo \u00fcn\u00ef \u4e2d"), "shell echo \u00fcn\u00ef \u4e2d".encode()),
    ("positional flag", lambda c: c.file_send("a", "b", True), b"file send -z a b"),
    (
        "keywords in any order",
        lambda c: c.file_send(mode_sync=True, remote_path="r", local_path="l", hold_timestamp=True),
        b"file send -a -m l r",
    ),
    ("numpy-like true", lambda c: c.uninstall("p", keep_data=NumpyLikeBool(True)), b"uninstall -k p"),
    ("numpy-like false", lambda c: c.uninstall("p", keep_data=NumpyLikeBool(False)), b"uninstall p"),
    ("tuple of packages", lambda c: c.install(("a.hap", "b.hsp")), b"install a.hap b.hsp"),
    ("empty package list", lambda c: c.install([]), b"install "),
    ("sequence without length", lambda c: c.install(UnsizedSequence(["a.hap"])), b"install a.hap"),
    ("hilog None", lambda c: c.hilog(None), b"hilog"),
    ("hilog empty", lambda c: c.hilog(""), b"hilog "),
    ("hilog keyword", lambda c: c.hilog(args="-t MyTag"), b"hilog -t MyTag"),
    # Keyword names are found by value when they are not the interned str.
    (
        "keyword name made at run time",
        lambda c: c.file_send("a", **{made_at_run_time("remote_path"): "b", made_at_run_time("mode_sync"): True}),
        b"file send -m a b",
    ),
    (
        "keyword name of a str subclass",
        lambda c: c.uninstall(**{Text("package"): "p", Text("shared"): True}),
        b"uninstall -s p",
    ),
]


@pytest.mark.parametrize("call, command", [case[1:] for case in ACCEPTED], ids=[case[0] for case in ACCEPTED])
def test_accepted_arguments_reach_the_server(fake_server, call, command):
    address, received = fake_server([("handshake",), ("expect", 1), ("send", EMPTY_REPLY), ("wait_eof",)])
    client = HdcClient(address)
    assert call(client) == ""
    del client
    assert received() == [([handshake_answer(), command], True)]


def test_numpy_bool_flags(fake_server):
    numpy = pytest.importorskip("numpy")
    address, received = fake_server(
        [("handshake",), ("expect", 1), ("send", EMPTY_REPLY), ("expect", 1), ("send", EMPTY_REPLY), ("wait_eof",)]
    )
    client = HdcClient(address)
    client.file_send("a", "b", numpy.bool_(True), hold_timestamp=numpy.bool_(False))
    client.uninstall("p", shared=numpy.True_)
    del client
    assert received() == [([handshake_answer(), b"file send -z a b", b"uninstall -s p"], True)]


def test_call_from_inside_a_call_is_refused(fake_server):
    address, received = fake_server(
        [("handshake",), ("expect", 1), ("send", b"Success"), ("expect", 1), ("send", EMPTY_REPLY), ("wait_eof",)]
    )
    client = HdcClient(address)
    refusals = []

    class Reentrant:
        """Packages whose iteration calls back into the client that is iterating them."""

        def __len__(self):
            return 1

        def __getitem__(self, index):
            raise IndexError(index)

        def __iter__(self):
            try:
                client.shell("ls")  # noqa: F821 - called before the del below
            except RuntimeError as error:
                refusals.append(error)
            yield "a.hap"

    assert client.install(Reentrant()) == "Success"
    assert [(type(e), e.args) for e in refusals] == [(RuntimeError, ("Already borrowed",))]
    assert client.shell("id") == ""
    del client
    assert received() == [([handshake_answer(), b"install a.hap", b"shell id"], True)]
