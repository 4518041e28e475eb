"""WebSocket connections that go wrong: clients that vanish or break the
protocol, messages over the size bound, one side faster than the other, a
thousand idle connections, applications that fail or end without closing,
and the server's shutdown."""

import asyncio
import os
import resource
import signal
import socket
import struct
import time
import uuid

import httpx
import pytest
from websockets.asyncio.client import connect as async_connect

from tests.python.rawhttp import RawConnection
from tests.python.ws_records import log_count_grows, seen_events, server_log, wait_until
from tests.python.wsclient import TIMEOUT, call, receive, server_close, server_close_code, websocket
from tests.python.wsraw import (BINARY, CLOSE, CONTINUATION, PING, TEXT, close_code, close_frame, frame, open_websocket,
                                read_frame)

MIB = 1 << 20
MAX_MESSAGE = 16 * MIB

APP = "tests.python.apps.ws_app:app"
EXCEPTION_LOG = "Exception in ASGI application"


def proc_status(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


# --- vanished clients ------------------------------------------------------------------------


def vanish_after_handshake(conn: RawConnection) -> None:
    """Nothing more: the socket just closes."""


def vanish_with_reset(conn: RawConnection) -> None:
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def vanish_mid_frame(conn: RawConnection) -> None:
    conn.send(frame(TEXT, b"never finished")[:6])


@pytest.mark.parametrize("vanish", [vanish_after_handshake, vanish_with_reset, vanish_mid_frame])
def test_vanished_client_is_a_1006_disconnect_for_every_receive(ws_server, vanish):
    key = uuid.uuid4().hex
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        assert open_websocket(conn, f"/raw/events?key={key}").status == 101
        vanish(conn)
    events = seen_events(ws_server, key)
    assert [(e.get("type"), e.get("code")) for e in events] == [("websocket.disconnect", 1006)] * 3, events


# The drain's bound for servers stopped here: an idle server ends at once
# within it, a loop frozen by a push never does.
DRAIN_BOUND = "5"

PUSH_LOOPS = [
    pytest.param("/push", "raised WebSocketDisconnect", id="starlette"),
    pytest.param("/raw/push", "raised ClientDisconnected", id="raw-asgi"),
]


@pytest.mark.parametrize("vanish", [vanish_after_handshake, vanish_with_reset])
@pytest.mark.parametrize("path, outcome", PUSH_LOOPS)
def test_push_loop_ends_when_its_client_vanishes(serve, path, outcome, vanish):
    server = serve(APP, "--drain", DRAIN_BOUND)
    key = uuid.uuid4().hex
    with RawConnection("127.0.0.1", server.port) as conn:
        assert open_websocket(conn, f"{path}?key={key}").status == 101
        assert wait_until(lambda: sent_count(server, key) > 0), "the application sent nothing"
        vanish(conn)
    # Its next send raises: the loop ends instead of spinning on the loop
    # thread, which keeps answering other requests and stops on a signal.
    assert seen_events(server, key) == [outcome]
    assert sent_count(server, key) > 0
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=TIMEOUT) is not None


@pytest.mark.parametrize("path, outcome", PUSH_LOOPS)
def test_push_loop_ends_at_the_drain(serve, path, outcome):
    server = serve(APP, "--drain", DRAIN_BOUND)
    key = uuid.uuid4().hex
    with websocket(server, f"{path}?key={key}") as ws:
        assert receive(ws) == "tick"
        server.proc.send_signal(signal.SIGTERM)
        # The connection ends (its close may sit behind the unread pushes),
        # and the loop is free to stop.
        server_close(ws)
    assert server.proc.wait(timeout=TIMEOUT) is not None


# --- protocol violations --------------------------------------------------------------------


def unmasked(opcode: int, payload: bytes) -> bytes:
    return bytes([0x80 | opcode, len(payload)]) + payload


VIOLATIONS = [
    pytest.param(frame(TEXT, b"\xff\xfe not utf-8"), {1007}, id="invalid-utf8-text"),
    pytest.param(frame(TEXT, b"caf\xc3", fin=False) + frame(CONTINUATION, b"\xa9 \xff"), {1007},
                 id="invalid-utf8-across-fragments"),
    pytest.param(unmasked(TEXT, b"unmasked"), {1002}, id="unmasked-frame"),
    pytest.param(frame(0x3, b"reserved"), {1002}, id="reserved-opcode"),
    pytest.param(frame(PING, b"split", fin=False), {1002}, id="fragmented-ping"),
    pytest.param(frame(CONTINUATION, b"orphan"), {1002}, id="continuation-without-start"),
    pytest.param(frame(TEXT, b"a", fin=False) + frame(TEXT, b"b"), {1002}, id="new-message-inside-fragments"),
    pytest.param(frame(PING, b"p" * 126), {1002}, id="ping-over-125-bytes"),
    pytest.param(frame(CLOSE, b"\x03"), {1002}, id="close-payload-of-one-byte"),
    pytest.param(close_frame(1005), {1002}, id="close-code-never-sent"),
    pytest.param(close_frame(999), {1002}, id="close-code-out-of-range"),
    # Either answer fails the connection as it must.
    pytest.param(frame(CLOSE, b"\x03\xe8\xff"), {1002, 1007}, id="close-reason-not-utf8"),
]


@pytest.mark.parametrize("violation, codes", VIOLATIONS)
def test_protocol_violation_is_closed_with_its_code(ws_server, violation, codes):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        assert open_websocket(conn, "/echo").status == 101
        conn.send(violation)
        opcode, payload = read_frame(conn)
    assert opcode == CLOSE
    assert close_code(payload) in codes


# --- the size bound --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "message",
    [
        pytest.param(frame(BINARY, b"x" * (MAX_MESSAGE + 1)), id="one-frame"),
        pytest.param(b"".join(frame(BINARY if i == 0 else CONTINUATION, b"x" * MIB, fin=i == 16) for i in range(17)),
                     id="fragments"),
    ],
)
def test_message_over_16_mib_is_closed_with_1009(ws_server, message):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        assert open_websocket(conn, "/echo").status == 101
        try:
            conn.send(message)
        except OSError:
            # The server may hang up before the rest arrives; its close
            # frame is already on the way.
            pass
        opcode, payload = read_frame(conn)
    assert (opcode, close_code(payload)) == (CLOSE, 1009)


def test_message_of_exactly_16_mib_is_delivered(ws_server):
    message = os.urandom(MAX_MESSAGE)
    with websocket(ws_server, "/echo") as ws:
        call(ws.send, message)
        assert receive(ws, timeout=30) == message


# --- one side faster than the other ----------------------------------------------------------


def test_flooding_client_is_held_back_and_memory_stays_bounded(serve):
    server = serve(APP)
    pid = server.proc.pid
    chunk = frame(BINARY, os.urandom(MIB))
    # Warm up: the allocator's pools for 1 MiB messages exist before the baseline.
    with websocket(server, "/echo") as ws:
        for _ in range(4):
            call(ws.send, os.urandom(MIB))
            receive(ws)
    baseline = proc_status(pid, "VmRSS")

    sent = 0
    blocked = False
    deadline = time.monotonic() + 60
    with RawConnection("127.0.0.1", server.port) as conn:
        assert open_websocket(conn, "/slow").status == 101
        conn.sock.settimeout(2.0)
        while sent < 200 and time.monotonic() < deadline:
            try:
                conn.send(chunk)
            except TimeoutError:
                blocked = True
                break
            sent += 1
        growth_kib = proc_status(pid, "VmRSS") - baseline
    assert blocked, f"all {sent} MiB were taken while the application read one message"
    assert growth_kib < 100 * 1024, f"RSS grew by {growth_kib} KiB for {sent} MiB sent"


def sent_count(server, key: str) -> int:
    """How many messages /flood-out or a push loop has sent for this key."""
    return httpx.get(f"{server.url}/sent/{key}", timeout=TIMEOUT).json()


def test_client_that_reads_nothing_holds_the_application_back(serve):
    server = serve(APP)
    pid = server.proc.pid
    baseline = proc_status(pid, "VmRSS")
    key, count = uuid.uuid4().hex, 200

    def sent() -> int:
        return sent_count(server, key)

    with RawConnection("127.0.0.1", server.port, timeout=TIMEOUT) as conn:
        assert open_websocket(conn, f"/flood-out?key={key}&count={count}").status == 101
        assert wait_until(lambda: sent() > 0), "the application sent nothing"
        # Its sends must wait for the client: it cannot get to the end.
        assert not wait_until(lambda: sent() == count, timeout=3), "every message was taken while none was read"
        growth_kib = proc_status(pid, "VmRSS") - baseline
        held_at = sent()
        messages = [read_frame(conn) for _ in range(count)]
    assert growth_kib < 100 * 1024, f"RSS grew by {growth_kib} KiB with {held_at} MiB sent"
    assert [(opcode, len(payload)) for opcode, payload in messages] == [(BINARY, MIB)] * count
    assert wait_until(lambda: sent() == count)


def test_client_vanishing_while_the_application_is_held_back_ends_the_application(ws_server):
    key, count = uuid.uuid4().hex, 200

    def sent() -> int:
        return sent_count(ws_server, key)

    with RawConnection("127.0.0.1", ws_server.port) as conn:
        assert open_websocket(conn, f"/flood-out?key={key}&count={count}").status == 101
        assert wait_until(lambda: sent() > 0)
        # Parked in a send that waits for the client.
        assert not wait_until(lambda: sent() == count, timeout=1)
        vanish_with_reset(conn)
    # Its held send returns (or raises), and it gets to its end.
    assert seen_events(ws_server, key) in (["sent all"], ["raised WebSocketDisconnect"], ["raised ClientDisconnected"])


def test_client_that_never_answers_a_close_is_dropped(ws_server):
    with RawConnection("127.0.0.1", ws_server.port, timeout=30) as conn:
        assert open_websocket(conn, "/close/4000").status == 101
        opcode, payload = read_frame(conn)
        assert (opcode, close_code(payload)) == (CLOSE, 4000)
        # No answer: the server must not keep the connection for ever.
        assert conn.is_closed_by_peer()


# --- many connections ------------------------------------------------------------------------


def raise_descriptor_limit(needed: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            pytest.skip(f"the descriptor limit {hard} is below {needed}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


async def open_idle_connections(url: str, count: int) -> list:
    gate = asyncio.Semaphore(100)

    async def one():
        async with gate:
            return await async_connect(url, open_timeout=TIMEOUT, close_timeout=TIMEOUT, proxy=None,
                                       ping_interval=None, compression=None)

    results = await asyncio.gather(*(one() for _ in range(count)), return_exceptions=True)
    failures = [repr(r) for r in results if isinstance(r, BaseException)]
    opened = [r for r in results if not isinstance(r, BaseException)]
    if failures:
        await asyncio.gather(*(ws.close() for ws in opened), return_exceptions=True)
        raise AssertionError(f"{len(failures)} of {count} failed to open, first: {failures[0]}")
    return opened


def test_a_thousand_idle_connections_take_no_thread_each(serve):
    count = 1000
    # The server inherits the raised limit.
    raise_descriptor_limit(2 * count + 256)
    server = serve(APP)
    pid = server.proc.pid
    url = f"ws://127.0.0.1:{server.port}/echo"
    with websocket(server, "/echo") as ws:
        call(ws.send, "warm")
        assert receive(ws) == "warm"
    threads = proc_status(pid, "Threads")

    async def scenario():
        opened = await open_idle_connections(url, count)
        try:
            threads_while_open = proc_status(pid, "Threads")
            # Idle, not dead: the first and the last still echo.
            for ws in (opened[0], opened[-1]):
                await ws.send("alive")
                assert await asyncio.wait_for(ws.recv(), TIMEOUT) == "alive"
        finally:
            await asyncio.gather(*(ws.close() for ws in opened), return_exceptions=True)
        return threads_while_open, [ws.close_code for ws in opened]

    try:
        threads_while_open, close_codes = asyncio.run(asyncio.wait_for(scenario(), 120))
    except Exception as exc:
        raise AssertionError(repr(exc)) from None
    assert threads_while_open == threads
    assert close_codes == [1000] * count


def test_concurrent_clients_get_only_their_own_messages(ws_server):
    clients, messages = 50, 20

    async def client(n: int) -> list[str]:
        async with async_connect(f"ws://127.0.0.1:{ws_server.port}/echo", open_timeout=TIMEOUT, proxy=None,
                                 ping_interval=None, compression=None) as ws:
            for i in range(messages):
                await ws.send(f"{n}-{i}")
            return [await ws.recv() for _ in range(messages)]

    async def scenario():
        return await asyncio.gather(*(client(n) for n in range(clients)))

    try:
        received = asyncio.run(asyncio.wait_for(scenario(), 60))
    except Exception as exc:
        raise AssertionError(repr(exc)) from None
    assert received == [[f"{n}-{i}" for i in range(messages)] for n in range(clients)]


# --- applications that fail or end ----------------------------------------------------------


def test_exception_after_accept_closes_with_1011_and_is_logged(ws_server):
    logged = server_log(ws_server).count(EXCEPTION_LOG)
    with websocket(ws_server, "/raise") as ws:
        assert server_close_code(ws) == 1011
    assert log_count_grows(ws_server, EXCEPTION_LOG, logged), server_log(ws_server)


def test_return_after_accept_closes_with_1000(ws_server):
    with websocket(ws_server, "/return") as ws:
        assert server_close_code(ws) == 1000


# --- shutdown --------------------------------------------------------------------------------


def test_shutdown_closes_open_websockets_with_1001(serve):
    server = serve(APP)
    with websocket(server, "/echo") as first, websocket(server, "/raw/events") as second:
        call(first.send, "before")
        assert receive(first) == "before"
        server.proc.send_signal(signal.SIGINT)
        assert [server_close_code(first), server_close_code(second)] == [1001, 1001]
