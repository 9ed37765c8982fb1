"""A scripted HDC server on threads of the test process (vessik lets other
threads run while a call waits): it greets each connection with a handshake
record, reads the client's answer, and answers every command packet with the
steps its script gives for that command text.

A step is bytes (one packet carrying them), a number (seconds to pause) or
SILENT (say nothing more on this connection until the server closes).
END is the packet that holds nothing but a command code: the empty reply.
"""

from __future__ import annotations

import socket
import struct
import threading
from collections.abc import Callable, Iterable

END = b"\x00\x00"
SILENT = object()

Step = object
Answer = Callable[[str], Iterable[Step]]


def _handshake_record(channel_id: int = 7) -> bytes:
    return b"OHOS HDC" + bytes(4) + struct.pack(">I", channel_id) + bytes(28)


class ScriptedServer:
    """Listens on 127.0.0.1; `answer(command)` scripts each command's reply.
    `commands` holds every command text received, in order."""

    def __init__(self, answer: Answer) -> None:
        self._answer = answer
        self._stopped = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.05)
        self._lock = threading.Lock()
        self._conns: list[socket.socket] = []
        self.commands: list[str] = []
        self.address = "127.0.0.1:%d" % self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while not self._stopped.is_set():
            try:
                conn, _ = self._listener.accept()
            except (TimeoutError, socket.timeout):
                continue
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _read_exactly(self, conn: socket.socket, size: int) -> bytes | None:
        data = b""
        while len(data) < size:
            try:
                chunk = conn.recv(size - len(data))
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return data

    def _read_packet(self, conn: socket.socket) -> bytes | None:
        head = self._read_exactly(conn, 4)
        if head is None:
            return None
        return self._read_exactly(conn, struct.unpack(">I", head)[0])

    def _serve(self, conn: socket.socket) -> None:
        try:
            conn.sendall(struct.pack(">I", 44) + _handshake_record())
            if self._read_packet(conn) is None:
                return
            while (packet := self._read_packet(conn)) is not None:
                command = packet.decode("utf-8", "replace")
                with self._lock:
                    self.commands.append(command)
                for step in self._answer(command):
                    if step is SILENT:
                        self._stopped.wait()
                        return
                    if isinstance(step, (int, float)):
                        if self._stopped.wait(step):
                            return
                        continue
                    conn.sendall(struct.pack(">I", len(step)) + step)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self) -> None:
        self._stopped.set()
        self._listener.close()
        with self._lock:
            conns, self._conns = self._conns, []
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
        self._thread.join(5)


def finishes_within(limit: float, call: Callable[[], object]) -> tuple[bool, object]:
    """Runs `call` on a thread and waits at most `limit` seconds for it (a
    freeze guard): (True, its result or the exception it raised), or (False,
    None) when it is still running; the caller then cuts it loose by closing
    the server it waits on first (closing the client may wait for the call)."""
    outcome: list[object] = []

    def run() -> None:
        try:
            outcome.append(call())
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(limit)
    return (not thread.is_alive(), outcome[0] if outcome else None)
