"""WebSocket messages both ways: echoes, order, the receive events, close
codes in each direction, sends that write nothing, pings and a chat room."""

import ast
import asyncio
import json
import os
import uuid
from contextlib import ExitStack

import pytest
from websockets.asyncio.client import connect as async_connect

from tests.python.rawhttp import RawConnection
from tests.python.ws_records import seen_events
from tests.python.wsclient import TIMEOUT, call, receive, server_close, server_close_code, websocket
from tests.python.wsraw import CLOSE, PING, PONG, TEXT, close_code, close_frame, frame, open_websocket, read_frame

MIB = 1 << 20


# --- echo ------------------------------------------------------------------------------------

BIG = os.urandom(MIB)

ECHOES = [
    pytest.param("hello", "hello", id="text"),
    pytest.param("", "", id="empty-text"),
    pytest.param("h\u00e9llo \u2713 \U0001f600", "h\u00e9llo \u2713 \U0001f600", id="utf8-text"),
    pytest.param(b"\x00\x01\xfe\xff", b"\x00\x01\xfe\xff", id="binary"),
    pytest.param(b"", b"", id="empty-binary"),
    pytest.param(BIG, BIG, id="binary-1mib"),
    pytest.param("x" * MIB, "x" * MIB, id="text-1mib"),
    pytest.param(["frag", "ment", "ed"], "fragmented", id="fragmented-text"),
    pytest.param([BIG[:1000], BIG[1000:]], BIG, id="fragmented-binary"),
]


@pytest.mark.parametrize("server_name", ["ws_server", "starlette_ws_server"])
@pytest.mark.parametrize("message, echoed", ECHOES)
def test_echo(request, server_name, message, echoed):
    server = request.getfixturevalue(server_name)
    with websocket(server, "/echo") as ws:
        call(ws.send, message)
        call(ws.send, "next")
        assert receive(ws) == echoed
        # A fragmented message must come back as one, not as its pieces.
        assert receive(ws) == "next"


def test_client_messages_arrive_in_order(ws_server):
    numbers = [str(i) for i in range(1000)]
    with websocket(ws_server, "/collect") as ws:
        for number in numbers:
            call(ws.send, number)
        call(ws.send, "end")
        assert json.loads(receive(ws)) == numbers


def test_application_messages_arrive_in_order(ws_server):
    with websocket(ws_server, "/burst/1000") as ws:
        assert [receive(ws) for _ in range(1000)] == [str(i) for i in range(1000)]


def test_echo_under_back_pressure_loses_and_reorders_nothing(ws_server):
    # Sending and reading at once, with far more in flight than the
    # server's queues hold; the reader pauses now and then, so that both
    # directions fill up and are held back in turn.
    count, size = 1000, 64 * 1024
    messages = [i.to_bytes(4, "big") + os.urandom(size - 4) for i in range(count)]

    async def scenario():
        async with async_connect(f"ws://127.0.0.1:{ws_server.port}/echo", open_timeout=TIMEOUT, proxy=None,
                                 ping_interval=None, compression=None, max_size=None) as ws:
            async def send_all():
                for message in messages:
                    await ws.send(message)

            sender = asyncio.create_task(send_all())
            received = []
            for i in range(count):
                if i % 100 == 0:
                    await asyncio.sleep(0.05)
                received.append(await ws.recv())
            await sender
            return received

    try:
        received = asyncio.run(asyncio.wait_for(scenario(), 60))
    except Exception as exc:
        raise AssertionError(repr(exc)) from None
    assert [m[:4] for m in received] == [m[:4] for m in messages]
    assert received == messages


# --- the receive events ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "message, event",
    [
        ("hello", {"type": "websocket.receive", "text": "hello", "bytes": None}),
        (b"\x00hello", {"type": "websocket.receive", "text": None, "bytes": b"\x00hello"}),
    ],
)
def test_receive_event_shape(ws_server, message, event):
    with websocket(ws_server, "/raw/events") as ws:
        call(ws.send, message)
        assert ast.literal_eval(receive(ws)) == event


@pytest.mark.parametrize("code", [1000, 1001, 4000])
def test_client_close_code_reaches_the_application(ws_server, code):
    key = uuid.uuid4().hex
    with websocket(ws_server, f"/raw/events?key={key}") as ws:
        call(ws.close, code)
    disconnect = seen_events(ws_server, key)[0]
    assert (disconnect["type"], disconnect["code"]) == ("websocket.disconnect", code)


def test_close_frame_without_code_is_1000_for_the_application(ws_server):
    key = uuid.uuid4().hex
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        assert open_websocket(conn, f"/raw/events?key={key}").status == 101
        conn.send(close_frame())
        opcode, _ = read_frame(conn)
    assert opcode == CLOSE
    disconnect = seen_events(ws_server, key)[0]
    assert (disconnect["type"], disconnect["code"]) == ("websocket.disconnect", 1000)


# --- what the application sends --------------------------------------------------------------


@pytest.mark.parametrize("code", [1000, 1001, 4000])
def test_application_close_code_reaches_the_client(ws_server, code):
    with websocket(ws_server, f"/close/{code}") as ws:
        assert server_close_code(ws) == code


def test_application_close_reason_reaches_the_client(ws_server):
    with websocket(ws_server, "/close-with-reason") as ws:
        close = server_close(ws)
    assert (close.code, close.reason) == (4002, "gone fishing")


@pytest.mark.parametrize("in_flight", [0, 200])
def test_disconnect_after_the_application_closes_carries_the_client_answer(ws_server, in_flight):
    # The client answers the application's close with the same code; the
    # messages it sent before are not read by the application.
    key = uuid.uuid4().hex
    with websocket(ws_server, f"/close-later/4001?key={key}") as ws:
        for i in range(in_flight):
            call(ws.send, str(i))
        assert server_close_code(ws) == 4001
    disconnect = seen_events(ws_server, key)[0]
    assert (disconnect["type"], disconnect["code"]) == ("websocket.disconnect", 4001)


def test_application_close_code_on_the_wire(ws_server):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        assert open_websocket(conn, "/close/4000").status == 101
        opcode, payload = read_frame(conn)
        conn.send(close_frame(4000))
    assert (opcode, close_code(payload)) == (CLOSE, 4000)


@pytest.mark.parametrize("path", ["/raw/close-without-code", "/raw/close-with-code-none"])
def test_application_close_without_code_is_1000_on_the_wire(ws_server, path):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        assert open_websocket(conn, path).status == 101
        opcode, payload = read_frame(conn)
        conn.send(close_frame(1000))
    assert (opcode, close_code(payload)) == (CLOSE, 1000)


@pytest.mark.parametrize(
    "path, first",
    [
        ("/raw/bytes-as-text", "valid"),  # a text message that holds bytes is not sent
        ("/raw/lone-surrogate", "valid"),  # text with no UTF-8 form is not sent
    ],
)
def test_invalid_send_writes_nothing(ws_server, path, first):
    with websocket(ws_server, path) as ws:
        assert receive(ws) == first
        call(ws.send, "still here")
        call(ws.close)
        assert ws.close_code == 1000


# --- control frames --------------------------------------------------------------------------


def test_client_ping_is_answered(ws_server):
    with websocket(ws_server, "/echo") as ws:
        pong = call(ws.ping, b"are you there")
        assert pong.wait(TIMEOUT)


def test_pong_carries_the_ping_payload(ws_server):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        assert open_websocket(conn, "/echo").status == 101
        conn.send(frame(PING, b"payload"))
        conn.send(frame(TEXT, b"after the ping"))
        answers = [read_frame(conn), read_frame(conn)]
        conn.send(close_frame(1000))
    assert answers == [(PONG, b"payload"), (TEXT, b"after the ping")]


# --- several clients at once -----------------------------------------------------------------


@pytest.mark.parametrize("workers", ["1", "2"])
def test_chat_room_delivers_every_message_to_everyone(serve, workers):
    # With two event loops the members are served by both: a broadcast
    # sends from one loop to connections of the other.
    server = serve("tests.python.apps.ws_app:app", "--workers", workers)
    names = ["ann", "bob", "cy"]
    with ExitStack() as stack:
        clients = {}
        for name in names:
            clients[name] = stack.enter_context(websocket(server, f"/chat/{name}"))
            assert [receive(ws) for ws in clients.values()] == [f"{name} joined"] * len(clients)
        for name in names:
            call(clients[name].send, f"hi from {name}")
            assert [receive(ws) for ws in clients.values()] == [f"{name}: hi from {name}"] * len(names)
        call(clients.pop("cy").close)
        assert [receive(ws) for ws in clients.values()] == ["cy left"] * 2


def test_broadcast_held_by_a_member_that_reads_nothing_resumes(serve):
    # The member that reads nothing joins first, so every broadcast waits on
    # it first; with two loops the sender's handler runs on the other one.
    # The other members use the asyncio client, which reads while it sends
    # (the sync one stops reading while a send of its own is held).
    server = serve("tests.python.apps.ws_app:app", "--workers", "2")
    count, text = 40, "x" * (512 * 1024)
    expected = [(TEXT, b"ann joined"), (TEXT, b"bob joined")] + [(TEXT, f"ann: {text}".encode())] * count

    def member(name):
        return async_connect(f"ws://127.0.0.1:{server.port}/chat/{name}", open_timeout=TIMEOUT, proxy=None,
                             ping_interval=None, compression=None, max_size=None, max_queue=None)

    async def scenario(stalled):
        async with member("ann") as ann:
            assert await ann.recv() == "ann joined"
            async with member("bob") as bob:
                assert [await ann.recv(), await bob.recv()] == ["bob joined"] * 2
                # Far more than the buffers on the way hold: the broadcast is
                # held, and so, in turn, is ann's sending, until the stalled
                # member reads.
                sending = asyncio.ensure_future(asyncio.gather(*[ann.send(text) for _ in range(count)]))
                done, _ = await asyncio.wait([sending], timeout=1)
                assert not done, "every message went out while a member read nothing"
                frames = await asyncio.to_thread(lambda: [read_frame(stalled) for _ in expected])
                await sending
                received = [[await ws.recv() for _ in range(count)] for ws in (ann, bob)]
        return frames, received

    with RawConnection("127.0.0.1", server.port) as stalled:
        assert open_websocket(stalled, "/chat/stalled").status == 101
        assert read_frame(stalled) == (TEXT, b"stalled joined")
        try:
            frames, received = asyncio.run(asyncio.wait_for(scenario(stalled), 60))
        except Exception as exc:
            raise AssertionError(repr(exc)) from None
    assert frames == expected
    assert received == [[f"ann: {text}"] * count] * 2
