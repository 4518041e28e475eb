"""permessage-deflate, the message size bound, the incoming queue and
keep-alive pings as the command line's options set them, and a browser's WebSocket, each case run
against uvicorn and Quelm serving the same Starlette echo with the same
options."""

import asyncio
import logging
import os
import shutil
import signal
import subprocess
import tempfile
import time
import uuid
import zlib
from dataclasses import dataclass

import httpx
import pytest
from websockets.asyncio.client import connect

from tests.python.support import wait_until
from tests.python.rawhttp import RawConnection
from tests.python.ws_peers import SERVERS, TIMEOUT, app_events, peers  # noqa: F401
from tests.python.wsraw import (BINARY, CLOSE, CONTINUATION, PING, PONG, TEXT, close_code, close_frame, frame,
                                open_websocket, read_frame_whole)

MIB = 1 << 20
DEFLATE_OFF = ("--ws-per-message-deflate", "false")
FIN, RSV1 = 0x80, 0x40
# What compresses well: a client and a server that negotiated compression
# have no reason to send it as it is.
COMPRESSIBLE_TEXT = ("Lorem ipsum dolor sit amet, ünïcödé ✓ " * (MIB // 38 + 1))[:MIB]
COMPRESSIBLE_BYTES = bytes(range(256)) * (MIB // 256)


def new_key() -> str:
    return uuid.uuid4().hex


def disconnect(code: int) -> dict:
    return {"type": "websocket.disconnect", "code": code}


# --- permessage-deflate ----------------------------------------------------------------------


@dataclass(frozen=True)
class Compression:
    name: str
    options: tuple[str, ...]
    negotiated: bool


COMPRESSIONS = [
    Compression("default", (), True),
    Compression("deflate-on", ("--ws-per-message-deflate", "true"), True),
    Compression("deflate-off", DEFLATE_OFF, False),
]


def compression_rows() -> list:
    return [pytest.param(server, case, id=f"{server}-{case.name}") for case in COMPRESSIONS for server in SERVERS]


@pytest.mark.parametrize("server, case", compression_rows())
def test_websockets_client_negotiates_deflate_as_the_options_say(peers, server, case):  # noqa: F811
    served = peers(server, *case.options)

    async def converse():
        # The client offers permessage-deflate unless told otherwise.
        async with connect(f"ws://127.0.0.1:{served.port}/echo?key={new_key()}", open_timeout=TIMEOUT,
                           close_timeout=TIMEOUT, max_size=None, proxy=None, ping_interval=None) as ws:
            echoes = []
            for message in (COMPRESSIBLE_TEXT, COMPRESSIBLE_BYTES, "small", b""):
                await ws.send(message)
                echoes.append(await asyncio.wait_for(ws.recv(), TIMEOUT))
            return ws.response.headers.get("Sec-WebSocket-Extensions"), ws.protocol.extensions, echoes

    header, extensions, echoes = asyncio.run(converse())
    if case.negotiated:
        assert header is not None and header.split(";")[0].strip() == "permessage-deflate", header
        assert [extension.name for extension in extensions] == ["permessage-deflate"]
    else:
        assert (header, extensions) == (None, [])
    assert echoes == [COMPRESSIBLE_TEXT, COMPRESSIBLE_BYTES, "small", b""]


DEFLATE_OFFER = ("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",)


def client_window_bits(agreed: str) -> int:
    """The window the server allows the client's compressor (15 unless it
    names a smaller one)."""
    for parameter in agreed.split(";")[1:]:
        name, _, value = parameter.strip().partition("=")
        if name == "client_max_window_bits" and value:
            # zlib's raw deflate has no 8-bit window; its inflate takes 8 as 9.
            return max(9, int(value.strip('"')))
    return 15


def deflated(message: bytes, window_bits: int = 15) -> bytes:
    """A message's payload as permessage-deflate sends it: raw deflate, the
    final empty block's tail cut off."""
    compressor = zlib.compressobj(wbits=-window_bits)
    data = compressor.compress(message) + compressor.flush(zlib.Z_SYNC_FLUSH)
    assert data.endswith(b"\x00\x00\xff\xff")
    return data[:-4]


def inflated(payload: bytes) -> bytes:
    return zlib.decompressobj(wbits=-15).decompress(payload + b"\x00\x00\xff\xff")


def with_rsv1(data: bytes) -> bytes:
    return bytes([data[0] | RSV1]) + data[1:]


def read_message(conn: RawConnection) -> tuple[int, bool, bytes]:
    """One server message as (opcode, whether RSV1 marked it compressed,
    payload as sent, fragments joined)."""
    first, payload = read_frame_whole(conn)
    opcode, compressed, parts = first & 0x0F, bool(first & RSV1), [payload]
    while not first & FIN:
        first, payload = read_frame_whole(conn)
        assert first & 0x0F == CONTINUATION and not first & RSV1, f"frame {first:#x} inside a message"
        parts.append(payload)
    return opcode, compressed, b"".join(parts)


@pytest.mark.parametrize("server, case", compression_rows())
def test_deflate_on_the_wire_both_ways(peers, server, case):  # noqa: F811
    served = peers(server, *case.options)
    message = COMPRESSIBLE_TEXT.encode()
    with RawConnection("127.0.0.1", served.port, timeout=TIMEOUT) as conn:
        head = open_websocket(conn, f"/echo?key={new_key()}", extra=DEFLATE_OFFER)
        assert head.status == 101
        agreed = head.header("sec-websocket-extensions")
        if case.negotiated:
            assert agreed is not None and agreed.split(";")[0].strip() == "permessage-deflate", agreed
            conn.send(with_rsv1(frame(TEXT, deflated(message, client_window_bits(agreed)))))
        else:
            assert agreed is None
            conn.send(frame(TEXT, message))
        opcode, compressed, payload = read_message(conn)
        conn.send(close_frame(1000))
    assert (opcode, compressed) == (TEXT, case.negotiated)
    if case.negotiated:
        assert len(payload) < len(message) // 10, f"{len(payload)} bytes for a {len(message)}-byte message"
        assert inflated(payload) == message
    else:
        assert payload == message


@pytest.mark.parametrize("server", SERVERS)
def test_compressed_frame_without_the_extension_is_a_protocol_error(peers, server):  # noqa: F811
    served = peers(server, *DEFLATE_OFF)
    with RawConnection("127.0.0.1", served.port, timeout=TIMEOUT) as conn:
        assert open_websocket(conn, f"/echo?key={new_key()}", extra=DEFLATE_OFFER).status == 101
        conn.send(with_rsv1(frame(TEXT, deflated(b"not agreed"))))
        first, payload = read_frame_whole(conn)
    assert (first & 0x0F, close_code(payload)) == (CLOSE, 1002)


# --- the message size bound ------------------------------------------------------------------

MAX_SIZE = 1000
SIZE_BOUND = ("--ws-max-size", str(MAX_SIZE))


def fragments(opcode: int, *sizes: int) -> bytes:
    return b"".join(frame(opcode if i == 0 else CONTINUATION, b"m" * size, fin=i == len(sizes) - 1)
                    for i, size in enumerate(sizes))


# (name, the message as frames, its length, whether it is over the bound)
SIZES = [
    ("text-at-the-bound", fragments(TEXT, MAX_SIZE), False),
    ("binary-at-the-bound", fragments(BINARY, MAX_SIZE), False),
    ("text-one-over", fragments(TEXT, MAX_SIZE + 1), True),
    ("binary-one-over", fragments(BINARY, MAX_SIZE + 1), True),
    ("fragments-at-the-bound", fragments(TEXT, 500, 500), False),
    ("fragments-one-over", fragments(BINARY, 600, 401), True),
    ("far-over", fragments(BINARY, 64 * MAX_SIZE), True),
]


@pytest.mark.parametrize("server, name, wire, over",
                         [pytest.param(server, *row, id=f"{server}-{row[0]}") for row in SIZES for server in SERVERS])
def test_message_size_bound_from_the_command_line(peers, server, name, wire, over):  # noqa: F811
    served = peers(server, *SIZE_BOUND)
    key = new_key()
    with RawConnection("127.0.0.1", served.port, timeout=TIMEOUT) as conn:
        assert open_websocket(conn, f"/echo?key={key}").status == 101
        conn.send(wire)
        first, payload = read_frame_whole(conn)
        if not over:
            conn.send(close_frame(1000))
            read_frame_whole(conn)
    if over:
        assert (first & 0x0F, close_code(payload)) == (CLOSE, 1009)
        assert wait_until(lambda: app_events(served, key)[-1:] == [disconnect(1009)]), app_events(served, key)
    else:
        assert (first & 0x0F, payload) == (wire[0] & 0x0F, b"m" * MAX_SIZE)


@pytest.mark.parametrize("server", SERVERS)
def test_burst_under_the_smallest_incoming_queue_is_held_back_not_lost(peers, server):  # noqa: F811
    served = peers(server, "--ws-max-queue", "1")
    messages = [f"message {i}".encode() for i in range(200)]
    with RawConnection("127.0.0.1", served.port, timeout=TIMEOUT) as conn:
        assert open_websocket(conn, f"/echo?key={new_key()}").status == 101
        conn.send(b"".join(frame(TEXT, message) for message in messages))
        echoes = [read_frame_whole(conn) for _ in messages]
        conn.send(close_frame(1000))
    assert echoes == [(FIN | TEXT, message) for message in messages]


# --- keep-alive pings ------------------------------------------------------------------------

PING_INTERVAL = 0.5
PINGS = ("--ws-ping-interval", str(PING_INTERVAL), "--ws-ping-timeout", str(PING_INTERVAL))
# An unanswered ping must end the connection within the interval and the
# timeout; this leaves room for a loaded machine.
PING_DEADLINE = 8.0
# Pings answered across several intervals (and so several timeouts).
ANSWERED_PINGS = 4


@pytest.mark.parametrize("server", SERVERS)
def test_client_that_never_answers_pings_gets_1011(peers, server):  # noqa: F811
    served = peers(server, *PINGS)
    key = new_key()
    pings = 0
    started = time.monotonic()
    with RawConnection("127.0.0.1", served.port, timeout=PING_DEADLINE) as conn:
        assert open_websocket(conn, f"/echo?key={key}").status == 101
        # Reads everything, answers nothing.
        while (first := read_frame_whole(conn))[0] & 0x0F == PING:
            pings += 1
        took = time.monotonic() - started
        opcode, payload = first[0] & 0x0F, first[1]
    assert pings >= 1
    assert (opcode, close_code(payload)) == (CLOSE, 1011)
    assert took < PING_DEADLINE
    # The application learns that the connection is gone (the code is the
    # server's choice: uvicorn says 1005, as for any connection lost).
    assert wait_until(lambda: [e["type"] for e in app_events(served, key)] == ["websocket.connect", "websocket.disconnect"])


@pytest.mark.parametrize("server", SERVERS)
def test_raw_client_answering_pings_stays_connected(peers, server):  # noqa: F811
    served = peers(server, *PINGS)
    key = new_key()
    with RawConnection("127.0.0.1", served.port, timeout=PING_DEADLINE) as conn:
        assert open_websocket(conn, f"/echo?key={key}").status == 101
        payloads = []
        while len(payloads) < ANSWERED_PINGS:
            first, payload = read_frame_whole(conn)
            assert first & 0x0F == PING, (first, payload)
            payloads.append(payload)
            conn.send(frame(PONG, payload))
        conn.send(frame(TEXT, b"still here"))
        # A ping may come before the echo.
        while (first := read_frame_whole(conn))[0] & 0x0F == PING:
            conn.send(frame(PONG, first[1]))
        conn.send(close_frame(1000))
    assert first == (FIN | TEXT, b"still here")
    assert wait_until(lambda: app_events(served, key)[-1:] == [disconnect(1000)]), app_events(served, key)


class FrameLog(logging.Handler):
    """Counts the pings the websockets client logs as it receives them."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.pings = 0

    def emit(self, record: logging.LogRecord) -> None:
        if record.getMessage().startswith("< PING"):
            self.pings += 1


@pytest.mark.parametrize("server", SERVERS)
def test_websockets_client_stays_connected_across_pings(peers, server):  # noqa: F811
    served = peers(server, *PINGS)
    key = new_key()
    log = FrameLog()
    logger = logging.getLogger("websockets.client")
    level = logger.level
    logger.addHandler(log)
    logger.setLevel(logging.DEBUG)

    async def converse():
        # Its own pings off: the server's are answered by the library.
        async with connect(f"ws://127.0.0.1:{served.port}/echo?key={key}", open_timeout=TIMEOUT,
                           close_timeout=TIMEOUT, proxy=None, ping_interval=None) as ws:
            deadline = time.monotonic() + PING_DEADLINE * ANSWERED_PINGS
            while log.pings < ANSWERED_PINGS and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            await ws.send("still here")
            return log.pings, await asyncio.wait_for(ws.recv(), TIMEOUT)

    try:
        pings, echo = asyncio.run(converse())
    finally:
        logger.removeHandler(log)
        logger.setLevel(level)
    assert pings >= ANSWERED_PINGS
    assert echo == "still here"
    assert wait_until(lambda: app_events(served, key)[-1:] == [disconnect(1000)]), app_events(served, key)


# --- a browser -------------------------------------------------------------------------------

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
BROWSER_WAIT = 60.0


@pytest.mark.no_sanitizer  # the browser does not run with the sanitizer preloaded
@pytest.mark.skipif(CHROMIUM is None, reason="no chromium binary (Debian package chromium)")
@pytest.mark.parametrize("server, case", compression_rows())
def test_browser_websocket_echoes_and_negotiates_deflate(peers, server, case):  # noqa: F811
    served = peers(server, *case.options)
    key = new_key()
    with tempfile.TemporaryDirectory() as profile:
        browser = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             f"--user-data-dir={profile}", f"{served.url}/page?key={key}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            # The page posts what it got once the echo came back.
            def report():
                return httpx.get(f"{served.url}/report/{key}", timeout=TIMEOUT).json()

            assert wait_until(lambda: report() is not None, timeout=BROWSER_WAIT), "the page reported nothing"
            result = report()
        finally:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait(timeout=TIMEOUT)
    assert result.get("echoed") is True, result
    if case.negotiated:
        assert result["extensions"].startswith("permessage-deflate"), result
    else:
        assert result["extensions"] == ""
    assert wait_until(lambda: app_events(served, key)[-1:] == [disconnect(1000)]), app_events(served, key)
