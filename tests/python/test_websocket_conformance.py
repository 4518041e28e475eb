"""WebSocket conformance, each case run against uvicorn and Quelm serving the
same Starlette echo: the opening handshake validated before the application
runs, close frames from the client, and clients that vanish by the hundred.

A row marked quelm_only is one where uvicorn answers otherwise; its comment
says why Quelm's answer is the one due.
"""

import base64
import socket
import struct
import time
import uuid
from dataclasses import dataclass

import httpx
import pytest

from tests.python.support import wait_until
from tests.python.rawhttp import RawConnection
from tests.python.ws_peers import SERVERS, TIMEOUT, app_events, app_events_by_prefix, peers  # noqa: F401
from tests.python.wsraw import CLOSE, SAMPLE_KEY, TEXT, accept_value, close_code, close_frame, frame, read_frame

CONNECT = {"type": "websocket.connect"}


def disconnect(code: int) -> dict:
    return {"type": "websocket.disconnect", "code": code}


def new_key() -> str:
    return uuid.uuid4().hex


def server_rows(rows: list, name=lambda row: row.name) -> list:
    """One param per server and row; a quelm-only row has no uvicorn param."""
    return [pytest.param(server, row, id=f"{server}-{name(row)}") for row in rows for server in SERVERS
            if not (getattr(row, "quelm_only", False) and server == "uvicorn")]


# --- the opening handshake -------------------------------------------------------------------

# A valid upgrade's fields, in the order a browser sends them.
VALID_FIELDS = (("Host", "t"), ("Upgrade", "websocket"), ("Connection", "Upgrade"), ("Sec-WebSocket-Version", "13"),
                ("Sec-WebSocket-Key", SAMPLE_KEY))


@dataclass(frozen=True)
class Handshake:
    name: str
    status: int
    method: str = "GET"
    path: str = "/echo"
    version: str = "HTTP/1.1"
    # Valid fields left out, and fields in place of those of the same name.
    without: tuple[str, ...] = ()
    fields: tuple[tuple[str, str], ...] = ()
    # Headers the answer must carry (names in any case).
    answer_headers: tuple[tuple[str, str], ...] = ()
    # The body of a request served as plain HTTP; None for a refusal.
    plain_body: bytes | None = None
    # Whether the first frame goes in the same write as the head, or once
    # the 101 is read.
    frame_behind_head: bool = False
    quelm_only: bool = False

    def wire(self, key: str) -> bytes:
        replaced = {name for name, _ in self.fields} | set(self.without)
        fields = [field for field in VALID_FIELDS if field[0] not in replaced] + list(self.fields)
        if self.method == "POST":
            fields.append(("Content-Length", "0"))
        lines = [f"{self.method} {self.path}?key={key} {self.version}"] + [f"{name}: {value}" for name, value in fields]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def bad_key(name: str, *values: str) -> Handshake:
    return Handshake(name, 400, fields=tuple(("Sec-WebSocket-Key", value) for value in values))


HANDSHAKES = [
    Handshake("valid", 101),
    # uvicorn drops what came in the read that held the head; a client may
    # send its first message without waiting for the 101.
    Handshake("valid-frame-behind-head", 101, frame_behind_head=True, quelm_only=True),
    Handshake("key-missing", 400, without=("Sec-WebSocket-Key",)),
    bad_key("key-empty", ""),
    bad_key("key-abc", "abc"),
    bad_key("key-not-base64", "!!!!!!!!!!!!!!!!!!!!!!=="),
    bad_key("key-of-15-bytes", base64.b64encode(bytes(15)).decode()),
    bad_key("key-of-17-bytes", base64.b64encode(bytes(17)).decode()),
    bad_key("key-twice", SAMPLE_KEY, SAMPLE_KEY),
    bad_key("two-keys", SAMPLE_KEY, "x3JJHMbDL1EzLkh9GBhXDw=="),
    Handshake("version-missing", 400, without=("Sec-WebSocket-Version",)),
    # uvicorn answers 400; RFC 6455 4.2.2 asks for 426 naming the version
    # this server speaks, so that the client can retry with it.
    Handshake("version-8", 426, fields=(("Sec-WebSocket-Version", "8"),),
              answer_headers=(("Sec-WebSocket-Version", "13"),), quelm_only=True),
    # uvicorn answers 405; the opening handshake must be a GET, and a request
    # that is not one is a bad upgrade, not a method of the resource.
    Handshake("post", 400, method="POST", quelm_only=True),
    # uvicorn switches; the upgrade mechanism is HTTP/1.1's.
    Handshake("http-1.0", 400, version="HTTP/1.0", quelm_only=True),
    # uvicorn switches; an HTTP/1.1 request without Host is bad whatever it asks.
    Handshake("host-missing", 400, without=("Host",), quelm_only=True),
    # Without the upgrade token both ways it is not an upgrade: the
    # application gets a plain request.
    Handshake("connection-missing", 200, without=("Connection",), plain_body=b"plain GET"),
    Handshake("connection-keep-alive", 200, fields=(("Connection", "keep-alive"),), plain_body=b"plain GET"),
    Handshake("upgrade-missing", 200, without=("Upgrade",), plain_body=b"plain GET"),
    # An upgrade to another protocol is declined by serving the request.
    Handshake("upgrade-to-h2c", 200, fields=(("Upgrade", "h2c"),), plain_body=b"plain GET"),
    Handshake("connection-missing-websocket-only-path", 404, path="/ws-only", without=("Connection",),
              plain_body=b"Not Found"),
]


@pytest.mark.parametrize("server, case", server_rows(HANDSHAKES))
def test_opening_handshake_is_validated_before_the_application_runs(peers, server, case):  # noqa: F811
    served = peers(server)
    key = new_key()
    with RawConnection("127.0.0.1", served.port, timeout=TIMEOUT) as conn:
        first = frame(TEXT, b"first")
        # A frame right behind the head must be read as the first frame, not
        # lost with the head, nor taken for a body.
        conn.send(case.wire(key) + (first if case.frame_behind_head else b""))
        response = conn.read_response()
        if case.status == 101:
            if not case.frame_behind_head:
                conn.send(first)
            echoed = read_frame(conn)
            conn.send(close_frame(1000))
            closing = read_frame(conn)
        elif case.plain_body is None:
            # The whole refusal was read (its length or its close), and the
            # connection ends after it.
            assert conn.is_closed_by_peer(), "the connection stays open after the refusal"
    assert response.status == case.status, (response.status, response.body)
    for name, value in case.answer_headers:
        assert response.header(name) == value, response.headers
    if case.status == 101:
        assert response.header("sec-websocket-accept") == accept_value(SAMPLE_KEY)
        assert (echoed, closing[0], close_code(closing[1])) == ((TEXT, b"first"), CLOSE, 1000)
        assert wait_until(lambda: app_events(served, key) == [CONNECT, disconnect(1000)]), app_events(served, key)
        return
    assert response.header("upgrade") is None
    assert response.header("sec-websocket-accept") is None
    if case.plain_body is not None:
        assert response.body == case.plain_body
    # The application's WebSocket endpoint never saw it.
    assert app_events(served, key) == []


@pytest.mark.parametrize("server", SERVERS)
def test_refused_handshake_leaves_the_server_serving(peers, server):  # noqa: F811
    served = peers(server)
    for case in (bad_key("", "abc"), Handshake("", 400, without=("Sec-WebSocket-Version",))):
        with RawConnection("127.0.0.1", served.port, timeout=TIMEOUT) as conn:
            conn.send(case.wire(new_key()))
            assert conn.read_response().status == 400
    key = new_key()
    with RawConnection("127.0.0.1", served.port, timeout=TIMEOUT) as conn:
        conn.send(Handshake("", 101).wire(key))
        assert conn.read_response().status == 101
        conn.send(frame(TEXT, b"after the refusals"))
        assert read_frame(conn) == (TEXT, b"after the refusals")
        conn.send(close_frame(1000))


# --- close frames from the client ------------------------------------------------------------


@dataclass(frozen=True)
class Closing:
    name: str
    payload: bytes
    # The codes the server's close frame may carry (None: a close without
    # one), and that of the application's disconnect event.
    server_codes: tuple[int | None, ...]
    app_code: int
    # Where Quelm differs, and says so in the README: what it sends and
    # tells the application instead.
    quelm: tuple[tuple[int | None, ...], int] | None = None


def coded(code: int, reason: bytes = b"") -> bytes:
    return struct.pack("!H", code) + reason


def echoed(code: int) -> Closing:
    return Closing(f"code-{code}", coded(code), (code,), code)


def invalid(code: int) -> Closing:
    return Closing(f"code-{code}", coded(code), (1002,), 1002)


CLOSINGS = [
    # Codes a client may send, echoed and handed to the application.
    *map(echoed, (1000, 1001, 1003, 1007, 1008, 1011, 1012, 1013, 3000, 3999, 4000, 4999)),
    # Registered late (a gateway's error), and refused by Quelm's protocol layer.
    Closing("code-1014", coded(1014), (1014,), 1014, quelm=((1002,), 1002)),
    Closing("code-with-reason", coded(4001, "bye ✓".encode()), (4001,), 4001),
    # No code at all: the close is answered (echoed as it came, or as a
    # normal close), the application gets 1005; from Quelm, a normal close.
    Closing("no-code", b"", (None, 1000), 1005, quelm=((None, 1000), 1000)),
    # Codes no endpoint may send (reserved, never on the wire, out of range):
    # a protocol error.
    *map(invalid, (0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535)),
    Closing("reason-not-utf8", coded(1000, b"\xff"), (1007,), 1007),
    Closing("reason-cut-mid-character", coded(1000, "é".encode()[:1]), (1007,), 1007),
]


@pytest.mark.parametrize("server, case", server_rows(CLOSINGS))
def test_client_close_frame_is_checked_answered_and_reported(peers, server, case):  # noqa: F811
    served = peers(server)
    key = new_key()
    with RawConnection("127.0.0.1", served.port, timeout=TIMEOUT) as conn:
        conn.send(Handshake("", 101).wire(key))
        assert conn.read_response().status == 101
        conn.send(frame(CLOSE, case.payload))
        opcode, payload = read_frame(conn)
        # The close handshake done, the server ends the TCP connection.
        assert conn.is_closed_by_peer(), "the connection stays open after the closing handshake"
    server_codes, app_code = case.quelm if server == "quelm" and case.quelm else (case.server_codes, case.app_code)
    assert opcode == CLOSE
    assert close_code(payload) in server_codes, payload
    assert wait_until(lambda: len(app_events(served, key)) == 2), app_events(served, key)
    assert app_events(served, key) == [CONNECT, disconnect(app_code)]


# --- clients that vanish ---------------------------------------------------------------------

VANISHING = 200
# A server that has dealt with the resets answers at once; one stuck on
# them (a loop busy with dead sockets) would not.
PROMPT = 2.0


def open_raw_websockets(port: int, count: int, prefix: str) -> list[RawConnection]:
    opened = []
    try:
        for i in range(count):
            conn = RawConnection("127.0.0.1", port, timeout=TIMEOUT)
            opened.append(conn)
            conn.send(Handshake("", 101).wire(f"{prefix}-{i}"))
            assert conn.read_response().status == 101
    except BaseException:
        for conn in opened:
            conn.close()
        raise
    return opened


@pytest.mark.parametrize("server", SERVERS)
def test_hundreds_of_idle_websockets_reset_at_once_leave_the_server_prompt(peers, server):  # noqa: F811
    served = peers(server)
    prefix = new_key()
    opened = open_raw_websockets(served.port, VANISHING, prefix)
    for conn in opened:
        # RST instead of FIN: no close frame, no orderly end of stream.
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    started = time.monotonic()
    answer = httpx.get(f"{served.url}/echo", timeout=TIMEOUT)
    http_took = time.monotonic() - started
    started = time.monotonic()
    with RawConnection("127.0.0.1", served.port, timeout=TIMEOUT) as conn:
        conn.send(Handshake("", 101).wire(new_key()))
        assert conn.read_response().status == 101
        conn.send(frame(TEXT, b"still here"))
        assert read_frame(conn) == (TEXT, b"still here")
        websocket_took = time.monotonic() - started
        conn.send(close_frame(1000))
    assert (answer.status_code, answer.text) == (200, "plain GET")
    assert http_took < PROMPT and websocket_took < PROMPT, (http_took, websocket_took)

    # Every application instance learns that its client is gone (with 1006
    # here, 1005 under uvicorn: test_websocket_robustness holds the code).
    def still_connected() -> dict[str, list[dict]]:
        seen = app_events_by_prefix(served, prefix)
        return {key: events for key, events in seen.items() if events[-1]["type"] != "websocket.disconnect"}

    assert wait_until(lambda: not still_connected(), timeout=30), list(still_connected().items())[:5]
    assert len(app_events_by_prefix(served, prefix)) == VANISHING
