"""The response path: a client that stops reading holds up no one else and
only a bounded amount of memory, a body the application leaves unfinished
shows as a truncation, and what escapes an application is logged."""

import contextlib
import socket
import time

import httpx
import pytest

from tests.python.support import wait_for

APP = "tests.python.apps.response_app:app"
ROUTE = ("--route", "GET:/{rest:path}")
MIB = 1024 * 1024


@contextlib.contextmanager
def non_reader(server, path: str):
    """A client that asks for `path` and then reads nothing."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect((server.host, server.port))
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
    try:
        yield sock
    finally:
        sock.close()


def progress(client, tag):
    return client.get("/progress", params={"tag": tag}).json()


def wait_until_settled(client, *tags, timeout=30.0):
    """The streams' progress once their sends stop completing (or they are
    done)."""
    deadline = time.monotonic() + timeout
    last, steady = None, 0
    while time.monotonic() < deadline:
        now = [progress(client, tag) for tag in tags]
        if all(now) and (all(p["done"] for p in now) or now == last):
            steady += 1
            if steady >= 3:
                return now if len(tags) > 1 else now[0]
        else:
            steady = 0
        last = now
        time.sleep(0.2)
    raise AssertionError(f"streams {tags} never settled: {last}")


def rss_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def read_until_eof(sock, timeout=10.0) -> bytes:
    sock.settimeout(timeout)
    data = b""
    while chunk := sock.recv(1 << 20):
        data += chunk
    return data


def read_chunked_body(sock, length: int) -> bytes:
    """The decoded body of one chunked response read from `sock`."""
    sock.settimeout(10)
    raw = b""
    while b"\r\n\r\n" not in raw:
        raw += sock.recv(65536)
    head, rest = raw.split(b"\r\n\r\n", 1)
    assert b"transfer-encoding: chunked" in head.lower()
    body = bytearray()
    while True:
        while b"\r\n" not in rest:
            rest += sock.recv(1 << 20)
        size_line, rest = rest.split(b"\r\n", 1)
        size = int(size_line, 16)
        while len(rest) < size + 2:
            more = sock.recv(1 << 20)
            assert more, "connection closed mid-chunk"
            rest += more
        body += rest[:size]
        rest = rest[size + 2:]
        if size == 0 or len(body) > length:
            return bytes(body)


def test_non_reading_client_does_not_hold_up_its_loop(serve):
    server = serve(APP, *ROUTE, "--workers", "1")
    # Small chunks: thousands of sends, far more than fit in any buffer.
    with non_reader(server, "/stream?tag=held&chunk=16384&count=4096"), \
            httpx.Client(base_url=server.url, timeout=5) as client:
        settled = wait_until_settled(client, "held")
        assert not settled["done"]
        for i in range(5):
            assert client.get(f"/other/{i}").text == "hello"


def test_buffered_response_is_bounded_in_bytes_and_resumes_in_order(serve):
    server = serve(APP, *ROUTE, "--workers", "1")
    count = 64
    with non_reader(server, f"/stream?tag=big&chunk={MIB}&count={count}") as sock, \
            httpx.Client(base_url=server.url, timeout=5) as client:
        settled = wait_until_settled(client, "big")
        # The engine holds about a MiB, the socket buffers a few more; the
        # application's later sends wait.
        assert settled["sent"] < count // 2, settled
        body = read_chunked_body(sock, count * MIB)
        assert progress(client, "big") == {"sent": count, "done": True}
    assert len(body) == count * MIB
    for i in range(count):
        chunk = body[i * MIB:(i + 1) * MIB]
        assert chunk == bytes([i % 256]) * MIB, f"chunk {i} out of order"


@pytest.mark.no_sanitizer  # an RSS bound: the sanitizer's quarantine holds freed memory
def test_non_reading_clients_hold_bounded_memory_and_give_it_back(serve):
    server = serve(APP, *ROUTE, "--workers", "1")
    clients, count = 48, 64
    tags = [f"m{i}" for i in range(clients)]
    with httpx.Client(base_url=server.url, timeout=5) as client:
        assert client.get("/warm-up").text == "hello"
        idle = rss_bytes(server.proc.pid)
        with contextlib.ExitStack() as stack:
            for tag in tags:
                stack.enter_context(non_reader(server, f"/stream?tag={tag}&chunk={MIB}&count={count}"))
            wait_until_settled(client, *tags)
            held = rss_bytes(server.proc.pid)
        # Gone clients release the held sends, and the next send of each
        # stream tells it its client left.
        ended = wait_for(lambda: all("stopped_by" in (p := progress(client, tag)) or p["done"] for tag in tags)
                         and [progress(client, tag) for tag in tags], "the streams to end")
        assert {p.get("stopped_by") for p in ended} == {"ClientDisconnected"}, ended
        deadline = time.monotonic() + 10
        while (after := rss_bytes(server.proc.pid)) - idle >= 24 * MIB and time.monotonic() < deadline:
            time.sleep(0.2)
    # A few MiB each (the queue, one held chunk, what the writer has in
    # hand), not the whole stream; and little of it left once they are gone.
    assert held - idle < clients * 8 * MIB, (idle, held)
    assert after - idle < 24 * MIB, (idle, held, after)


def test_sends_issued_without_awaiting_keep_their_order(serve):
    server = serve(APP, *ROUTE, "--workers", "1")
    count = 12  # far beyond what the engine buffers, so most are held
    response = httpx.get(server.url + f"/unawaited?chunk={MIB}&count={count}", timeout=20)
    assert response.status_code == 200
    body = response.content
    assert len(body) == count * MIB
    assert [body[i * MIB] for i in range(count)] == [i % 256 for i in range(count)]
    assert all(body[i * MIB:(i + 1) * MIB].count(body[i * MIB]) == MIB for i in range(count))


AWAIT_WAYS = ["await", "twice", "ensure_future", "wait_for", "gather", "shield", "create_task", "wait"]


@pytest.mark.parametrize("way", AWAIT_WAYS)
def test_what_send_and_receive_return_can_be_awaited_every_usual_way(serve, way):
    server = serve(APP, *ROUTE, "--workers", "1")
    response = httpx.post(server.url + f"/await/{way}", content=b"payload", timeout=20)
    assert response.status_code == 200
    assert response.json() == {"event": {"type": "http.request", "body": "payload", "more_body": False},
                               "start": None}


# Each case: the path, what the client must have received, and the message
# the log must show (None: nothing is logged).
BROKEN_BODIES = [
    ("/broken/raises", b"7\r\npartial\r\n", "RuntimeError: broken off mid-stream (raises)"),
    ("/broken/kept", b"7\r\npartial\r\n", "RuntimeError: broken off mid-stream (kept)"),
    ("/broken/length", b"partial", "RuntimeError: broken off mid-stream (length)"),
    ("/broken/returns", b"7\r\npartial\r\n", None),
]


@pytest.mark.parametrize("path, received, logged", BROKEN_BODIES, ids=[c[0] for c in BROKEN_BODIES])
def test_unfinished_body_is_cut_short_and_the_connection_closes(serve, path, received, logged):
    server = serve(APP, *ROUTE)
    with socket.create_connection((server.host, server.port), timeout=10) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        data = read_until_eof(sock)
    head, body = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200")
    # Exactly what was sent, then the end of the connection: no terminating
    # chunk, and fewer bytes than a declared length.
    assert body == received
    out, _ = server.stop()
    if logged:
        assert "ERROR _quelm_engine::handler: Exception in ASGI application\nTraceback (most recent call last):" in out
        assert logged in out
    else:
        assert "Exception in ASGI application" not in out


def test_starlette_stream_that_breaks_off_is_truncated_and_logged(serve):
    server = serve("tests.python.apps.response_app:starlette_app")
    with httpx.Client(base_url=server.url, timeout=10) as client:
        with pytest.raises(httpx.RemoteProtocolError):
            client.get("/starlette/stream")
    out, _ = server.stop()
    assert "Exception in ASGI application\nTraceback (most recent call last):" in out
    assert "RuntimeError: generator broke off" in out


@pytest.mark.parametrize("path, logged", [
    ("/raises-first", "RuntimeError: raised before the start"),
    # The kept traceback keeps the send callable alive: the task's end, not
    # its release, answers.
    ("/raises-first?keep=1", "RuntimeError: raised before the start"),
    ("/cancelled", None),
])
def test_application_ending_without_a_start_is_answered_500(serve, path, logged):
    server = serve(APP, *ROUTE)
    response = httpx.get(server.url + path, timeout=10)
    assert response.status_code == 500
    out, _ = server.stop()
    if logged:
        assert "ERROR _quelm_engine::handler: Exception in ASGI application\nTraceback (most recent call last):" in out
        assert logged in out
    else:
        assert "Exception in ASGI application" not in out


@pytest.mark.parametrize("form", ["lists", "tuple-of-tuples", "generator", "custom-sequence"])
def test_header_pairs_may_be_any_two_item_sequence(serve, form):
    server = serve(APP, *ROUTE)
    response = httpx.get(server.url + f"/headers/{form}", timeout=10)
    assert response.status_code == 200
    assert response.text == "ok"
    assert response.headers["content-type"] == "text/plain"
    assert response.headers["x-form"] == form


@pytest.mark.parametrize("form, error", [
    ("one-item", "TypeError"),
    ("three-items", "TypeError"),
    ("str-value", "TypeError: header value must be bytes, not 'str'"),
    ("bytes-as-pair", "TypeError"),
    ("not-iterable", "TypeError"),
])
def test_malformed_headers_fail_the_send_and_are_logged(serve, form, error):
    server = serve(APP, *ROUTE)
    response = httpx.get(server.url + f"/headers/{form}", timeout=10)
    assert response.status_code == 500
    out, _ = server.stop()
    assert "Exception in ASGI application" in out
    assert error in out
