"""A device's services: the host's loopback addresses its ports stand for."""

from __future__ import annotations

# A device port no service names is the same port on the host's loopback.
LOOPBACK = "127.0.0.1"

Address = tuple[str, int]


def service_address(text: object) -> Address:
    """A service's "HOST:PORT" (a loopback host); ValueError when it is not one."""
    host, _, port = text.rpartition(":") if isinstance(text, str) else ("", "", "")
    if host != "localhost" and not host.startswith("127."):
        raise ValueError(f"a service's address is a loopback HOST:PORT, not {text!r}")
    if not port.isascii() or not port.isdigit() or not 0 < int(port[:6]) <= 65535:
        raise ValueError(f"bad port in service address {text!r}")
    return host, int(port)
