"""Exceptions the engine raises into an application."""

from __future__ import annotations


class ClientDisconnected(OSError):
    """``send()`` was called for a connection that is gone: the client left,
    or the server stopped serving it. An ``OSError``, as ASGI asks of a send
    on a closed connection."""
