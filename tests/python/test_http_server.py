"""The engine serving real FastAPI and Starlette applications on loopback."""

import errno
import fcntl
import json
import os
import signal
import socket
import struct
import termios
import threading
import time

import httpx
import pytest

from tests.python.support import free_port, server_log, start_server, wait_for, wait_for_port
from tests.python.rawhttp import RawConnection, request


def get_json(server, path, **kwargs):
    response = httpx.get(server.url + path, **kwargs)
    return response, response.json()


# --- routing, parameters, bodies ---------------------------------------------------------


def test_path_and_query_parameters(fastapi_server):
    response, data = get_json(fastapi_server, "/items/42?q=abc")
    assert response.status_code == 200
    assert data == {"item_id": 42, "q": "abc"}
    assert response.headers["content-type"] == "application/json"
    assert response.headers["x-middleware"] == "seen"


def test_pydantic_post(fastapi_server):
    response = httpx.post(fastapi_server.url + "/items", json={"name": "pen", "price": 1.5})
    assert response.status_code == 200
    assert response.json() == {"name": "pen", "price": 1.5}
    bad = httpx.post(fastapi_server.url + "/items", json={"name": "pen"})
    assert bad.status_code == 422


def test_scope_keys_values_and_events(serve):
    server = serve("tests.python.apps.raw_app:scope_app", "--route", "POST:/scope/{item_id}/{rest:path}")
    response = httpx.post(server.url + "/scope/42/a/b/?x=1&y=2", content=b"0123456789")
    dump = response.json()
    assert dump["keys"] == [
        "type", "asgi", "http_version", "method", "scheme", "path", "raw_path", "query_string",
        "root_path", "headers", "server", "client", "path_params",
    ]
    assert dump["asgi"] == {"version": "3.0", "spec_version": "2.3"}
    assert dump["http_version"] == "1.1"
    assert dump["method"] == "POST"
    assert dump["scheme"] == "http"
    assert dump["path"] == "/scope/42/a/b/"
    assert dump["raw_path"] == "/scope/42/a/b/"
    assert dump["query_string"] == "x=1&y=2"
    assert dump["root_path"] == ""
    assert dump["server"] == ["127.0.0.1", server.port]
    assert dump["client"][0] == "127.0.0.1"
    # Values are slices of the path without its leading and trailing slash.
    assert dump["path_params"] == {"item_id": "42", "rest": "a/b"}
    assert dump["types"]["headers"] == "list" and dump["types"]["query_string"] == "bytes"
    assert dump["types"]["raw_path"] == "bytes"
    # The whole body in one event.
    assert dump["event"] == ["http.request", 10, False]


@pytest.mark.parametrize("connections", ["one", "each"])
def test_events_edited_by_the_application_do_not_reach_the_next_request(serve, connections):
    # One loop, so that both requests are served where a shared event would be.
    server = serve("tests.python.apps.events_app:app", "--workers", "1", "--routing", "app")
    with httpx.Client(base_url=server.url) as shared:
        for path in ("/first", "/second"):
            if connections == "one":
                assert shared.get(path).text == "ok"
            else:
                assert httpx.get(server.url + path).text == "ok"
        # The disconnects are recorded once the responses are out.
        seen = wait_for(lambda: len(got := shared.get("/seen").json()) >= 4 and got, "four recorded events", timeout=10)
    by_kind = {(entry["path"], entry["kind"]): entry["event"] for entry in seen}
    pristine_request = {"type": "http.request", "body": "", "more_body": False}
    assert by_kind == {
        ("/first", "request"): pristine_request,
        ("/second", "request"): pristine_request,
        ("/first", "disconnect"): {"type": "http.disconnect"},
        ("/second", "disconnect"): {"type": "http.disconnect"},
    }


def test_unrouted_path_gets_native_404(fastapi_server):
    for method, path in [("GET", "/nowhere"), ("DELETE", "/nowhere"), ("GET", "/items/1/extra")]:
        response = httpx.request(method, fastapi_server.url + path)
        assert response.status_code == 404, (method, path)
        assert response.content == b'{"detail":"Not Found"}'
        assert response.headers["content-type"] == "application/json"


def test_native_hello_answer(fastapi_server):
    response = httpx.get(fastapi_server.url + "/api/v1/hello")
    assert response.status_code == 200
    assert response.content == b'{"message": "Welcome to Quelm!"}'
    assert response.headers["content-type"] == "application/json"
    # Only GET on the exact path is answered natively: these reach the
    # application (a slash redirect, and a method it does not allow).
    assert httpx.get(fastapi_server.url + "/api/v1/hello/").status_code == 307
    assert httpx.post(fastapi_server.url + "/api/v1/hello").json() == {"message": "from python"}


def test_headers_keep_duplicates_and_order(fastapi_server):
    raw = (
        b"GET /echo HTTP/1.1\r\nHost: t\r\nAccept: a/1\r\nX-One: 1\r\nAccept: a/2\r\n"
        b"X-Case: MiXeD\r\n\r\n"
    )
    data = json.loads(request("127.0.0.1", fastapi_server.port, raw).body)
    headers = data["headers"]
    assert headers == [["host", "t"], ["accept", "a/1"], ["accept", "a/2"], ["x-one", "1"], ["x-case", "MiXeD"]]


@pytest.mark.parametrize(
    "raw, body",
    [
        (b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "hello"),
        (b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"),
        (b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", ""),
    ],
)
def test_request_bodies(fastapi_server, raw, body):
    response = request("127.0.0.1", fastapi_server.port, raw)
    assert response.status == 200
    assert json.loads(response.body)["body"] == body


def test_large_body_round_trip(fastapi_server):
    payload = os.urandom(3 * 1024 * 1024).hex()
    response = httpx.post(fastapi_server.url + "/echo", content=payload.encode(), timeout=30)
    assert response.json()["body"] == payload


def test_http_10_request(fastapi_server):
    with RawConnection("127.0.0.1", fastapi_server.port) as conn:
        conn.send(b"GET /echo?x=1 HTTP/1.0\r\n\r\n")
        response = conn.read_response()
        assert conn.is_closed_by_peer()  # no keep-alive asked for
    data = json.loads(response.body)
    assert data["http_version"] == "1.0"
    assert data["query_string"] == "x=1"


def test_http_10_streaming_is_close_delimited(fastapi_server):
    with RawConnection("127.0.0.1", fastapi_server.port) as conn:
        conn.send(b"GET /stream HTTP/1.0\r\n\r\n")
        response = conn.read_response()
    assert response.body == b"abbccc"
    assert response.header("transfer-encoding") is None


def test_keep_alive_and_pipelining(fastapi_server):
    with RawConnection("127.0.0.1", fastapi_server.port) as conn:
        conn.send(b"GET /items/1 HTTP/1.1\r\nHost: t\r\n\r\nGET /items/2 HTTP/1.1\r\nHost: t\r\n\r\n")
        first, second = conn.read_response(), conn.read_response()
        conn.send(b"GET /items/3 HTTP/1.1\r\nHost: t\r\n\r\n")
        third = conn.read_response()
    assert [json.loads(r.body)["item_id"] for r in (first, second, third)] == [1, 2, 3]


def test_path_is_decoded_for_the_application(fastapi_server):
    response = request("127.0.0.1", fastapi_server.port, b"GET /a%20b HTTP/1.1\r\nHost: t\r\n\r\n")
    assert response.status == 200
    assert json.loads(response.body) == {"path": "/a b", "raw_path": "/a%20b"}


def test_head_request_has_no_body(fastapi_server):
    response = request("127.0.0.1", fastapi_server.port, b"HEAD /static/x HTTP/1.1\r\nHost: t\r\n\r\n", head_request=True)
    assert response.status == 200
    assert response.body == b""


# --- responses ----------------------------------------------------------------------------


def test_application_error_is_500(fastapi_server):
    response = httpx.get(fastapi_server.url + "/boom")
    assert response.status_code == 500


@pytest.mark.parametrize("code, expected", [(201, 201), (299, 299), (1000, 500), (99, 500)])
def test_status_codes(fastapi_server, code, expected):
    before = len(httpx.get(fastapi_server.url + "/metrics").json())
    response = httpx.get(fastapi_server.url + f"/status/{code}")
    assert response.status_code == expected
    if expected == 500:
        assert response.content == b'{"detail":"Internal Server Error"}'
    spans = httpx.get(fastapi_server.url + "/metrics").json()
    assert any(span["path"] == f"/status/{code}" and span["status"] == code for span in spans[before:])


def test_streaming_response_arrives_in_chunks(fastapi_server):
    with RawConnection("127.0.0.1", fastapi_server.port) as conn:
        conn.send(b"GET /stream HTTP/1.1\r\nHost: t\r\n\r\n")
        response = conn.read_response()
    assert response.status == 200
    assert response.header("transfer-encoding") == "chunked"
    assert response.chunks == [b"a", b"bb", b"ccc"]


def test_metrics_record_one_span_per_request_that_is_served(fastapi_server):
    start = len(httpx.get(fastapi_server.url + "/metrics").json())
    httpx.get(fastapi_server.url + "/items/7")
    httpx.delete(fastapi_server.url + "/items/7")  # the application's 405
    # An extension method on the application's path is its to answer, and
    # recorded under its own name.
    assert request("127.0.0.1", fastapi_server.port, b"PURGE /items/7 HTTP/1.1\r\nHost: t\r\n\r\n").status == 405
    # Native refusals never reach the handler and record nothing: the 404,
    # the 501 for an unknown method on a path no route takes, the 400 for an
    # undecodable path.
    httpx.get(fastapi_server.url + "/nowhere")
    assert request("127.0.0.1", fastapi_server.port, b"PURGE /nowhere HTTP/1.1\r\nHost: t\r\n\r\n").status == 501
    assert request("127.0.0.1", fastapi_server.port, b"GET /items/%zz HTTP/1.1\r\nHost: t\r\n\r\n").status == 400
    httpx.get(fastapi_server.url + "/api/v1/hello")  # answered natively, and recorded
    httpx.get(fastapi_server.url + "/boom")
    spans = [s for s in httpx.get(fastapi_server.url + "/metrics").json()[start:] if s["path"] != "/metrics"]
    assert [(s["method"], s["path"], s["status"]) for s in spans] == [
        ("GET", "/items/7", 200), ("DELETE", "/items/7", 405), ("PURGE", "/items/7", 405), ("GET", "/api/v1/hello", 200),
        ("GET", "/boom", 500)]
    assert spans[0]["latency_ns"] > 0


@pytest.mark.parametrize("app", ["failing_app", "silent_app"])
def test_application_failures_are_answered_500_at_once(serve, app):
    server = serve(f"tests.python.apps.raw_app:{app}", "--route", "GET:/", "--debug-logs")
    started = time.monotonic()
    response = httpx.get(server.url + "/", timeout=20)
    assert response.status_code == 500
    assert response.content == b'{"detail":"Internal Server Error"}'
    assert time.monotonic() - started < 10
    out, _ = server.stop()
    expected = "Timeout or error waiting for ASGI response start" if app == "failing_app" else "Failed to build wire response"
    assert "ERROR _quelm_engine::handler: " + expected in out


@pytest.mark.no_sanitizer  # an RSS bound: the sanitizer's quarantine holds freed memory
def test_repeated_requests_leave_nothing_behind(serve):
    server = serve("tests.python.apps.fastapi_app:app", "--workers", "1")

    def mixed_requests(client, rounds):
        for i in range(rounds):
            client.get(f"/items/{i}?q=x")
            client.post("/items", json={"name": "n", "price": 1})
            client.post("/echo", content=b"x" * 2048)
            client.get("/stream")
            client.get("/boom")
            client.get("/status/1000")
            client.get("/nowhere")

    with httpx.Client(base_url=server.url, timeout=10) as client:
        mixed_requests(client, 100)
        before = client.get("/debug/objects").json()
        mixed_requests(client, 600)
        after = client.get("/debug/objects").json()
    # A reference kept per request would show as thousands of objects.
    assert after["objects"] - before["objects"] < 300, (before, after)
    assert after["rss"] - before["rss"] < 16 * 1024 * 1024, (before, after)


# --- route extraction ---------------------------------------------------------------------


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"])
def test_mount_is_served_for_all_methods(fastapi_server, method):
    response = httpx.request(method, fastapi_server.url + "/static/file.txt")
    if method == "GET":
        assert response.text == "static file.txt"
    else:
        # Routed to the application, which answers for its own sub-routes.
        assert response.status_code == 405


def test_websocket_route_is_registered_as_get(fastapi_server):
    # Registered: a plain GET reaches the application (which answers 404 for
    # HTTP on a WebSocket route), so a span is recorded for it.
    assert httpx.get(fastapi_server.url + "/ws").status_code == 404
    spans = httpx.get(fastapi_server.url + "/metrics").json()
    assert any(span["path"] == "/ws" for span in spans)


def test_app_without_routes_serves_only_added_routes(serve):
    server = serve("tests.python.apps.raw_app:raw_app", "--route", "GET:/only")
    assert httpx.get(server.url + "/only").text == "raw"
    assert httpx.get(server.url + "/other").status_code == 404


def test_collector_sees_futures_held_by_receive(serve):
    # A waiting future can close a cycle back to receive (its callbacks lead
    # to the task and the coroutine that holds receive).
    server = serve("tests.python.apps.raw_app:gc_app", "--route", "GET:/")
    assert httpx.get(server.url + "/").json() == {"tracked": True, "sees_pending": True}


def test_starlette_route_with_methods_none_takes_every_method(serve):
    server = serve("tests.python.apps.raw_app:starlette_app")
    response = httpx.get(server.url + "/")
    assert response.json()["hello"] == "world"
    assert response.json()["client"][0] == "127.0.0.1"
    # Its endpoint answers whatever the method; other paths get the application's 404.
    for method in ("GET", "DELETE"):
        assert httpx.request(method, server.url + "/none").text == "raw"
    missing = httpx.get(server.url + "/missing")
    assert (missing.status_code, missing.text) == (404, "Not Found")


# --- addresses and listeners ---------------------------------------------------------------


@pytest.mark.parametrize("host", ["localhost", "::1", "127.0.0.1.1", ""])
def test_bad_hosts_are_refused(host):
    from quelm import QuelmEngine

    with pytest.raises(ValueError, match=r"^Invalid address: invalid socket address syntax$"):
        QuelmEngine().run(object(), host=host, port=free_port(), workers=1)
    # The address is checked before any loop starts.
    wait_for(lambda: not any(t.name.startswith("quelm-asyncio-loop-") for t in threading.enumerate()),
             "the event loop threads to end", timeout=5)


def test_ipv6_in_brackets_is_served(serve):
    try:
        port = free_port(socket.AF_INET6, "::1")
    except OSError:
        pytest.skip("no IPv6 loopback")
    server = serve("tests.python.apps.raw_app:starlette_app", host="[::1]", port=port, wait=False)
    wait_for_port("::1", port, server.proc)
    response = httpx.get(f"http://[::1]:{port}/")
    assert response.json()["client"][0] == "::1"


def test_sock_fd_minus_one_is_refused():
    from quelm import QuelmEngine

    engine = QuelmEngine()
    for _ in range(2):
        # Refused before the engine is taken: the second call is checked the same way.
        with pytest.raises(ValueError, match="^sock_fd must be a listening socket descriptor, not -1$"):
            engine.run(object(), host="127.0.0.1", port=free_port(), workers=1, sock_fd=-1)
        assert engine.is_running is False


def test_adopted_listener_is_served(serve):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    server = serve("tests.python.apps.raw_app:starlette_app", "--sock-fd", str(listener.fileno()),
                   "--debug-logs", port=free_port(), wait=False, pass_fds=(listener.fileno(),))
    listener.close()
    wait_for_port("127.0.0.1", port, server.proc)
    assert httpx.get(f"http://127.0.0.1:{port}/").status_code == 200
    out, _ = server.stop()
    assert f"QUELM engine listening on 127.0.0.1:{port}" in out


def test_port_in_use_reports_server_error_and_fails(serve):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    try:
        server = serve("tests.python.apps.raw_app:starlette_app", port=blocker.getsockname()[1], wait=False)
        out, err = server.wait(timeout=30)
    finally:
        blocker.close()
    assert "Server error: Address already in use" in err
    assert f"OSError: [Errno {errno.EADDRINUSE}] Address already in use" in err
    assert "run returned" not in out
    assert server.proc.returncode != 0


# --- protocol errors ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "raw",
    [
        b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc",
        b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        b"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        b"GARBAGE\r\n\r\n",
        b"GET / HTTP/1.1\r\nBad Header\r\n\r\n",
    ],
    ids=["te-not-chunked", "te-chunked-not-last", "chunked-on-1.0", "cl-and-te", "no-request-line", "bad-header"],
)
def test_bad_requests_get_400_and_close(fastapi_server, raw):
    with RawConnection("127.0.0.1", fastapi_server.port) as conn:
        conn.send(raw)
        response = conn.read_response()
        assert response.status == 400
        assert conn.is_closed_by_peer()
    # The server keeps serving.
    assert httpx.get(fastapi_server.url + "/items/5").status_code == 200


def test_declared_body_over_the_cap_is_413(fastapi_server):
    with RawConnection("127.0.0.1", fastapi_server.port) as conn:
        conn.send(b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 200000000\r\n\r\nabc")
        response = conn.read_response()
    assert response.status == 413
    assert response.header("content-type") == "application/json"
    assert "detail" in json.loads(response.body)


def test_websocket_closed_before_accept_is_refused_with_403(fastapi_server):
    raw = (
        b"GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
    )
    response = request("127.0.0.1", fastapi_server.port, raw)
    assert response.status == 403
    assert response.body == b""


def backed_up(sock, settle: float = 0.2) -> bool:
    """Whether bytes wait unread in ``sock`` and no more arrive for ``settle``
    seconds: the sender is blocked on a full socket."""
    def unread() -> int:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]

    before = unread()
    time.sleep(settle)
    return before > 0 and unread() == before


def test_slow_reader_does_not_stall_other_requests(serve):
    server = serve("tests.python.apps.fastapi_app:app", "--workers", "2")
    with RawConnection("127.0.0.1", server.port) as stalled:
        # Never read: the response backs up into the socket, then into the
        # queue between the application and the connection.
        stalled.send(b"GET /flood HTTP/1.1\r\nHost: t\r\n\r\n")
        wait_for(lambda: backed_up(stalled.sock), "the flood to fill the unread socket")
        answered = 0
        # Requests rotate over the two loops: those on the other loop must
        # be answered while the flooding one waits for room.
        for i in range(4):
            try:
                answered += httpx.get(server.url + f"/items/{i}", timeout=3).status_code == 200
            except httpx.TimeoutException:
                pass
    assert answered >= 2


def test_long_headers_are_accepted(fastapi_server):
    value = "v" * 12000
    response = httpx.get(fastapi_server.url + "/echo", headers={"x-long": value})
    assert response.status_code == 200
    assert ["x-long", value] in response.json()["headers"]


# --- shutdown ------------------------------------------------------------------------------


def test_sigint_drains_then_returns(serve):
    # An application with a lifespan: its shutdown runs after the drain.
    server = serve("tests.python.apps.lifespan_app:app", "--debug-logs")
    with RawConnection("127.0.0.1", server.port, timeout=40) as idle, \
            RawConnection("127.0.0.1", server.port, timeout=40) as busy:
        idle.send(b"GET /items/1 HTTP/1.1\r\nHost: t\r\n\r\n")
        assert idle.read_response().status == 200
        busy.send(b"GET /slow HTTP/1.1\r\nHost: t\r\n\r\n")
        wait_for(lambda: "slow request started" in server_log(server), "the slow request to reach the app")
        started = time.monotonic()
        server.proc.send_signal(signal.SIGINT)
        # The request under way is answered in full, and the connection ends with it.
        answer = busy.read_response()
        assert answer.status == 200
        assert json.loads(answer.body) == {"payload": "s" * 100_000}
        assert answer.header("connection") == "close"
        assert busy.is_closed_by_peer()
        # The idle keep-alive connection is closed, and new clients are refused.
        assert idle.is_closed_by_peer()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", server.port), timeout=5).close()
        assert server.proc.poll() is None, "the drain period still runs"
    out, err = server.wait(timeout=60)
    elapsed = time.monotonic() - started
    assert elapsed >= 29, elapsed
    assert "Shutdown signal received, draining connections..." in out
    assert "Server shutdown complete" in out
    assert out.index("Server shutdown complete") < out.index("lifespan shutdown ran")
    assert "Application shutdown complete" in out
    assert "run returned None is_running=True" in out
    assert server.proc.returncode == 0, err
