"""A stop always ends: requests the application still runs when the drain is
over are told their client is gone, then cancelled; a lifespan shutdown is
given the drain's time at most; the process exits."""

import signal
import socket
import time

import httpx
import pytest

from tests.python.support import start_server

APP = "tests.python.apps.stop_app:app"
# Drain (1 s), the tasks' grace and two cancellations (1 s each), the
# lifespan shutdown: well under this.
STOP_BOUND = 20.0
STUBBORN_LINES = ["stubborn started", "stubborn ignored a cancellation", "stubborn ended"]


def read_until(sock: socket.socket, marker: bytes) -> None:
    data = b""
    while marker not in data:
        chunk = sock.recv(65536)
        assert chunk, "connection closed early"
        data += chunk


@pytest.mark.parametrize(
    "method, path, client, stop, lines",
    [
        # A stream that never waits: once its client is gone, its next send must fail or it
        # keeps the loop to itself.
        ("GET", "/endless", "left", signal.SIGINT, []),
        ("GET", "/endless", "stays", signal.SIGTERM, []),
        # The answer to a HEAD is complete with its head, while the stream goes on: the end of
        # the drain stops it.
        ("HEAD", "/endless", "stays", signal.SIGINT, []),
        # A request waiting for an event is told of the disconnect, and its send raises.
        ("GET", "/waits", "stays", signal.SIGINT, ["waiter got http.disconnect",
                                                   "waiter's send raised ClientDisconnected"]),
        # A task that swallows the first cancellation ends at the second.
        ("GET", "/stubborn", "stays", signal.SIGINT, STUBBORN_LINES),
        ("GET", "/stubborn", "left", signal.SIGTERM, STUBBORN_LINES),
    ],
)
def test_requests_still_running_after_the_drain_end_and_the_process_exits(method, path, client, stop, lines):
    # One loop: a request that keeps it busy shows in every other request.
    server = start_server(APP, "--workers", "1", "--routing", "app", "--drain", "1")
    conn = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    try:
        conn.sendall(f"{method} {path} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        read_until(conn, b"\r\n\r\n" if method == "HEAD" else b"xxxx" if path == "/endless" else b"started")
        if client == "left":
            conn.close()
            # The loop is free for others once the request learns its client left.
            assert httpx.get(server.url + "/ping", timeout=10).text == "pong"
        started = time.monotonic()
        server.proc.send_signal(stop)
        out, err = server.wait(timeout=STOP_BOUND + 10)
        assert time.monotonic() - started < STOP_BOUND
    finally:
        conn.close()
        server.stop()
    assert server.proc.returncode == 0, err
    assert "run returned None" in out
    printed = [line for line in out.splitlines() if line.startswith(("stubborn", "waiter"))]
    assert printed == lines
    # A client that left, or a stop, is no fault of the application's.
    assert "Exception in ASGI application" not in out


def test_a_lifespan_shutdown_that_never_answers_is_given_up():
    server = start_server("tests.python.apps.stop_app:hanging_shutdown", "--workers", "1", "--routing", "app", "--drain", "1")
    try:
        assert httpx.get(server.url + "/ping").text == "pong"
        started = time.monotonic()
        server.proc.send_signal(signal.SIGINT)
        out, err = server.wait(timeout=STOP_BOUND + 10)
        assert time.monotonic() - started < STOP_BOUND
    finally:
        server.stop()
    assert server.proc.returncode == 0, err
    assert "shutdown begun" in out
    assert "Application shutdown failed: no answer within 1 s" in out
    assert "run returned None" in out
