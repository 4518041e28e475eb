"""The websockets client behind a thin wrapper.

The library raises some errors from its reader thread, and the test runner
can crash while formatting them: every call goes through `call`, which turns
a failure into a plain AssertionError carrying the exception's repr.
"""

import time
from contextlib import contextmanager

from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

TIMEOUT = 10.0


def ws_url(server, path: str) -> str:
    return f"ws://{server.host}:{server.port}{path}"


def call(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as exc:
        raise AssertionError(f"{getattr(fn, '__name__', fn)}: {exc!r}") from None


@contextmanager
def websocket(server, path: str, **options):
    # No compression unless asked for: frames on the wire are the messages.
    options = {"open_timeout": TIMEOUT, "close_timeout": TIMEOUT, "max_size": None, "proxy": None,
               "ping_interval": None, "compression": None, **options}
    opening = call(connect, ws_url(server, path), **options)
    ws = call(opening.__enter__)
    try:
        yield ws
    finally:
        try:
            ws.close()
        except Exception:
            pass


def receive(ws, timeout: float = TIMEOUT):
    return call(ws.recv, timeout)


def server_close(ws, timeout: float = TIMEOUT):
    """Reads until the server closes: its close frame (code, reason), None when it sent none."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            ws.recv(timeout=max(0.0, deadline - time.monotonic()))
        except ConnectionClosed as exc:
            return exc.rcvd
        except TimeoutError:
            raise AssertionError(f"the server did not close within {timeout} s") from None
        except Exception as exc:
            raise AssertionError(f"recv: {exc!r}") from None


def server_close_code(ws, timeout: float = TIMEOUT) -> int | None:
    close = server_close(ws, timeout)
    return close.code if close is not None else None
