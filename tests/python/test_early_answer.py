"""An application that answers an upload before reading all of it (a 401
to a large POST): the client, still sending, must read that answer rather
than a reset or a broken pipe."""

import http.client
import threading

import pytest

from tests.python.rawhttp import RawConnection
from tests.python.test_request_body_stream import chunked

APP = "tests.python.apps.upload_app:app"
BODY = b"u" * (5 * 1024 * 1024)
# Each case runs a few times: a reset under the answer shows up only now and then.
ROUNDS = 3


@pytest.fixture(scope="module")
def upload_server():
    from tests.python.support import serving

    yield from serving(APP, "--workers", "1", "--route", "POST:/deny", "--route", "POST:/deny-after-first")


def pieces(payload: bytes, size: int = 64 * 1024):
    for i in range(0, len(payload), size):
        yield payload[i:i + size]


PATHS = ["/deny", "/deny-after-first"]
CLIENT_FRAMINGS = {
    "content-length": ({}, False),
    "chunked": ({}, True),
    # http.client does not wait for 100 Continue: the body follows the head at once.
    "expect-content-length": ({"Expect": "100-continue"}, False),
    "expect-chunked": ({"Expect": "100-continue"}, True),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("headers, chunk", CLIENT_FRAMINGS.values(), ids=CLIENT_FRAMINGS.keys())
def test_http_client_reads_the_early_answer(upload_server, path, headers, chunk):
    for _ in range(ROUNDS):
        conn = http.client.HTTPConnection("127.0.0.1", upload_server.port, timeout=30)
        try:
            body = pieces(BODY) if chunk else BODY
            conn.request("POST", path, body=body, headers=headers, encode_chunked=chunk)
            response = conn.getresponse()
            assert (response.status, response.read()) == (401, b"denied")
        finally:
            conn.close()


def raw_head(path: str, framing: str, expect: bool) -> bytes:
    head = f"POST {path} HTTP/1.1\r\nHost: t\r\n"
    head += f"Content-Length: {len(BODY)}\r\n" if framing == "content-length" else "Transfer-Encoding: chunked\r\n"
    if expect:
        head += "Expect: 100-continue\r\n"
    return (head + "\r\n").encode()


def raw_body(framing: str) -> bytes:
    return BODY if framing == "content-length" else chunked(BODY, 64 * 1024)


class Sender(threading.Thread):
    """Sends the body while the test reads; remembers how sending ended."""

    def __init__(self, conn: RawConnection, data: bytes):
        super().__init__(daemon=True)
        self.conn, self.data, self.error = conn, data, None

    def run(self):
        try:
            self.conn.send(self.data)
        except OSError as e:
            self.error = e


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_raw_client_sending_while_reading_gets_the_answer_and_sends_it_all(upload_server, path, framing):
    for _ in range(ROUNDS):
        with RawConnection("127.0.0.1", upload_server.port, timeout=30) as conn:
            conn.send(raw_head(path, framing, expect=False))
            sender = Sender(conn, raw_body(framing))
            sender.start()
            response = conn.read_response()
            sender.join(30)
            assert (response.status, response.body) == (401, b"denied")
            # The rest of the body was taken, not refused.
            assert sender.error is None
            assert conn.is_closed_by_peer()


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_expect_continue_client_gets_the_early_answer(upload_server, path, framing):
    for _ in range(ROUNDS):
        with RawConnection("127.0.0.1", upload_server.port, timeout=30) as conn:
            conn.send(raw_head(path, framing, expect=True))
            response = conn.read_response()
            sender = None
            if response.status == 100:
                # The server asked for the body (to read its first piece).
                sender = Sender(conn, raw_body(framing))
                sender.start()
                response = conn.read_response()
                sender.join(30)
                assert sender.error is None
            assert (response.status, response.body) == (401, b"denied")
            # Without a 100 the client sends no body: the server ends the
            # connection on its own rather than wait for one.
            assert conn.is_closed_by_peer()


def test_expect_continue_without_reading_sends_no_100(upload_server):
    with RawConnection("127.0.0.1", upload_server.port, timeout=30) as conn:
        conn.send(raw_head("/deny", "content-length", expect=True))
        assert conn.read_response().status == 401
