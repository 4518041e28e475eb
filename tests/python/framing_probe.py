"""Raw exchanges with a server that serves tests/python/apps/probe_app.py:
send bytes, read every answer within a bounded time, and ask the
application what it was handed."""

import socket
import time
from dataclasses import dataclass, field

import httpx

from tests.python.apps.probe_app import SEEN_PATH

PROBE_APP = "tests.python.apps.probe_app:app"


@dataclass
class Exchange:
    statuses: list[int] = field(default_factory=list)
    closed: bool = False  # the server closed the connection on its own
    timed_out: bool = False
    raw: bytes = b""


def _responses(data: bytes) -> list[int]:
    """Status codes of the responses in `data`, each skipped by its framing."""
    statuses = []
    while data.startswith(b"HTTP/"):
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            break
        head = data[:head_end].decode("latin-1").split("\r\n")
        statuses.append(int(head[0].split(" ")[1]))
        fields = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in head[1:])}
        data = data[head_end + 4:]
        if "content-length" in fields:
            data = data[int(fields["content-length"]):]
        elif fields.get("transfer-encoding", "").lower() == "chunked":
            while True:
                line_end = data.find(b"\r\n")
                size = int(data[:line_end].split(b";")[0], 16)
                data = data[line_end + 2 + size + 2:]
                if size == 0:
                    break
    return statuses


def exchange(port: int, payload: bytes, half_close: bool, timeout: float = 5.0) -> Exchange:
    """Sends `payload` and reads until the server closes or `timeout` passes.
    With `half_close` the client ends its side first, so that a server
    waiting for more bytes sees the end of the request stream."""
    out = Exchange()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        try:
            sock.sendall(payload)
            if half_close:
                sock.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may refuse and close before the last bytes
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                out.timed_out = True
                break
            sock.settimeout(remaining)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                out.timed_out = True
                break
            except ConnectionResetError:
                out.closed = True
                break
            if not chunk:
                out.closed = True
                break
            out.raw += chunk
    out.statuses = _responses(out.raw)
    return out


def seen(server) -> list[dict]:
    """The requests the application was handed since the last call."""
    return httpx.get(server.url + SEEN_PATH, timeout=10).json()
