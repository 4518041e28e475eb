"""The same applications served by the engine and by uvicorn, request for
request: status, header names, values and order, body bytes and framing.

Where the engine answers differently by design (its native router, its
refusal of unknown methods and of paths that do not decode) or where the two servers legitimately choose
differently (keep-alive, HTTP/1.0 framing), the case states the engine's own
answer instead of uvicorn's.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass

import httpx
import pytest

from tests.python.support import ROOT, Server, free_port, start_server, wait_for, wait_for_port
from tests.python.rawhttp import RawConnection

FASTAPI = "tests.python.apps.diff_fastapi:app"
STARLETTE = "tests.python.apps.diff_starlette:app"
PLAIN = "tests.python.apps.diff_starlette:plain_asgi"
LIFESPAN = "tests.python.apps.lifespan_app:app"

# A bare ASGI callable has no routes to read: the engine is told them.
ENGINE_ARGS = {PLAIN: ("--route", "GET:/", "--route", "GET:/{rest:path}", "--route", "POST:/{rest:path}")}

# Headers that differ by server and mean nothing for the application: the
# clock's second and the server's product name.
SERVER_HEADERS = {"date", "server"}

# Both processes hash strings alike, so that sets (a route's methods, and so
# the order of the OpenAPI document) iterate in the same order.
SAME_HASHING = {"PYTHONHASHSEED": "0"}


def start_uvicorn(app: str) -> Server:
    port = free_port()
    cmd = [sys.executable, "-m", "uvicorn", app, "--port", str(port), "--no-access-log"]
    stdout = tempfile.TemporaryFile(mode="w+")
    stderr = tempfile.TemporaryFile(mode="w+")
    env = dict(os.environ, PYTHONPATH=ROOT, NO_COLOR="1", **SAME_HASHING)
    proc = subprocess.Popen(cmd, stdout=stdout, stderr=stderr, text=True, cwd=ROOT, env=env)
    server = Server(proc, "127.0.0.1", port, stdout, stderr)
    try:
        wait_for_port("127.0.0.1", port, proc)
    except Exception:
        server.stop()
        raise
    return server


@pytest.fixture(scope="module")
def servers():
    """servers(app) -> (engine, uvicorn), each started once per module."""
    started: dict[str, tuple[Server, Server]] = {}

    def get(app: str) -> tuple[Server, Server]:
        if app not in started:
            engine = start_server(app, *ENGINE_ARGS.get(app, ()), env=SAME_HASHING)
            try:
                started[app] = (engine, start_uvicorn(app))
            except Exception:
                engine.stop()
                raise
        return started[app]

    yield get
    for engine, reference in started.values():
        engine.stop()
        reference.stop()


# --- one exchange on the wire ---------------------------------------------------------------


@dataclass(frozen=True)
class Answer:
    status: int
    reason: str
    headers: tuple[tuple[str, str], ...]
    body: bytes
    framing: str  # "length", "chunked", "close" or "none"


def answer_of(response, head_request: bool) -> Answer:
    headers = tuple((k, v) for k, v in response.headers if k.lower() not in SERVER_HEADERS)
    if head_request or response.status in (204, 304):
        framing = "none"
    elif response.chunks is not None:
        framing = "chunked"
    elif response.header("content-length") is not None:
        framing = "length"
    else:
        framing = "close"
    return Answer(response.status, response.reason, headers, response.body, framing)


def request_bytes(method: str, target: str, headers=(), body: bytes = b"", version: str = "1.1") -> bytes:
    lines = [f"{method} {target} HTTP/{version}"]
    if version == "1.1" and not any(k.lower() == "host" for k, _ in headers):
        lines.append("Host: testserver")
    lines += [f"{k}: {v}" for k, v in headers]
    if body and not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in headers):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def exchange(server: Server, requests: bytes | list[bytes], check_closed: bool = False):
    """Sends the requests at once (pipelined when several) and reads one
    answer each; with `check_closed`, also whether the server then closed
    the connection."""
    requests = [requests] if isinstance(requests, bytes) else requests
    with RawConnection("127.0.0.1", server.port, timeout=10) as conn:
        conn.send(b"".join(requests))
        answers = []
        for raw in requests:
            head_request = raw.startswith(b"HEAD ")
            answers.append(answer_of(conn.read_response(head_request), head_request))
        closed = None
        if check_closed:
            conn.sock.settimeout(0.5)
            closed = conn.is_closed_by_peer()
    return answers, closed


def both(servers, app: str, raw: bytes, **kwargs):
    engine, reference = servers(app)
    return exchange(engine, raw, **kwargs), exchange(reference, raw, **kwargs)


# --- answers that must match byte for byte --------------------------------------------------

JSON = ("Content-Type", "application/json")
FORM = ("Content-Type", "application/x-www-form-urlencoded")
ITEM = b'{"name": "pen", "price": 1.5, "tags": ["ink"]}'

SAME_CASES = [
    # FastAPI: JSON routes, parameters and validation.
    ("root-json", FASTAPI, request_bytes("GET", "/")),
    # The lifespan's startup ran, and its state reaches the request.
    ("lifespan-state", LIFESPAN, request_bytes("GET", "/state")),
    ("path-and-query", FASTAPI, request_bytes("GET", "/items/42?q=x&limit=3")),
    ("fragment-dropped", FASTAPI, request_bytes("GET", "/items/42?q=x#frag")),
    ("path-param-invalid", FASTAPI, request_bytes("GET", "/items/abc")),
    ("query-param-invalid", FASTAPI, request_bytes("GET", "/items/1?limit=many")),
    ("path-converter", FASTAPI, request_bytes("GET", "/files/a/b/c.txt")),
    ("unicode-query", FASTAPI, request_bytes("GET", "/search?q=%E2%98%83&tag=a&tag=%C3%A9&empty=")),
    ("plus-in-query", FASTAPI, request_bytes("GET", "/search?q=a+b%2Bc")),
    ("case-folded-path", FASTAPI, request_bytes("GET", "/ITEMS/1")),
    ("post-json-201", FASTAPI, request_bytes("POST", "/items", [JSON], ITEM)),
    ("post-json-missing-field", FASTAPI, request_bytes("POST", "/items", [JSON], b'{"name": "pen"}')),
    ("post-json-bad-values", FASTAPI, request_bytes("POST", "/items", [JSON], b'{"name": "", "price": -1}')),
    ("post-json-malformed", FASTAPI, request_bytes("POST", "/items", [JSON], b'{"name": ')),
    ("post-json-empty-body", FASTAPI, request_bytes("POST", "/items", [JSON, ("Content-Length", "0")])),
    ("post-json-as-text", FASTAPI, request_bytes("POST", "/items", [("Content-Type", "text/plain")], ITEM)),
    ("post-json-chunked", FASTAPI, request_bytes(
        "POST", "/items", [JSON, ("Transfer-Encoding", "chunked")], b"10\r\n" + ITEM[:16] + b"\r\n1e\r\n" + ITEM[16:]
        + b"\r\n0\r\n\r\n")),
    ("put-json", FASTAPI, request_bytes("PUT", "/items/3", [JSON], ITEM)),
    ("delete-204", FASTAPI, request_bytes("DELETE", "/items/3")),
    ("form", FASTAPI, request_bytes("POST", "/form", [FORM], b"name=Ann+Lee&age=31")),
    ("form-missing-field", FASTAPI, request_bytes("POST", "/form", [FORM], b"name=Ann")),
    ("raw-no-body", FASTAPI, request_bytes("POST", "/raw")),
    ("raw-empty-length", FASTAPI, request_bytes("POST", "/raw", [("Content-Length", "0")])),
    ("raw-binary", FASTAPI, request_bytes("POST", "/raw", [("Content-Type", "application/octet-stream")],
                                          bytes(range(256)))),
    # Errors raised by handlers.
    ("exception-500", FASTAPI, request_bytes("GET", "/boom")),
    ("custom-exception-handler", FASTAPI, request_bytes("GET", "/teapot")),
    ("http-exception", FASTAPI, request_bytes("GET", "/http-error")),
    # Response kinds.
    ("custom-headers-and-cookies", FASTAPI, request_bytes("GET", "/headers")),
    ("redirect-307", FASTAPI, request_bytes("GET", "/redirect")),
    ("redirect-301", FASTAPI, request_bytes("GET", "/redirect-permanent")),
    ("trailing-slash-redirect", FASTAPI, request_bytes("GET", "/slash")),
    ("trailing-slash", FASTAPI, request_bytes("GET", "/slash/")),
    ("plain-text", FASTAPI, request_bytes("GET", "/text")),
    ("html", FASTAPI, request_bytes("GET", "/html")),
    ("not-modified-304", FASTAPI, request_bytes("GET", "/not-modified")),
    ("empty-200", FASTAPI, request_bytes("GET", "/empty")),
    ("streaming", FASTAPI, request_bytes("GET", "/stream")),
    ("streaming-with-length", FASTAPI, request_bytes("GET", "/stream-with-length")),
    ("streaming-error-after-start", FASTAPI, request_bytes("GET", "/stream-error")),
    ("small-body-not-gzipped", FASTAPI, request_bytes("GET", "/large?size=100", [("Accept-Encoding", "gzip")])),
    ("gzip-middleware", FASTAPI, request_bytes("GET", "/large?size=5000", [("Accept-Encoding", "gzip")])),
    ("cors-simple-request", FASTAPI, request_bytes("GET", "/items/1", [("Origin", "https://example.org")])),
    ("cookies-sent", FASTAPI, request_bytes("GET", "/cookies", [("Cookie", "a=1; b=two")])),
    ("openapi", FASTAPI, request_bytes("GET", "/openapi.json")),
    ("docs", FASTAPI, request_bytes("GET", "/docs")),
    ("request-info", FASTAPI, request_bytes("GET", "/request-info/a/b?x=1&y=%C3%A9", [("Host", "example.com:8080")])),
    ("request-info-http10", FASTAPI, request_bytes("GET", "/request-info/x", version="1.0")),
    ("absolute-form-target", FASTAPI, request_bytes("GET", "http://example.com/request-info/abs?z=9")),
    # A path served under other methods reaches the application with its
    # own method: its 405 with Allow, CORS preflights, HEAD.
    ("other-method", FASTAPI, request_bytes("POST", "/")),
    ("other-method-with-parameter", FASTAPI, request_bytes("PATCH", "/items/1")),
    ("head-on-fastapi-get", FASTAPI, request_bytes("HEAD", "/items/1")),
    ("options-without-preflight", FASTAPI, request_bytes("OPTIONS", "/items/1")),
    ("cors-preflight", FASTAPI, request_bytes("OPTIONS", "/items", [
        ("Origin", "https://example.org"), ("Access-Control-Request-Method", "POST")])),
    ("cors-preflight-refused-origin", FASTAPI, request_bytes("OPTIONS", "/items/1", [
        ("Origin", "https://other.example"), ("Access-Control-Request-Method", "GET")])),
    ("trace", FASTAPI, request_bytes("TRACE", "/items/1")),
    ("other-method-starlette", STARLETTE, request_bytes("POST", "/")),
    # Paths are percent-decoded, routed and handed over decoded.
    ("percent-encoded-space", FASTAPI, request_bytes("GET", "/users/a%20b")),
    ("percent-encoded-utf8", STARLETTE, request_bytes("GET", "/echo/caf%C3%A9")),
    ("percent-encoded-lower-hex", STARLETTE, request_bytes("GET", "/echo/caf%c3%a9%E2%98%83")),
    ("percent-encoded-percent", FASTAPI, request_bytes("GET", "/users/100%25")),
    ("percent-encoded-slash-in-path-parameter", FASTAPI, request_bytes("GET", "/files/a%2Fb/c%20d.txt")),
    ("percent-encoded-static-segment", FASTAPI, request_bytes("GET", "/%69tems/5")),
    ("percent-encoded-request-info", FASTAPI, request_bytes("GET", "/request-info/caf%C3%A9%20x?y=%20")),
    ("percent-encoded-absolute-form", FASTAPI, request_bytes("GET", "http://example.com/users/a%20b?q=1")),
    # Starlette: its own responses, middleware, mounts and HEAD.
    ("starlette-home", STARLETTE, request_bytes("GET", "/")),
    ("starlette-head", STARLETTE, request_bytes("HEAD", "/")),
    ("starlette-head-streaming", STARLETTE, request_bytes("HEAD", "/stream")),
    ("starlette-echo-put", STARLETTE, request_bytes("PUT", "/echo/w?a=1", body=b"payload")),
    ("starlette-html", STARLETTE, request_bytes("GET", "/html")),
    ("starlette-redirect-url-for", STARLETTE, request_bytes("GET", "/redirect")),
    ("starlette-streaming", STARLETTE, request_bytes("GET", "/stream")),
    ("starlette-exception-500", STARLETTE, request_bytes("GET", "/crash")),
    ("mount-root-redirect", STARLETTE, request_bytes("GET", "/sub")),
    ("mount-unknown-subpath", STARLETTE, request_bytes("GET", "/sub/x/y")),
    ("file-download", STARLETTE, request_bytes("GET", "/download")),
    ("file-range", STARLETTE, request_bytes("GET", "/download", [("Range", "bytes=10-29")])),
    ("file-range-unsatisfiable", STARLETTE, request_bytes("GET", "/download", [("Range", "bytes=999999-")])),
    ("static-file", STARLETTE, request_bytes("GET", "/static/state.py")),
    ("static-file-head", STARLETTE, request_bytes("HEAD", "/static/state.py")),
    ("static-file-missing", STARLETTE, request_bytes("GET", "/static/missing.txt")),
    ("static-directory-traversal", STARLETTE, request_bytes("GET", "/static/../conftest.py")),
    # Plain ASGI endpoints: the server's own framing choices.
    ("raw-no-length-is-chunked", STARLETTE, request_bytes("GET", "/raw/no-length")),
    ("raw-chunks-with-length", STARLETTE, request_bytes("GET", "/raw/chunks-with-length")),
    ("raw-mixed-case-names", STARLETTE, request_bytes("GET", "/raw/mixed-case")),
    ("raw-204", STARLETTE, request_bytes("GET", "/raw/empty-204")),
    ("raw-no-headers-key", STARLETTE, request_bytes("GET", "/raw/no-headers")),
    ("raw-status-only", STARLETTE, request_bytes("GET", "/raw/status-only")),
    ("raw-start-only", STARLETTE, request_bytes("GET", "/raw/start-only")),
    ("raw-head-no-length", STARLETTE, request_bytes("HEAD", "/raw/no-length")),
    ("plain-asgi-get", PLAIN, request_bytes("GET", "/anything/here?x=%20")),
    ("plain-asgi-post", PLAIN, request_bytes("POST", "/upload", body=b"abc" * 100)),
    # Any token is a method: on a path the application serves, it answers.
    ("extension-method", STARLETTE, request_bytes("PROPFIND", "/echo/p")),
    ("extension-method-fastapi", FASTAPI, request_bytes("PURGE", "/items/1", body=b"hello")),
]


@pytest.mark.parametrize("app, raw", [c[1:] for c in SAME_CASES], ids=[c[0] for c in SAME_CASES])
def test_same_answer_as_uvicorn(servers, app, raw):
    (ours, _), (theirs, _) = both(servers, app, raw)
    assert ours == theirs


# --- answers that differ from uvicorn by design ----------------------------------------------

NATIVE_404 = Answer(404, "Not Found", (("content-length", "22"), ("content-type", "application/json")),
                    b'{"detail":"Not Found"}', "length")
NATIVE_501 = Answer(501, "Not Implemented", (("content-length", "28"), ("content-type", "application/json")),
                    b'{"detail":"Not Implemented"}', "length")
NATIVE_400 = Answer(400, "Bad Request", (("content-length", "24"), ("content-type", "application/json")),
                    b'{"detail":"Bad Request"}', "length")


def json_answer(body: bytes, *extra: tuple[str, str]) -> Answer:
    return Answer(200, "OK", (("content-length", str(len(body))), ("content-type", "application/json"), *extra), body,
                  "length")


FASTAPI_JSON = (("vary", "Origin"), ("x-handled-by", "middleware"))
STARLETTE_JSON = (("x-tag", "starlette"),)

ENGINE_CASES = [
    # Unrouted paths are answered natively, before the application (and its
    # middleware) sees them; the application would answer its own 404.
    ("unknown-path-fastapi", FASTAPI, request_bytes("GET", "/nowhere"), NATIVE_404),
    ("unknown-path-starlette", STARLETTE, request_bytes("GET", "/nowhere"), NATIVE_404),
    ("double-slash", STARLETTE, request_bytes("GET", "//echo/x"), NATIVE_404),
    # An escaped slash is a slash: a one-segment parameter does not take it,
    # and no other route does.
    ("percent-encoded-slash", STARLETTE, request_bytes("GET", "/echo/a%2Fb"), NATIVE_404),
    # GET /api/v1/hello is answered natively when a route matches it.
    ("native-hello", FASTAPI, request_bytes("GET", "/api/v1/hello"),
     Answer(200, "OK", (("content-length", "32"), ("content-type", "application/json")),
            b'{"message": "Welcome to Quelm!"}', "length")),
    # A method outside the nine on a path no route takes is refused natively;
    # uvicorn hands it to the application.
    ("unknown-method-unrouted", FASTAPI, request_bytes("PURGE", "/nowhere"), NATIVE_501),
    # Methods are case-sensitive tokens: "get" is one of its own, which the
    # application answers (here its 405); uvicorn's parser refuses it (400).
    ("lower-case-method", STARLETTE, request_bytes("get", "/echo/p"),
     Answer(405, "Method Not Allowed", (("allow", "GET, DELETE, PUT, HEAD, POST"), ("content-length", "18"),
                                        ("content-type", "text/plain; charset=utf-8"), ("x-tag", "starlette")),
            b"Method Not Allowed", "length")),
    # A path that does not decode to UTF-8 text is refused; uvicorn passes
    # bad escapes through and replaces what is not UTF-8.
    ("bad-escape", FASTAPI, request_bytes("GET", "/users/%zz"), NATIVE_400),
    ("short-escape", FASTAPI, request_bytes("GET", "/users/a%4"), NATIVE_400),
    ("escape-not-utf8", FASTAPI, request_bytes("GET", "/users/%FF"), NATIVE_400),
    # A Mount is routed as a catch-all named "path", which stays in the
    # scope's path_params next to the mounted route's own.
    ("mount-path-params", STARLETTE, request_bytes("GET", "/sub/x"),
     json_answer(b'{"mounted":{"path":"x","name":"x"},"path":"/sub/x","root_path":"/sub"}', *STARLETTE_JSON)),
    # HTTP/1.0 clients cannot read chunked coding: the body is delimited by
    # closing the connection (uvicorn sends chunked to them).
    ("http10-streaming", FASTAPI, request_bytes("GET", "/stream", version="1.0"),
     Answer(200, "OK", (("content-type", "text/plain; charset=utf-8"), ("vary", "Accept-Encoding, Origin"),
                        ("x-handled-by", "middleware"), ("connection", "close")),
            b"part 0\npart 1\npart 2\npart 3\npart 4\n", "close")),
    ("http10-no-length", STARLETTE, request_bytes("GET", "/raw/no-length", version="1.0"),
     Answer(200, "OK", (("content-type", "text/plain"), *STARLETTE_JSON, ("connection", "close")), b"no length given",
            "close")),
]


@pytest.mark.parametrize("app, raw, expected", [c[1:] for c in ENGINE_CASES], ids=[c[0] for c in ENGINE_CASES])
def test_engine_specific_answer(servers, app, raw, expected):
    engine, _ = servers(app)
    (ours,), _ = exchange(engine, raw)
    assert ours == expected


# --- connections: keep-alive, pipelining, closing --------------------------------------------


def get(path: str, *headers, version: str = "1.1") -> bytes:
    return request_bytes("GET", path, headers, version=version)


CONNECTION_CASES = [
    # (id, app, requests sent at once)
    ("pipelined-mixed", FASTAPI, [get("/items/1"), get("/ITEMS/1"), request_bytes("POST", "/items", [JSON], b"{}"),
                                  get("/stream"), get("/items/3")]),
    ("pipelined-body-not-read-by-app", FASTAPI,
     [request_bytes("POST", "/background?name=pipelined", body=b"hello"), get("/items/2")]),
    ("pipelined-chunked-body", FASTAPI,
     [request_bytes("POST", "/raw", [("Transfer-Encoding", "chunked")], b"3\r\nabc\r\n0\r\n\r\n"), get("/items/2")]),
    ("head-then-get", STARLETTE, [request_bytes("HEAD", "/stream"), get("/stream")]),
    ("connection-close", FASTAPI, [get("/items/1", ("Connection", "close"))]),
    ("close-on-second", FASTAPI, [get("/items/1"), get("/items/2", ("Connection", "close"))]),
    ("http10-default-close", FASTAPI, [get("/items/1", version="1.0")]),
    ("app-sends-connection-close", STARLETTE, [get("/raw/connection-close")]),
    ("keep-alive-after-304", FASTAPI, [get("/not-modified"), get("/items/1")]),
    ("keep-alive-after-204", FASTAPI, [request_bytes("DELETE", "/items/1"), get("/items/1")]),
]


@pytest.mark.parametrize("app, requests", [c[1:] for c in CONNECTION_CASES], ids=[c[0] for c in CONNECTION_CASES])
def test_same_connection_handling_as_uvicorn(servers, app, requests):
    ours, theirs = both(servers, app, requests, check_closed=True)
    assert ours == theirs


@pytest.mark.parametrize(
    "first_request, answer",
    [
        (request_bytes("POST", "/nowhere", body=b"hello"), NATIVE_404),
        (request_bytes("PURGE", "/nowhere", body=b"hello"), NATIVE_501),
        (request_bytes("POST", "/items/%zz", body=b"hello"), NATIVE_400),
    ],
    ids=["404", "501", "400"],
)
def test_native_answer_keeps_a_pipelined_connection_in_sync(servers, first_request, answer):
    engine, _ = servers(FASTAPI)
    requests = [first_request, get("/items/2")]
    (first, second), closed = exchange(engine, requests, check_closed=True)
    assert first == answer
    assert json.loads(second.body)["item_id"] == 2 and closed is False


def test_http10_keep_alive_is_honoured(servers):
    # uvicorn closes an HTTP/1.0 connection even when keep-alive is asked
    # for; the engine keeps it, says so, and closes after the next request
    # that does not ask.
    engine, _ = servers(FASTAPI)
    with RawConnection("127.0.0.1", engine.port, timeout=10) as conn:
        conn.send(get("/items/1", ("Connection", "keep-alive"), version="1.0"))
        first = conn.read_response()
        conn.send(get("/items/2", version="1.0"))
        second = conn.read_response()
        conn.sock.settimeout(2)
        assert conn.is_closed_by_peer()
    assert first.header("connection") == "keep-alive" and json.loads(first.body)["item_id"] == 1
    assert second.header("connection") == "close" and json.loads(second.body)["item_id"] == 2


@pytest.mark.parametrize("path", ["/boom", "/raw/no-start"])
def test_connection_stays_usable_after_an_application_error(servers, path):
    # uvicorn drops the connection once an application has raised; the
    # engine answers and keeps serving it.
    app = FASTAPI if path == "/boom" else STARLETTE
    engine, reference = servers(app)
    (theirs,), _ = exchange(reference, get(path))
    with RawConnection("127.0.0.1", engine.port, timeout=10) as conn:
        conn.send(get(path) + get("/"))
        ours = answer_of(conn.read_response(), False)
        after = conn.read_response()
    assert ours == theirs
    assert after.status == 200


def test_idle_keep_alive_connection_is_not_timed_out(servers):
    # The engine's idle timeout is longer than uvicorn's five seconds: a
    # connection left quiet until uvicorn has timed out its own, used at the
    # same moment, still serves the next request.
    engine, reference = servers(FASTAPI)
    with RawConnection("127.0.0.1", engine.port, timeout=10) as conn, \
            RawConnection("127.0.0.1", reference.port, timeout=10) as theirs:
        for each in (conn, theirs):
            each.send(get("/items/1"))
            assert each.read_response().status == 200
        assert theirs.is_closed_by_peer(), "uvicorn kept its idle connection"
        conn.send(get("/items/2"))
        assert json.loads(conn.read_response().body)["item_id"] == 2


def test_expect_100_continue(servers):
    # The client waits for the interim answer before it sends the body.
    head = request_bytes("POST", "/items", [JSON, ("Content-Length", str(len(ITEM))), ("Expect", "100-continue")])
    results = []
    for server in servers(FASTAPI):
        with RawConnection("127.0.0.1", server.port, timeout=10) as conn:
            conn.send(head)
            interim = conn.read_response()
            conn.send(ITEM)
            results.append((interim.status, answer_of(conn.read_response(), False)))
    assert results[0] == results[1]
    assert results[0][0] == 100 and results[0][1].status == 201


def test_content_longer_than_declared_is_cut_at_the_length(servers):
    # uvicorn aborts the response; the engine sends the declared bytes and
    # closes, so the client never reads the excess as a next response.
    engine, _ = servers(STARLETTE)
    (ours,), closed = exchange(engine, get("/raw/long-body"), check_closed=True)
    assert (ours.status, ours.body, ours.framing, closed) == (200, b"123", "length", True)


# --- requests the servers refuse ---------------------------------------------------------------

TE_CHUNKED = ("Transfer-Encoding", "chunked")

BAD_REQUESTS = [
    ("bad-content-length", request_bytes("POST", "/echo/x", [("Content-Length", "abc")])),
    ("conflicting-lengths", request_bytes("POST", "/echo/x", [("Content-Length", "3"), ("Content-Length", "4")],
                                          b"abcd")),
    ("control-byte-in-path", b"GET /echo/a\x01b HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("raw-utf8-in-path", "GET /echo/café HTTP/1.1\r\nHost: t\r\n\r\n".encode()),
    ("raw-byte-in-path", b"GET /echo/\xff HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("raw-utf8-in-query", "GET /echo/x?q=☃ HTTP/1.1\r\nHost: t\r\n\r\n".encode()),
    ("bad-header-name", b"GET /echo/x HTTP/1.1\r\nHost: t\r\nBad\x01Name: v\r\n\r\n"),
    ("no-request-line", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n"),
    # Framings a front server could read differently.
    ("chunked-twice", request_bytes("POST", "/echo/x", [("Transfer-Encoding", "chunked, chunked")],
                                    b"0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n")),
    ("chunked-identity-chunked", request_bytes("POST", "/echo/x", [("Transfer-Encoding", "chunked, identity, chunked")],
                                               b"0\r\n\r\n")),
    ("chunked-not-final", request_bytes("POST", "/echo/x", [("Transfer-Encoding", "chunked, gzip")], b"0\r\n\r\n")),
    ("length-list", request_bytes("POST", "/echo/x", [("Content-Length", "5, 5")], b"hello")),
    ("length-with-plus", request_bytes("POST", "/echo/x", [("Content-Length", "+5")], b"hello")),
    ("length-and-chunked", request_bytes("POST", "/echo/x", [("Content-Length", "5"), TE_CHUNKED], b"0\r\n\r\n")),
    ("folded-field", b"GET /echo/x HTTP/1.1\r\nHost: t\r\nX-A: b\r\n c\r\n\r\n"),
    ("bare-lf-lines", b"GET /echo/x HTTP/1.1\nHost: t\n\n"),
    ("target-not-a-path", b"GET ! HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("target-query-only", b"GET ?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("version-trailing-byte", b"GET /echo/x HTTP/1.1x\r\nHost: t\r\n\r\n"),
    ("version-with-space", b"GET /echo/x HTTP/ 1.1\r\nHost: t\r\n\r\n"),
    ("version-wrong-name", b"GET /echo/x HTTX/1.1\r\nHost: t\r\n\r\n"),
    ("version-unknown-minor", b"GET /echo/x HTTP/1.2\r\nHost: t\r\n\r\n"),
    # Chunked bodies that break their framing.
    *((name, request_bytes("POST", "/echo/x", [TE_CHUNKED], body)) for name, body in [
        ("chunk-size-not-hex", b"zz\r\nhello\r\n0\r\n\r\n"),
        ("chunk-size-negative", b"-1\r\nhello\r\n0\r\n\r\n"),
        ("chunk-size-0x", b"0x5\r\nhello\r\n0\r\n\r\n"),
        ("chunk-data-without-crlf", b"5\r\nhelloXX0\r\n\r\n"),
        ("chunk-extension-bare-lf", b"5;a\nb\r\nhello\r\n0\r\n\r\n"),
    ]),
]


@pytest.mark.parametrize("raw", [c[1] for c in BAD_REQUESTS], ids=[c[0] for c in BAD_REQUESTS])
def test_bad_request_is_refused_like_uvicorn(servers, raw):
    # Both answer 400 and close; the bodies of these answers are each
    # server's own text.
    ((ours,), our_close), ((theirs,), their_close) = both(servers, STARLETTE, raw, check_closed=True)
    assert (ours.status, our_close) == (theirs.status, their_close) == (400, True)


def test_request_head_over_64_kib_is_431(servers):
    # The engine's head limit; uvicorn reads heads of any size.
    engine, _ = servers(FASTAPI)
    raw = request_bytes("GET", "/items/1", [("X-Big", "y" * (64 * 1024))])
    (ours,), closed = exchange(engine, raw, check_closed=True)
    assert (ours.status, closed) == (431, True)


# --- through an HTTP client ----------------------------------------------------------------


def client_answer(response: httpx.Response):
    headers = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in response.headers.raw
               if k.decode("latin-1").lower() not in SERVER_HEADERS]
    return response.status_code, response.reason_phrase, headers, response.content


@pytest.mark.parametrize(
    "method, path, kwargs",
    [
        ("GET", "/items/7", {"params": {"q": "caf\u00e9 \u2603", "limit": 2}}),
        ("GET", "/search", {"params": [("tag", "\u00fc"), ("tag", "a&b=c"), ("q", "100%")]}),
        ("POST", "/items", {"json": {"name": "n\u00e4me", "price": 2, "tags": ["\U0001f600"]}}),
        ("POST", "/items", {"json": {"price": "free"}}),
        ("POST", "/form", {"data": {"name": "Z\u00f6e", "age": "40"}}),
        ("POST", "/raw", {"content": os.urandom(3 * 1024 * 1024)}),
        ("GET", "/large", {"params": {"size": 4_000_000}}),
        ("GET", "/large", {"params": {"size": 4_000_000}, "headers": {"accept-encoding": "identity"}}),
        ("GET", "/headers", {}),
        ("GET", "/cookies", {"headers": {"cookie": "session=s1; theme=dark"}}),
        ("GET", "/redirect", {}),
        ("GET", "/slash", {"follow_redirects": True}),
        ("POST", "/request-info/p", {"content": b"x"}),
        ("GET", "/request-info/q", {"params": {"k": "v w"}}),
    ],
)
def test_same_answer_through_httpx(servers, method, path, kwargs):
    answers = []
    for server in servers(FASTAPI):
        with httpx.Client(base_url=server.url, timeout=30) as client:
            response = client.request(method, path, **kwargs)
            answers.append(client_answer(response))
    assert answers[0] == answers[1]


def test_background_task_runs_after_the_response(servers):
    # The response is complete before a slow background task ends, on both.
    for server in servers(FASTAPI):
        name = uuid.uuid4().hex
        with httpx.Client(base_url=server.url, timeout=10) as client:
            started = time.monotonic()
            response = client.post("/background", params={"name": name, "delay": 1.0})
            assert time.monotonic() - started < 0.9, server.url
            assert response.json() == {"queued": name}
            assert name not in client.get("/background/log").json()["log"]
            wait_for(lambda: name in client.get("/background/log").json()["log"], f"the task's line at {server.url}",
                     timeout=5)
