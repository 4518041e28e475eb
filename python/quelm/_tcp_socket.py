"""Listening on TCP for the command line: bound here, handed to the engine.

A host name is resolved (the first address it resolves to is bound), and a
failure to bind names the address, as asyncio's servers word it.
"""

from __future__ import annotations

import socket

LISTEN_BACKLOG = 4096


def unbracketed(host: str) -> str:
    """An IPv6 address may be written in brackets, as in a URL."""
    return host[1:-1] if host.startswith("[") and host.endswith("]") else host


def bind_tcp(host: str, port: int, backlog: int = LISTEN_BACKLOG) -> socket.socket:
    """A listening socket on ``host`` (an address or a name) and ``port``."""
    name = unbracketed(host)
    try:
        found = socket.getaddrinfo(name, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as exc:
        raise OSError(f"cannot resolve host {host!r}: {exc.strerror}") from None
    family, kind, proto, _, address = found[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind(address)
        except OSError as exc:
            reason = (exc.strerror or str(exc)).lower()
            raise OSError(
                exc.errno, f"error while attempting to bind on address {address[:2]!r}: {reason}"
            ) from None
        sock.listen(backlog)
    except BaseException:
        sock.close()
        raise
    return sock
