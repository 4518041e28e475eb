"""What the engine routes natively and what it leaves to the application:
unknown methods, paths served under other methods, percent-decoded paths."""

import json

import pytest

from tests.python.support import serving, start_server
from tests.python.rawhttp import RawConnection

NATIVE_HEADERS = [("content-type", "application/json")]
NOT_IMPLEMENTED = b'{"detail":"Not Implemented"}'
BAD_REQUEST = b'{"detail":"Bad Request"}'
NOT_FOUND = b'{"detail":"Not Found"}'
NINE = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "TRACE", "CONNECT"]


def send(server, method: str, target: str, *headers: tuple[str, str]):
    head = f"{method} {target} HTTP/1.1\r\nHost: t\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    with RawConnection("127.0.0.1", server.port) as conn:
        conn.send(head.encode("utf-8"))
        return conn.read_response(head_request=method == "HEAD")


@pytest.fixture(scope="module")
def scope_server():
    """A bare ASGI app that answers with its scope, on a few native routes."""
    yield from serving("tests.python.apps.raw_app:scope_app", "--route", "GET:/things/{thing}",
                       "--route", "POST:/forms", "--route", "GET:/files/{rest:path}",
                       "--route", "GET:/caf\u00e9/{word}")


@pytest.fixture(scope="module")
def routing_server():
    yield from serving("tests.python.apps.routing_app:app")


def scope_of(response) -> dict:
    assert response.status == 200, response.body
    return json.loads(response.body)


# --- methods ----------------------------------------------------------------------------------


@pytest.mark.parametrize("method", NINE)
def test_the_nine_methods_reach_the_application_as_sent(scope_server, method):
    # Only GET has a route of its own on this path; the others are served
    # because the path is.
    response = send(scope_server, method, "/things/7")
    if method == "HEAD":
        assert response.status == 200 and response.body == b""
        return
    dump = scope_of(response)
    assert dump["method"] == method
    assert dump["path_params"] == {"thing": "7"}


@pytest.mark.parametrize("method", ["PURGE", "PROPFIND", "FOO", "get", "Post", "options"])
@pytest.mark.parametrize("target, reaches_app", [("/things/7", True), ("/nowhere", False)])
def test_extension_methods_reach_the_application_where_a_route_takes_the_path(scope_server, method, target,
                                                                               reaches_app):
    with RawConnection("127.0.0.1", scope_server.port) as conn:
        conn.send(f"{method} {target} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        response = conn.read_response()
        # The connection stays usable.
        conn.send(b"GET /things/8 HTTP/1.1\r\nHost: t\r\n\r\n")
        after = conn.read_response()
    if reaches_app:
        # As sent, case and all: "get" is a method of its own, not GET.
        dump = scope_of(response)
        assert dump["method"] == method
        assert dump["path_params"] == {"thing": "7"}
    else:
        assert (response.status, response.reason, response.body) == (501, "Not Implemented", NOT_IMPLEMENTED)
        assert response.header("content-type") == "application/json"
    assert scope_of(after)["path_params"] == {"thing": "8"}


PREFLIGHT = (("Origin", "https://example.org"), ("Access-Control-Request-Method", "GET"))


def handled(status: int, method: str) -> bytes:
    """The body written by the application's own exception handler."""
    return json.dumps({"handled": status, "method": method}, separators=(",", ":")).encode()


@pytest.mark.parametrize(
    "method, target, headers, status, expected_headers, body",
    [
        # CORSMiddleware answers the preflight itself.
        ("OPTIONS", "/items/3", PREFLIGHT, 200, {"access-control-allow-origin": "https://example.org"}, b"OK"),
        ("OPTIONS", "/items/3", (), 405, {"allow": "GET"}, handled(405, "OPTIONS")),
        ("DELETE", "/items/3", (), 405, {"allow": "GET"}, handled(405, "DELETE")),
        ("PUT", "/items", (), 405, {"allow": "POST"}, handled(405, "PUT")),
        # A FastAPI GET route does not take HEAD; one that lists it does.
        ("HEAD", "/items/3", (), 405, {"allow": "GET"}, b""),
        ("HEAD", "/page", (), 200, {"x-method": "HEAD", "content-length": "9"}, b""),
        # GET /api/v1/hello is answered natively only where a GET route takes
        # it; here only POST does.
        ("GET", "/api/v1/hello", (), 405, {"allow": "POST"}, handled(405, "GET")),
    ],
    ids=["cors-preflight", "options", "delete-on-get", "put-on-post", "head-on-get", "head-listed", "hello-on-post"],
)
def test_served_path_under_another_method_reaches_the_application(routing_server, method, target, headers, status,
                                                                   expected_headers, body):
    response = send(routing_server, method, target, *headers)
    assert response.status == status
    for name, value in expected_headers.items():
        assert response.header(name) == value, name
    assert response.body == body


def test_path_no_route_takes_gets_native_404(routing_server):
    for method in ("GET", "OPTIONS", "DELETE"):
        response = send(routing_server, method, "/nowhere/at/all")
        assert (response.status, response.body) == (404, NOT_FOUND), method


# --- percent-decoded paths --------------------------------------------------------------------


@pytest.mark.parametrize(
    "target, path, raw_path, params",
    [
        ("/things/a%20b", "/things/a b", "/things/a%20b", {"thing": "a b"}),
        ("/things/caf%C3%A9?x=%20", "/things/caf\u00e9", "/things/caf%C3%A9", {"thing": "caf\u00e9"}),
        ("/things/%E2%98%83", "/things/\u2603", "/things/%E2%98%83", {"thing": "\u2603"}),
        ("/things/a+b%2B", "/things/a+b+", "/things/a+b%2B", {"thing": "a+b+"}),
        ("/things/%2541", "/things/%41", "/things/%2541", {"thing": "%41"}),
        ("/files/a%2Fb/c", "/files/a/b/c", "/files/a%2Fb/c", {"rest": "a/b/c"}),
        ("/caf%C3%A9/x", "/caf\u00e9/x", "/caf%C3%A9/x", {"word": "x"}),
        ("/CAF%c3%a9/y", "/CAF\u00e9/y", "/CAF%c3%a9/y", {"word": "y"}),
        ("/things/plain", "/things/plain", "/things/plain", {"thing": "plain"}),
        ("http://example.com/things/%37?q", "/things/7", "/things/%37", {"thing": "7"}),
    ],
)
def test_path_is_decoded_and_raw_path_kept(scope_server, target, path, raw_path, params):
    dump = scope_of(send(scope_server, "GET", target))
    assert dump["path"] == path
    assert dump["raw_path"] == raw_path
    assert dump["types"]["raw_path"] == "bytes"
    assert dump["path_params"] == params


@pytest.mark.parametrize(
    "target",
    ["/things/%zz", "/things/%4", "/things/%", "/things/%G0", "/things/%FF", "/things/%C3%28", "/things/%C0%AF",
     "/things/%ED%A0%80", "/nowhere/%zz"],
)
def test_undecodable_path_gets_native_400(scope_server, target):
    with RawConnection("127.0.0.1", scope_server.port) as conn:
        conn.send(f"GET {target} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        response = conn.read_response()
        conn.send(b"GET /things/9 HTTP/1.1\r\nHost: t\r\n\r\n")
        after = conn.read_response()
    assert (response.status, response.body) == (400, BAD_REQUEST)
    assert response.header("content-type") == "application/json"
    assert scope_of(after)["path_params"] == {"thing": "9"}


def test_escaped_slash_does_not_fill_a_one_segment_parameter(scope_server):
    assert (send(scope_server, "GET", "/things/a%2Fb").status, send(scope_server, "GET", "/things/a%2Fb").body) == (
        404, NOT_FOUND)


@pytest.mark.parametrize(
    "target, expected",
    [
        ("/items/a%20b", {"method": "GET", "path": "/items/a b", "raw_path": "/items/a%20b",
                          "params": {"item_id": "a b"}}),
        ("/caf%C3%A9/cr%C3%A8me", {"method": "GET", "path": "/caf\u00e9/cr\u00e8me", "raw_path": "/caf%C3%A9/cr%C3%A8me",
                                   "params": {"word": "cr\u00e8me"}}),
        ("/files/a%2Fb", {"method": "GET", "path": "/files/a/b", "raw_path": "/files/a%2Fb",
                          "params": {"rest": "a/b"}}),
    ],
)
def test_application_routes_on_the_decoded_path(routing_server, target, expected):
    response = send(routing_server, "GET", target)
    assert response.status == 200
    assert json.loads(response.body) == expected


# --- application shapes under native routing ----------------------------------------------------

SHAPES = "tests.python.apps.shapes_app"
APP_NOT_FOUND = b'{"detail":"Not Found"}'


@pytest.fixture(scope="module")
def shape_server():
    """One server per (application, routing), started when first asked for."""
    started: dict[tuple[str, str | None], object] = {}

    def _server(app: str, routing: str | None):
        if (app, routing) not in started:
            extra = ("--workers", "1") + (("--routing", routing) if routing else ())
            started[(app, routing)] = start_server(f"{SHAPES}:{app}", *extra)
        return started[(app, routing)]

    yield _server
    for server in started.values():
        server.stop()


def request(server, method: str, target: str, host: str = "t"):
    with RawConnection("127.0.0.1", server.port) as conn:
        conn.send(f"{method} {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        return conn.read_response(head_request=method == "HEAD")


# app, routing (None: run()'s default), method, target, Host, status, body, answered by the application
SHAPE_CASES = [
    # Included routers are read through, with and without a prefix and nested: what they do not
    # take keeps the native 404.
    ("included", None, "GET", "/items/3", "t", 200, b'{"item_id":3}', True),
    ("included", None, "GET", "/v1/items/3", "t", 200, b'{"item_id":3}', True),
    ("included", None, "GET", "/nested/inner/deep", "t", 200, b'{"deep":true}', True),
    ("included", None, "GET", "/v1/nested/inner/deep", "t", 200, b'{"deep":true}', True),
    ("included", None, "GET", "/nowhere", "t", 404, APP_NOT_FOUND, False),
    # Routes added by the lifespan startup are read after it.
    ("startup_routes", None, "GET", "/late", "t", 200, b'{"late":true}', True),
    ("startup_routes", None, "GET", "/early", "t", 200, b'{"early":true}', True),
    ("startup_routes", None, "GET", "/nowhere", "t", 404, APP_NOT_FOUND, False),
    # Entries that cannot be read exactly leave every unknown path to the application.
    ("hosted", None, "GET", "/hosted", "api.example.org", 200, b"hosted", True),
    ("hosted", None, "GET", "/plain", "t", 200, b"plain", True),
    ("hosted", None, "GET", "/nowhere", "t", 404, b"Not Found", True),
    ("every_method", None, "PATCH", "/asgi", "t", 200, b"any method: PATCH", True),
    ("every_method", None, "GET", "/nowhere", "t", 404, b"Not Found", True),
    ("purge", None, "GET", "/cache", "t", 200, b'{"cache":"ok"}', True),
    ("purge", None, "PURGE", "/cache", "t", 200, b'{"cache":"ok"}', True),
    ("purge", None, "GET", "/nowhere", "t", 404, APP_NOT_FOUND, True),
    # No routes to read at all (a bare callable, or an application wrapped in middleware):
    # native routing serves only what was added by hand, the application's routing all of it.
    ("raw", None, "GET", "/anything", "t", 404, APP_NOT_FOUND, False),
    ("raw", "app", "GET", "/anything", "t", 200, b"raw /anything", True),
    ("raw", "app", "GET", "/missing", "t", 404, b"raw /missing", True),
    ("wrapped", None, "GET", "/v1/items/3", "t", 404, APP_NOT_FOUND, False),
    ("wrapped", "app", "GET", "/v1/items/3", "t", 200, b'{"item_id":3}', True),
    ("wrapped", "app", "GET", "/nowhere", "t", 404, APP_NOT_FOUND, True),
    # The greeting is native only under native routing.
    ("own_hello", None, "GET", "/api/v1/hello", "t", 200, b"Welcome to Quelm!", False),
    ("own_hello", "app", "GET", "/api/v1/hello", "t", 200, b'{"hello":"from the application"}', True),
    ("included", "app", "GET", "/nowhere", "t", 404, APP_NOT_FOUND, True),
    ("included", "native", "GET", "/nowhere", "t", 404, APP_NOT_FOUND, False),
]


@pytest.mark.parametrize("app, routing, method, target, host, status, body, by_app", SHAPE_CASES)
def test_application_shapes_get_the_applications_answers(shape_server, app, routing, method, target, host, status,
                                                         body, by_app):
    response = request(shape_server(app, routing), method, target, host)
    assert response.status == status, response.body
    assert body in response.body
    assert (response.header("x-app") == "seen") == by_app, response.headers
