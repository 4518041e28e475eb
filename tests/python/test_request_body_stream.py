"""Request bodies reach the application whole when small, and in pieces,
read only as the application asks, when large."""

import hashlib
import json
import os
import socket
import threading
import time

import pytest

from tests.python.rawhttp import RawConnection
from tests.python.support import server_log

MIB = 1024 * 1024
APP = "tests.python.apps.upload_app:app"
ROUTES = ["POST:/events", "POST:/gated", "GET:/open", "POST:/vanish", "GET:/vanished", "POST:/ignore",
          "POST:/start-first", "POST:/echo", "POST:/overlap"]


@pytest.fixture(scope="module")
def upload_server():
    from tests.python.support import serving

    routes = [arg for route in ROUTES for arg in ("--route", route)]
    yield from serving(APP, "--workers", "1", *routes)


def chunked(payload: bytes, size: int = 100_000) -> bytes:
    out = bytearray()
    for i in range(0, len(payload), size):
        piece = payload[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return bytes(out) + b"0\r\n\r\n"


def post(port: int, path: str, payload: bytes, framing: str, timeout: float = 30) -> dict:
    if framing == "content-length":
        raw = b"POST %s HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % (path.encode(), len(payload)) + payload
    else:
        raw = b"POST %s HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" % path.encode() + chunked(payload)
    with RawConnection("127.0.0.1", port, timeout=timeout) as conn:
        conn.send(raw)
        response = conn.read_response()
    assert response.status == 200
    return json.loads(response.body)


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
@pytest.mark.parametrize("size", [0, 10, MIB], ids=["empty", "small", "threshold"])
def test_small_body_is_one_event(upload_server, framing, size):
    payload = os.urandom(size)
    data = post(upload_server.port, "/events", payload, framing)
    assert data["events"] == [["http.request", size, False]]
    assert data["sha256"] == hashlib.sha256(payload).hexdigest()


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_large_body_arrives_in_pieces(upload_server, framing):
    payload = os.urandom(5 * MIB)
    data = post(upload_server.port, "/events", payload, framing)
    events = data["events"]
    assert len(events) > 2
    assert all(e[0] == "http.request" for e in events)
    assert [e[2] for e in events] == [True] * (len(events) - 1) + [False]
    assert sum(e[1] for e in events) == len(payload)
    # Bounded pieces, not the body in one.
    assert max(e[1] for e in events) <= MIB + 1
    assert data["sha256"] == hashlib.sha256(payload).hexdigest()


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_body_read_after_the_response_start(upload_server, framing):
    payload = os.urandom(5 * MIB)
    data = post(upload_server.port, "/start-first", payload, framing)
    assert sum(e[1] for e in data["events"]) == len(payload)
    assert data["events"][-1][2] is False
    assert data["sha256"] == hashlib.sha256(payload).hexdigest()


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_body_echoed_piece_by_piece(upload_server, framing):
    payload = os.urandom(5 * MIB)
    raw = b"POST /echo HTTP/1.1\r\nHost: t\r\n"
    if framing == "content-length":
        raw += b"Content-Length: %d\r\n\r\n" % len(payload) + payload
    else:
        raw += b"Transfer-Encoding: chunked\r\n\r\n" + chunked(payload)
    with RawConnection("127.0.0.1", upload_server.port, timeout=30) as conn:
        conn.send(raw)
        response = conn.read_response()
    assert response.status == 200
    assert response.body == payload


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_receive_left_waiting_at_the_end_gets_disconnect(upload_server, framing):
    payload = os.urandom(3 * MIB)
    assert post(upload_server.port, "/overlap?spare-" + framing, payload, framing) == {"size": len(payload)}
    assert vanish_report(upload_server.port, "spare-" + framing) == {"spare": "http.disconnect"}


def test_unread_large_body_still_gets_the_answer(upload_server):
    payload = os.urandom(5 * MIB)
    with RawConnection("127.0.0.1", upload_server.port, timeout=30) as conn:
        conn.send(b"POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(payload))
        response = conn.read_response()
        assert response.status == 200
        assert json.loads(response.body) == {"read": False}
        # Too much left unread to drain: the connection ends after the answer.
        assert response.header("connection") == "close"


def send_until_stuck(sock: socket.socket, data: memoryview, patience: float = 1.0, limit: float = 15.0) -> int:
    """Sends without blocking until no byte has gone out for `patience` seconds; returns how many went."""
    sent = 0
    last_progress = time.monotonic()
    deadline = last_progress + limit
    while sent < len(data) and time.monotonic() < deadline:
        try:
            n = sock.send(data[sent:sent + 256 * 1024])
        except BlockingIOError:
            if time.monotonic() - last_progress > patience:
                break
            time.sleep(0.01)
            continue
        sent += n
        last_progress = time.monotonic()
    return sent


def test_body_is_read_only_as_the_application_asks(upload_server):
    payload = os.urandom(20 * MIB)
    head = b"POST /gated HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(payload)
    with RawConnection("127.0.0.1", upload_server.port, timeout=30) as conn:
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
        conn.send(head)
        conn.sock.setblocking(False)
        sent = send_until_stuck(conn.sock, memoryview(payload))
        # The server holds back: what went out fits in the sockets' buffers.
        assert sent < 8 * MIB, sent
        conn.sock.settimeout(30)
        with RawConnection("127.0.0.1", upload_server.port) as other:
            other.send(b"GET /open HTTP/1.1\r\nHost: t\r\n\r\n")
            assert other.read_response().status == 200
        conn.send(payload[sent:])
        response = conn.read_response()
    assert response.status == 200
    data = json.loads(response.body)
    assert sum(e[1] for e in data["events"]) == len(payload)
    assert data["sha256"] == hashlib.sha256(payload).hexdigest()


def vanish_report(port: int, key: str) -> dict:
    with RawConnection("127.0.0.1", port) as conn:
        conn.send(b"GET /vanished?%s HTTP/1.1\r\nHost: t\r\n\r\n" % key.encode())
        return json.loads(conn.read_response().body)


PARTIAL = os.urandom(4 * MIB)


@pytest.mark.parametrize(
    "key, framing, body, answered",
    [
        ("short", b"Content-Length: %d" % (8 * MIB), PARTIAL, None),
        ("unended", b"Transfer-Encoding: chunked", chunked(PARTIAL)[:-5], None),
        ("malformed", b"Transfer-Encoding: chunked", chunked(PARTIAL)[:-5] + b"zz\r\n", 400),
    ],
)
def test_body_broken_off_mid_stream_gives_disconnect(upload_server, key, framing, body, answered):
    with RawConnection("127.0.0.1", upload_server.port) as conn:
        conn.send(b"POST /vanish?%s HTTP/1.1\r\nHost: t\r\n%s\r\n\r\n" % (key.encode(), framing) + body)
        if answered:
            assert conn.read_response().status == answered
    data = vanish_report(upload_server.port, key)
    assert data["events"][-1] == ["http.disconnect"]
    assert all(e[2] for e in data["events"][:-1])  # every piece said more was coming
    assert data["size"] <= len(PARTIAL)
    # The client's doing, not a server fault.
    assert " ERROR " not in server_log(upload_server)


def test_chunked_body_over_the_cap_is_413_and_a_disconnect(upload_server):
    piece = b"x" * MIB
    chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
    with RawConnection("127.0.0.1", upload_server.port, timeout=30) as conn:
        conn.send(b"POST /vanish?cap HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n")

        def upload():
            try:
                for _ in range(140):  # past the 128 MiB cap
                    conn.sock.sendall(chunk)
            except OSError:
                pass  # the server stops reading once it has answered

        sender = threading.Thread(target=upload)
        sender.start()
        try:
            response = conn.read_response()
        finally:
            sender.join(30)
    assert response.status == 413
    data = vanish_report(upload_server.port, "cap")
    assert data["events"][-1] == ["http.disconnect"]
    assert data["size"] <= 128 * MIB
