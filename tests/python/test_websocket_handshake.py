"""WebSocket upgrades: what the application sees first, the exact 101 head,
subprotocols, every way of refusing, and the metrics of an accepted one."""

import ast
import json

import httpx
import pytest

from tests.python.rawhttp import RawConnection
from tests.python.ws_records import log_count_grows, seen_events, server_log, wait_until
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
        "extensions": {"websocket.http.response": {}},
    }


# --- the 101 head ----------------------------------------------------------------------------


DEFLATE_OFFER = ("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",)


@pytest.mark.parametrize(
    "key, extra, accept",
    [
        (SAMPLE_KEY, (), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
        ("x3JJHMbDL1EzLkh9GBhXDw==", (), accept_value("x3JJHMbDL1EzLkh9GBhXDw==")),
        # An extension offer is declined by saying nothing of it.
        (SAMPLE_KEY, DEFLATE_OFFER, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
    ],
    ids=["sample-key", "other-key", "deflate-offer"],
)
def test_accept_head_is_the_upgrade_headers_and_the_server(ws_server, key, extra, accept):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        head = open_websocket(conn, "/echo", key=key, extra=extra)
        # No body after the head: the next bytes are the echo's frame.
        conn.send(frame(TEXT, b"first"))
        echoed = read_frame(conn)
        conn.send(close_frame(1000))
    assert (head.version, head.status, head.reason) == ("HTTP/1.1", 101, "Switching Protocols")
    assert [(name.lower(), value) for name, value in head.headers] == [
        ("upgrade", "websocket"),
        ("connection", "upgrade"),
        ("sec-websocket-accept", accept),
        ("server", "quelm"),
    ]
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
def test_chosen_subprotocol_follows_the_upgrade_headers(ws_server, offer, chosen, offered):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        head = open_websocket(conn, "/subprotocol", extra=offer)
        message = read_frame(conn)
        conn.send(close_frame(1000))
    assert head.status == 101
    assert [(name.lower(), value) for name, value in head.headers] == [
        ("upgrade", "websocket"),
        ("connection", "upgrade"),
        ("sec-websocket-accept", accept_value(SAMPLE_KEY)),
        *chosen,
        ("server", "quelm"),
    ]
    assert message[0] == TEXT
    assert json.loads(message[1]) == {"offered": offered}


def test_client_sees_the_chosen_subprotocol(ws_server):
    with websocket(ws_server, "/subprotocol", subprotocols=["a", "b"]) as ws:
        assert ws.subprotocol == "b"
        assert receive(ws) == '{"offered":["a","b"]}'


# --- refusals --------------------------------------------------------------------------------


SERVER_ERROR = (500, "text/plain; charset=utf-8", b"Internal Server Error")

# (server, path, status, content type, body): every refusal closes the
# connection and names no upgrade.
REFUSALS = [
    # A close before the accept: 403 with nothing in it.
    ("ws_server", "/seen/none", 403, None, b""),  # a route for HTTP only: the router closes
    ("ws_server", "/refuse", 403, None, b""),  # with a code
    ("ws_server", "/raw/refuse", 403, None, b""),  # without one
    # An HTTPException before the accept: the framework's own page, as the
    # denial response.
    ("ws_server", "/forbidden", 403, "application/json", b'{"detail":"no entry"}'),
    ("starlette_ws_server", "/forbidden", 403, "text/plain; charset=utf-8", b"Forbidden"),
    ("ws_server", "/raw/deny-starlette", 401, "text/plain; charset=utf-8", b"members only"),
    # The application ended without answering: 500, whatever ended it.
    ("ws_server", "/raw/raise", *SERVER_ERROR),
    ("ws_server", "/raw/return", *SERVER_ERROR),
    # A message out of turn raises in the application.
    ("ws_server", "/raw/http-start", *SERVER_ERROR),  # an HTTP start in place of the accept
    ("ws_server", "/raw/send-first", *SERVER_ERROR),
    ("ws_server", "/raw/deny-101", *SERVER_ERROR),  # a denial must be a final answer
]


@pytest.mark.parametrize("server_name, path, status, content_type, body", REFUSALS)
def test_refused_upgrade_is_the_applications_answer(request, server_name, path, status, content_type, body):
    server = request.getfixturevalue(server_name)
    with RawConnection("127.0.0.1", server.port) as conn:
        response = open_websocket(conn, path)
        assert conn.is_closed_by_peer()
    assert (response.status, response.header("content-type"), response.body) == (status, content_type, body)
    assert response.header("content-length") == str(len(body))
    assert response.header("connection") == "close"
    assert response.header("upgrade") is None
    assert response.header("sec-websocket-accept") is None


@pytest.mark.parametrize("path, raised", [("/raw/raise", "raised before accept"),
                                          ("/raw/send-first", "RuntimeError: Expected ASGI message")])
def test_application_failing_before_the_accept_is_logged(ws_server, path, raised):
    logged = server_log(ws_server).count(raised)
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        assert open_websocket(conn, path).status == 500
    assert log_count_grows(ws_server, raised, logged), server_log(ws_server)


# An answer that waited for the application would come after its 10 s wait
# in receive() or its 60 s sleep, or at the 30 s deadline.
PROMPT_ANSWER = 5.0


@pytest.mark.parametrize(
    "path, outcomes",
    [
        ("/raw/close-then-receive", ["ok"]),  # a close without a code, then receive()
        # What follows the close goes nowhere and raises nothing.
        ("/raw/close-then-accept", ["ok", "ok", "ok"]),
        ("/raw/close-then-hang", None),
    ],
)
def test_close_before_accept_is_403_at_once(ws_server, path, outcomes):
    key = path.rsplit("/", 1)[1]
    with RawConnection("127.0.0.1", ws_server.port, timeout=PROMPT_ANSWER) as conn:
        response = open_websocket(conn, f"{path}?key={key}")
        assert conn.is_closed_by_peer()
    assert (response.status, response.body, response.header("content-length")) == (403, b"", "0")
    if outcomes is not None:
        # Its receive() learns at once that no WebSocket follows.
        assert seen_events(ws_server, key) == [outcomes, {"type": "websocket.disconnect", "code": 1006}]


# (path, status, headers besides date, chunks as they came (None for a body
# of declared length), body, how many messages the application sent). Names
# go out in lower case.
DENIALS = [
    ("/raw/deny-whole", 401,
     {"content-type": "text/plain", "content-length": "13", "x-reason": "expired", "connection": "close"},
     None, b"sign in again", 2),
    ("/raw/deny-pieces", 429, {"retry-after": "5", "transfer-encoding": "chunked", "connection": "close"},
     [b"slow ", b"down"], b"slow down", 4),
    ("/raw/deny-no-body", 404, {"transfer-encoding": "chunked", "connection": "close"}, [], b"", 2),
    # The connection closes after a denial whatever the application says.
    ("/raw/deny-keep-alive", 400, {"transfer-encoding": "chunked", "connection": "close"}, [b"bad"], b"bad", 2),
]


@pytest.mark.parametrize("path, status, headers, chunks, body, sent", DENIALS)
def test_denial_response_is_the_applications_http_answer(ws_server, path, status, headers, chunks, body, sent):
    key = path.rsplit("/", 1)[1]
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        response = open_websocket(conn, f"{path}?key={key}")
        assert conn.is_closed_by_peer()
    assert response.status == status
    assert {name: value for name, value in response.headers if name != "date"} == headers
    assert (response.chunks, response.body) == (chunks, body)
    assert seen_events(ws_server, key) == [["ok"] * sent, {"type": "websocket.disconnect", "code": 1006}]


def test_denial_left_unfinished_is_cut_short(ws_server):
    # Framing left incomplete: the client cannot take the part for the whole.
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        conn.send(upgrade_request("/raw/deny-unfinished"))
        with pytest.raises(ConnectionError, match="closed while reading a line"):
            conn.read_response()
    assert conn.buffer == b""


def test_denial_messages_out_of_turn_raise(ws_server):
    # Once the denial started, only its body may follow.
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        response = open_websocket(conn, "/raw/deny-then-accept?key=deny-then-accept")
    assert (response.status, response.body) == (409, b"conflict")
    assert seen_events(ws_server, "deny-then-accept") == [
        ["ok", "RuntimeError", "RuntimeError", "ok"], {"type": "websocket.disconnect", "code": 1006}]
    # After the accept, a denial is too late and the WebSocket goes on.
    with websocket(ws_server, "/raw/accept-then-deny?key=accept-then-deny") as ws:
        assert receive(ws) == "still open"
    assert seen_events(ws_server, "accept-then-deny") == [
        ["ok", "RuntimeError", "RuntimeError", "ok"], {"type": "websocket.disconnect", "code": 1000}]


def test_refusal_leaves_the_server_serving(ws_server):
    with RawConnection("127.0.0.1", ws_server.port) as conn:
        assert open_websocket(conn, "/raw/refuse").status == 403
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
