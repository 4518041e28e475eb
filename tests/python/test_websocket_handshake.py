"""WebSocket upgrades: what the application sees first, the exact 101 head,
subprotocols, every way of refusing, and the metrics of an accepted one."""

import ast
import json

import httpx
import pytest

from tests.python.rawhttp import RawConnection
from tests.python.ws_records import log_count_grows, server_log, wait_until
from tests.python.wsclient import call, receive, websocket
from tests.python.wsraw import (CLOSE, SAMPLE_KEY, TEXT, accept_value, close_code, close_frame, frame, open_websocket,
                                read_frame, upgrade_request)

REJECTED_LOG = "WebSocket connection rejected or failed to accept"


# --- what the application sees ---------------------------------------------------------------


@pytest.mark.parametrize(
    "offer, subprotocols",
    [
        ((), []),
        (("Sec-WebSocket-Protocol: a, b",), ["a", "b"]),
        (("Sec-WebSocket-Protocol: a", "Sec-WebSocket-Protocol: b"), ["a", "b"]),
    ],
)
def test_first_event_and_scope(ws_server, offer, subprotocols):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        head = open_websocket(conn, "/raw/scope?x=1", extra=offer)
        assert head.status == 101
        opcode, payload = read_frame(conn)
        conn.send(close_frame(1000))
    assert opcode == TEXT
    assert ast.literal_eval(payload.decode()) == {
        "first": {"type": "websocket.connect"},
        "type": "websocket",
        "scheme": "ws",
        "has_method": False,
        "subprotocols": subprotocols,
        "path": "/raw/scope",
        "query_string": b"x=1",
        "header_names": [b"host", b"upgrade", b"connection", b"sec-websocket-version", b"sec-websocket-key"]
        + [b"sec-websocket-protocol"] * len(offer),
        "raw_path": b"/raw/scope",
        "root_path": "",
        "http_version": "1.1",
        "client_host": "127.0.0.1",
        "server": ["127.0.0.1", ws_server.port],
        "state": {"started": "by the lifespan"},
    }


# --- the 101 head ----------------------------------------------------------------------------


DEFLATE_OFFER = ("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",)


@pytest.mark.parametrize(
    "key, extra, accept",
    [
        (SAMPLE_KEY, (), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
        ("x3JJHMbDL1EzLkh9GBhXDw==", (), accept_value("x3JJHMbDL1EzLkh9GBhXDw==")),
        (None, (), accept_value("")),
        # An extension offer is declined by saying nothing of it.
        (SAMPLE_KEY, DEFLATE_OFFER, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
    ],
    ids=["sample-key", "other-key", "no-key", "deflate-offer"],
)
def test_accept_head_is_exactly_the_three_upgrade_headers(ws_server, key, extra, accept):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        head = open_websocket(conn, "/echo", key=key, extra=extra)
        # No body after the head: the next bytes are the echo's frame.
        conn.send(frame(TEXT, b"first"))
        echoed = read_frame(conn)
        conn.send(close_frame(1000))
    assert (head.version, head.status, head.reason) == ("HTTP/1.1", 101, "Switching Protocols")
    assert head.headers == [("upgrade", "websocket"), ("connection", "upgrade"), ("sec-websocket-accept", accept)]
    assert echoed == (TEXT, b"first")


@pytest.mark.parametrize(
    "fields",
    [
        {"connection": "keep-alive, Upgrade"},  # as some browsers send it
        {"upgrade": "WebSocket"},
    ],
)
def test_upgrade_fields_as_browsers_spell_them(ws_server, fields):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        head = open_websocket(conn, "/echo", **fields)
        conn.send(frame(TEXT, b"spelt"))
        echoed = read_frame(conn)
        conn.send(close_frame(1000))
    assert head.status == 101
    assert echoed == (TEXT, b"spelt")


def test_client_offering_compression_is_served(ws_server):
    with websocket(ws_server, "/echo", compression="deflate") as ws:
        call(ws.send, "x" * 10000)
        assert receive(ws) == "x" * 10000


@pytest.mark.parametrize(
    "offer, chosen, offered",
    [
        ((), [], []),
        (("Sec-WebSocket-Protocol: a, b",), [("sec-websocket-protocol", "b")], ["a", "b"]),
        (("Sec-WebSocket-Protocol: a",), [], ["a"]),
    ],
)
def test_chosen_subprotocol_is_the_fourth_header(ws_server, offer, chosen, offered):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        head = open_websocket(conn, "/subprotocol", extra=offer)
        message = read_frame(conn)
        conn.send(close_frame(1000))
    assert head.status == 101
    assert head.headers == [
        ("upgrade", "websocket"),
        ("connection", "upgrade"),
        ("sec-websocket-accept", accept_value(SAMPLE_KEY)),
        *chosen,
    ]
    assert message[0] == TEXT
    assert json.loads(message[1]) == {"offered": offered}


def test_client_sees_the_chosen_subprotocol(ws_server):
    with websocket(ws_server, "/subprotocol", subprotocols=["a", "b"]) as ws:
        assert ws.subprotocol == "b"
        assert receive(ws) == '{"offered":["a","b"]}'


# --- refusals --------------------------------------------------------------------------------


REFUSALS = [
    ("ws_server", "/seen/none"),  # a route for HTTP only: the router closes before accept
    ("ws_server", "/refuse"),  # close before accept, with a code
    ("ws_server", "/raw/refuse"),  # close before accept, without one
    ("ws_server", "/forbidden"),  # HTTPException before accept
    ("starlette_ws_server", "/forbidden"),
    ("ws_server", "/raw/http-start"),  # an HTTP response start instead of the accept
    ("ws_server", "/raw/raise"),  # an exception before accept
]


@pytest.mark.parametrize("server_name, path", REFUSALS)
def test_refused_upgrade_is_400_and_logged(request, server_name, path):
    server = request.getfixturevalue(server_name)
    logged = server_log(server).count(REJECTED_LOG)
    with RawConnection("127.0.0.1", server.port) as conn:
        response = open_websocket(conn, path)
    assert response.status == 400
    assert response.body == b"WebSocket rejected"
    assert response.header("upgrade") is None
    assert response.header("sec-websocket-accept") is None
    assert log_count_grows(server, REJECTED_LOG, logged), server_log(server)


def test_refusal_leaves_the_server_serving(ws_server):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        assert open_websocket(conn, "/raw/refuse").status == 400
    with websocket(ws_server, "/echo") as ws:
        call(ws.send, "after")
        assert receive(ws) == "after"


def test_upgrade_never_accepted_is_refused_at_the_deadline(serve):
    server = serve("tests.python.apps.ws_app:app")
    with RawConnection("127.0.0.1", server.port, timeout=45.0) as conn:
        response = open_websocket(conn, "/raw/never")
    assert response.status == 400
    assert response.body == b"WebSocket rejected"
    assert log_count_grows(server, REJECTED_LOG, 0), server_log(server)


def test_upgrade_on_a_path_no_route_takes_is_404(ws_server):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        response = open_websocket(conn, "/no/such/path")
    assert response.status == 404
    assert response.header("upgrade") is None


# --- what shares the connection with the upgrade ---------------------------------------------


def test_frames_sent_with_the_upgrade_request_are_read(ws_server):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        conn.send(upgrade_request("/echo") + frame(TEXT, b"early") + frame(TEXT, b"bird"))
        head = conn.read_response()
        echoes = [read_frame(conn), read_frame(conn)]
        conn.send(close_frame(1000))
    assert head.status == 101
    assert echoes == [(TEXT, b"early"), (TEXT, b"bird")]


def test_close_sent_with_the_upgrade_request_is_answered(ws_server):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        conn.send(upgrade_request("/echo") + close_frame(4000))
        head = conn.read_response()
        opcode, payload = read_frame(conn)
        assert conn.is_closed_by_peer()
    assert head.status == 101
    assert (opcode, close_code(payload)) == (CLOSE, 4000)


def test_upgrade_after_a_request_on_the_same_connection(ws_server):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        conn.send(b"GET /seen/none HTTP/1.1\r\nHost: t\r\n\r\n")
        assert conn.read_response().status == 404
        assert open_websocket(conn, "/echo").status == 101
        conn.send(frame(TEXT, b"upgraded"))
        echoed = read_frame(conn)
        conn.send(close_frame(1000))
    assert echoed == (TEXT, b"upgraded")


# --- metrics ---------------------------------------------------------------------------------


def test_each_accepted_connection_is_one_101_record(ws_server):
    def metered():
        spans = httpx.get(ws_server.url + "/metrics", timeout=10).json()
        if spans is None:
            pytest.skip("the server keeps no metrics")
        return [span for span in spans if span["path"] == "/metered"]

    before = len(metered())
    for i in range(3):
        with websocket(ws_server, "/metered") as ws:
            call(ws.send, str(i))
            assert receive(ws) == str(i)
    assert wait_until(lambda: len(metered()) >= before + 3)
    spans = metered()
    assert [(s["method"], s["path"], s["status"]) for s in spans[before:]] == [("GET", "/metered", 101)] * 3
