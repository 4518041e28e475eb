"""Every application shape served by Quelm's command line and by uvicorn, the
same requests sent to both.

The answer compared is what the application decides: status, body and the
headers it sets (content type, allow, CORS, its own x- headers, a length it
declared), and that nothing follows the answer before the server closes
(every request asks for the close). What each server chooses for itself
(date, server, framing of a body whose length the application left open) is
not compared. Each application's servers start once and serve all of its
requests.
"""

from dataclasses import dataclass, replace

import pytest
from websockets.exceptions import ConnectionClosed, InvalidStatus
from websockets.sync.client import connect

from tests.python.support import Server, launch_peer
from tests.python.rawhttp import RawConnection

APPS_PACKAGE = "tests.python.apps.matrix"
TIMEOUT = 10.0
# Past the size the engine reads whole before calling the application, so
# the body reaches it piece by piece.
LARGE_BODY = bytes(range(256)) * (3 * 4096)
ORIGIN = "https://site.example"


@dataclass(frozen=True)
class Http:
    name: str
    method: str
    target: str
    headers: tuple[tuple[str, str], ...] = ()
    body: bytes = b""
    chunked: bool = False
    # Statuses uvicorn must give, so that a case tests what it says it does.
    expect: tuple[int, ...] = ()
    # The answer is each server's own page for an application that raised:
    # only the status is compared.
    server_page: bool = False

    def wire(self, close: bool = True) -> bytes:
        lines = [f"{self.method} {self.target} HTTP/1.1"] + (["Connection: close"] if close else [])
        if not any(k.lower() == "host" for k, _ in self.headers):
            lines.append("Host: testserver")
        lines += [f"{k}: {v}" for k, v in self.headers]
        body = self.body
        if self.chunked:
            lines.append("Transfer-Encoding: chunked")
            pieces = [body[i:i + 7] for i in range(0, len(body), 7)]
            body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
        elif body:
            lines.append(f"Content-Length: {len(body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


@dataclass(frozen=True)
class Ws:
    """A WebSocket conversation: each message is echoed; "bye" makes the app
    close with 4000."""

    name: str
    path: str
    messages: tuple[str | bytes, ...] = ("hello", "wörld ✓", "bye")
    # Whether an application that speaks WebSocket accepts it.
    accepted: bool = True


@dataclass(frozen=True)
class OneConnection:
    """Requests on one connection, the last asking for the close: each
    written once the previous answer is read, or all at once (pipelined)."""

    name: str
    requests: tuple[Http, ...]
    pipelined: bool = False


JSON = ("Content-Type", "application/json")
OCTETS = ("Content-Type", "application/octet-stream")
PREFLIGHT = (("Origin", ORIGIN), ("Access-Control-Request-Method", "POST"),
             ("Access-Control-Request-Headers", "content-type"))

# One connection through the kinds of answer: lengths, a HEAD, the app's
# 404, a chunked request body and a streamed answer.
KEPT_ALIVE = (
    Http("get", "GET", "/hello"),
    Http("post", "POST", "/echo", (OCTETS,), b"first body"),
    Http("unknown", "GET", "/nowhere"),
    Http("head", "HEAD", "/hello"),
    Http("chunked", "POST", "/echo", (OCTETS,), b"second body, in pieces", chunked=True),
    Http("stream", "GET", "/stream"),
    Http("empty-post", "POST", "/echo", (OCTETS,)),
    Http("get-again", "GET", "/items/last?q=1"),
)

# Every application serves the paths described in the apps package.
COMMON = [
    Http("get-known", "GET", "/hello", expect=(200,)),
    Http("get-unknown", "GET", "/nowhere/at%20all", expect=(404,)),
    Http("query", "GET", "/items/42?q=a%26b&n=1&empty=&plus=x+y", expect=(200,)),
    Http("encoded-path", "GET", "/items/caf%C3%A9%20au%20lait", expect=(200,)),
    Http("encoded-slash", "GET", "/items/a%2Fb"),
    Http("post-json", "POST", "/echo", (JSON,), b'{"name": "pen", "tags": ["ink", "\\u00e9"]}', expect=(200,)),
    Http("post-bytes", "POST", "/echo", (OCTETS,), bytes(range(256)), expect=(200,)),
    Http("post-chunked", "POST", "/echo", (OCTETS,), b"sent in pieces of seven bytes", chunked=True,
         expect=(200,)),
    Http("post-large", "POST", "/echo", (OCTETS,), LARGE_BODY, expect=(200,)),
    Http("post-empty", "POST", "/echo", (OCTETS,), expect=(200,)),
    # BlackSheep answers a method its route lacks with 404.
    Http("wrong-method", "DELETE", "/hello", expect=(405, 404)),
    Http("head", "HEAD", "/hello"),
    Http("extension-method", "PURGE", "/hello"),
    Http("options", "OPTIONS", "/hello"),
    Http("preflight-known", "OPTIONS", "/hello", PREFLIGHT),
    Http("preflight-unknown", "OPTIONS", "/nowhere", PREFLIGHT),
    Http("cors-get-known", "GET", "/hello", (("Origin", ORIGIN),), expect=(200,)),
    Http("cors-get-unknown", "GET", "/nowhere", (("Origin", ORIGIN),), expect=(404,)),
    Http("stream", "GET", "/stream", expect=(200,)),
    OneConnection("keep-alive", KEPT_ALIVE),
    OneConnection("pipelined", KEPT_ALIVE, pipelined=True),
    Ws("ws-echo", "/ws"),
    Ws("ws-query", "/ws?token=a%20b&x"),
    Ws("ws-unknown", "/nowhere", accepted=False),
]

API_HOST = (("Host", "api.example.test"),)
DAV_DEPTH = (("Depth", "1"),)



@dataclass(frozen=True)
class App:
    module: str
    # Requests to paths only this application serves.
    extra: tuple = ()
    websocket: bool = True


APPS = {
    "raw-asgi": App("raw_asgi", [
        Http("lifespan-ran", "GET", "/state", expect=(200,)),
        Http("link-method", "LINK", "/hello", expect=(405,)),
        Http("exception-before-start", "GET", "/crash", expect=(500,), server_page=True),
        Ws("ws-bytes", "/ws", (b"\x00\xffbytes", "text", b"", "bye")),
    ]),
    "wrapped-fastapi": App("wrapped_fastapi"),
    "fastapi-routers": App("fastapi_routers", [
        Http("nested-router", "GET", "/v2/items/7?x=1", expect=(200,)),
        Http("prefix-alone", "GET", "/items", expect=(404,)),
        Http("nested-wrong-method", "POST", "/v2/items/7", expect=(405,)),
    ]),
    "starlette-shapes": App("starlette_shapes", [
        Http("route-added-at-startup", "GET", "/late", expect=(200,)),
        Http("host-route", "GET", "/hello", API_HOST, expect=(200,)),
        Http("host-only-route", "GET", "/only-api", API_HOST, expect=(200,)),
        Http("host-only-route-other-host", "GET", "/only-api", expect=(404,)),
        Http("asgi-endpoint-get", "GET", "/asgi", expect=(200,)),
        Http("asgi-endpoint-post", "POST", "/asgi", (OCTETS,), b"x", expect=(200,)),
        Http("asgi-endpoint-purge", "PURGE", "/asgi", expect=(200,)),
    ]),
    "extension-methods": App("extension_methods", [
        Http("purge-route", "PURGE", "/cache/k1", expect=(200,)),
        Http("purge-route-get", "GET", "/cache/k1", expect=(200,)),
        Http("query-route", "QUERY", "/search", (JSON,), b'{"q": "pens"}', expect=(200,)),
        Http("propfind-route", "PROPFIND", "/dav/a/b%20c", DAV_DEPTH, expect=(207,)),
        Http("propfind-elsewhere", "PROPFIND", "/hello", DAV_DEPTH, expect=(405,)),
        Http("report-on-purge-route", "REPORT", "/cache/k1", expect=(405,)),
    ]),
    "own-hello": App("own_hello", [
        Http("own-api-hello", "GET", "/api/v1/hello", expect=(200,)),
        Http("own-api-hello-query", "GET", "/api/v1/hello?name=x", expect=(200,)),
        Http("own-api-hello-head", "HEAD", "/api/v1/hello"),
        Http("own-api-hello-post", "POST", "/api/v1/hello", expect=(405,)),
    ]),
    "cors": App("cors", [
        Http("preflight-put-custom-header", "OPTIONS", "/echo", (
            ("Origin", ORIGIN), ("Access-Control-Request-Method", "PUT"),
            ("Access-Control-Request-Headers", "content-type, x-token"))),
        Http("preflight-other-origin", "OPTIONS", "/hello", (
            ("Origin", "https://elsewhere.example"), ("Access-Control-Request-Method", "GET"))),
        Http("cors-post-unknown", "POST", "/nowhere", (("Origin", ORIGIN), JSON), b"{}"),
    ]),
    "litestar": App("litestar_app"),
    "quart": App("quart_app"),
    "falcon": App("falcon_app"),
    "blacksheep": App("blacksheep_app"),
    "django": App("django_app", websocket=False),
}


# --- the two servers ------------------------------------------------------------------------


def launch(module: str, target: str) -> tuple[Server | None, str]:
    # One hash seed for both, so that sets (a route's methods, and so the
    # allow header) iterate alike.
    return launch_peer(module, target, hash_seed="0")


@dataclass
class Pair:
    uvicorn: Server
    quelm: Server | None
    quelm_failure: str

    def stop(self) -> None:
        self.uvicorn.stop()
        if self.quelm is not None:
            self.quelm.stop()


def start_pair(app: str) -> Pair:
    target = f"{APPS_PACKAGE}.{APPS[app].module}:app"
    reference, failure = launch("uvicorn", target)
    assert reference is not None, failure
    try:
        quelm, failure = launch("quelm", target)
    except BaseException:
        reference.stop()
        raise
    return Pair(reference, quelm, failure)


@pytest.fixture(scope="module")
def servers():
    """servers(app) -> its Pair. The cases come grouped by application: the
    previous application's servers stop when the next one's start."""
    running: dict[str, Pair] = {}

    def get(app: str) -> Pair:
        if app not in running:
            while running:
                running.popitem()[1].stop()
            running[app] = start_pair(app)
        return running[app]

    yield get
    while running:
        running.popitem()[1].stop()


# --- one exchange ---------------------------------------------------------------------------


def decided_headers(headers: list[tuple[str, str]]) -> tuple[tuple[str, str], ...]:
    """The headers the application chose, in a comparable order."""
    kept = []
    for name, value in headers:
        name = name.lower()
        if name in ("content-type", "allow", "vary", "location") or name.startswith(("access-control-", "x-")):
            kept.append((name, value))
    return tuple(sorted(kept))


@dataclass(frozen=True)
class HttpAnswer:
    status: int
    headers: tuple[tuple[str, str], ...]
    body: bytes
    content_length: str | None
    # What came after the answer, before the server closed (a HEAD body, a
    # body longer than declared).
    trailing: bytes


def send_http(server: Server, requests: tuple[Http, ...], pipelined: bool = False) -> list[HttpAnswer]:
    """One answer per request; the trailing bytes are those after the last."""
    wires = [request.wire(close=i == len(requests) - 1) for i, request in enumerate(requests)]
    answers = []
    with RawConnection(server.host, server.port, timeout=TIMEOUT) as conn:
        if pipelined:
            conn.send(b"".join(wires))
        for request, wire in zip(requests, wires):
            if not pipelined:
                conn.send(wire)
            response = conn.read_response(request.method == "HEAD")
            length = response.header("content-length")
            answers.append(HttpAnswer(response.status, decided_headers(response.headers), response.body, length, b""))
        trailing = conn.buffer
        try:
            while piece := conn.sock.recv(65536):
                trailing += piece
        except TimeoutError:
            raise AssertionError(f"still open {TIMEOUT} s after answering with Connection: close") from None
    answers[-1] = replace(answers[-1], trailing=trailing)
    return answers


def converse(server: Server, case: Ws) -> tuple:
    """("open", echoes, close code and reason) or ("refused", status, body)."""
    url = f"ws://{server.host}:{server.port}{case.path}"
    try:
        with connect(url, open_timeout=TIMEOUT, close_timeout=TIMEOUT, proxy=None, compression=None) as ws:
            echoes = []
            for message in case.messages:
                ws.send(message)
                try:
                    echoes.append(ws.recv(timeout=TIMEOUT))
                except ConnectionClosed as closed:
                    rcvd = closed.rcvd
                    return "open", echoes, None if rcvd is None else (rcvd.code, rcvd.reason)
            return "open", echoes, "still open"
    except InvalidStatus as refused:
        return "refused", refused.response.status_code, refused.response.body


def ask(server: Server, case):
    if isinstance(case, Http):
        return send_http(server, (case,))
    if isinstance(case, OneConnection):
        return send_http(server, case.requests, case.pipelined)
    return converse(server, case)


def assert_same_http(answers: list[HttpAnswer], references: list[HttpAnswer], server_page: bool = False) -> None:
    assert len(answers) == len(references)
    for answer, reference in zip(answers, references):
        assert answer.trailing == b"", "bytes after the answer"
        if server_page:
            assert answer.status == reference.status
            continue
        assert (answer.status, answer.headers, answer.body) == (reference.status, reference.headers, reference.body)
        # A length the application declared stands (uvicorn never adds one).
        if reference.content_length is not None:
            assert answer.content_length == reference.content_length


def matrix() -> list:
    return [pytest.param(name, case, id=f"{name}-{case.name}") for name, app in APPS.items()
            for case in [*COMMON, *app.extra]]


@pytest.mark.parametrize("app, case", matrix())
def test_quelm_answers_as_uvicorn(servers, app, case):
    pair = servers(app)
    reference = ask(pair.uvicorn, case)
    if isinstance(case, Http):
        assert not case.expect or reference[0].status in case.expect, f"uvicorn gave {reference}"
        assert reference[0].trailing == b""
    elif isinstance(case, OneConnection):
        assert reference[-1].trailing == b""
    elif case.accepted and APPS[app].websocket:
        assert reference == ("open", list(case.messages[:-1]), (4000, "")), reference
    else:
        assert reference[0] == "refused", reference
    assert pair.quelm is not None, pair.quelm_failure
    answer = ask(pair.quelm, case)
    if isinstance(case, (Http, OneConnection)):
        assert_same_http(answer, reference, getattr(case, "server_page", False))
    else:
        assert answer == reference
