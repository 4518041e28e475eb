"""What the command line logs: one access line per request (on standard
output), the level filter, the start-up line with the address actually
bound, and the tracebacks of what the application raised (server lines, on
standard error)."""

import http.client
import re
import signal
import socket
import subprocess
import textwrap

import pytest

from support import (communicate_all, free_port, read_stderr_until, start_command_line, wait_for_port,
                     wait_until_serving)

APP = textwrap.dedent(
    """
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse, PlainTextResponse, StreamingResponse
    from starlette.routing import Route

    async def item(request):
        return JSONResponse({"id": request.path_params["id"], "q": request.query_params.get("q")})

    async def echo(request):
        return PlainTextResponse(await request.body())

    async def stream(request):
        async def parts():
            for part in (b"one,", b"two,", b"three"):
                yield part
        return StreamingResponse(parts())

    app = Starlette(routes=[
        Route("/items/{id}", item),
        Route("/echo", echo, methods=["POST"]),
        Route("/stream", stream),
    ])
    """
)

# A route that raises, and lifespans that raise where they start, where they
# end, or because they speak only HTTP.
FAILING_APPS = textwrap.dedent(
    """
    from contextlib import asynccontextmanager

    from fastapi import FastAPI

    app = FastAPI()

    @app.get("/boom")
    async def boom():
        raise ValueError("boom")

    @asynccontextmanager
    async def unreachable(app):
        raise RuntimeError("database unreachable")
        yield

    startup_raises = FastAPI(lifespan=unreachable)

    async def shutdown_raises(scope, receive, send):
        if scope["type"] == "lifespan":
            await receive()
            await send({"type": "lifespan.startup.complete"})
            await receive()
            raise RuntimeError("cannot flush the cache")
        await app(scope, receive, send)

    async def http_only(scope, receive, send):
        if scope["type"] != "http":
            raise ValueError(f"unexpected scope {scope['type']}")
        await app(scope, receive, send)
    """
)

# The files served from (the app_dir fixture).
APP_FILES = {"logapp.py": APP, "failapp.py": FAILING_APPS}

ACCESS_LINE = re.compile(
    r'^\S+Z +INFO quelm_core::access: (?P<client>\S+) - "(?P<request>[^"]*)" (?P<status>\d{3}) (?P<bytes>\d+) '
    r"(?P<ms>\d+\.\d)ms$"
)
STARTUP_LINE = re.compile(r"INFO \S+: Quelm running on http://127\.0\.0\.1:(\d+) \(1 workers, press CTRL\+C to quit\)$")

# method, target, body, status
REQUESTS = [
    ("GET", "/items/1?q=x", None, 200),
    ("POST", "/echo", b"posted body", 200),
    ("GET", "/nowhere", None, 404),
    ("GET", "/stream", None, 200),
]


def start(app_dir, *args, port=None, app="logapp:app", pass_fds=()):
    address = [] if port is None else ["--port", str(port)]
    return start_command_line(app_dir, app, *address, *args, pass_fds=pass_fds)


def end(proc, interrupt=True):
    """Stops the server with SIGINT (or lets it end by itself); its standard
    output and standard error once it has ended."""
    if interrupt:
        proc.send_signal(signal.SIGINT)
    try:
        return communicate_all(proc, timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate(timeout=10)
        raise


def stop(proc):
    """Stops the server with SIGINT; the lines of its standard output and of
    its standard error once it has ended."""
    out, err = end(proc)
    return out.splitlines(), err.splitlines()


def send(port, method, target, body):
    """One request on its own connection: (client address, status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, target, body=body)
        client = "{}:{}".format(*conn.sock.getsockname())
        response = conn.getresponse()
        return client, response.status, response.read()
    finally:
        conn.close()


def test_one_access_line_per_request_with_its_fields(app_dir):
    port = free_port()
    proc = start(app_dir, port=port)
    try:
        wait_for_port("127.0.0.1", port, proc)
        sent = [(method, target, *send(port, method, target, body)) for method, target, body, _ in REQUESTS]
    finally:
        lines, _ = stop(proc)
    access = [m.groupdict() for m in map(ACCESS_LINE.match, lines) if m]
    assert [(a["client"], a["request"], int(a["status"]), int(a["bytes"])) for a in access] == [
        (client, f"{method} {target} HTTP/1.1", status, len(body)) for method, target, client, status, body in sent
    ]
    assert [status for _, _, _, status, _ in sent] == [status for *_, status in REQUESTS]
    assert all(float(a["ms"]) >= 0.0 for a in access)


@pytest.mark.parametrize(
    "args, access_logged, info_shown",
    [
        ([], True, True),
        (["--no-access-log"], False, True),
        (["--log-level", "debug"], True, True),
        (["--log-level", "warning"], False, False),
        (["--log-level", "error", "--access-log"], False, False),
    ],
)
def test_log_level_and_access_log_switch(app_dir, args, access_logged, info_shown):
    port = free_port()
    proc = start(app_dir, *args, port=port)
    try:
        wait_for_port("127.0.0.1", port, proc)
        _, status, _ = send(port, "GET", "/items/7", None)
        assert status == 200
    finally:
        out, err = stop(proc)
    assert any(ACCESS_LINE.match(line) for line in out) == access_logged
    # Access lines alone on standard output, the server's on standard error.
    assert [line for line in out if not ACCESS_LINE.match(line)] == []
    assert not any(ACCESS_LINE.match(line) for line in err)
    assert any(" INFO " in line for line in err) == info_shown
    assert any(f"QUELM engine listening on 127.0.0.1:{port} " in line for line in err) == info_shown
    assert any(STARTUP_LINE.search(line) for line in err) == info_shown


def test_startup_line_shows_the_port_chosen_for_port_zero(app_dir):
    proc = start(app_dir, port=0)
    try:
        port = int(read_stderr_until(proc, STARTUP_LINE).group(1))
        assert port != 0
        _, status, body = send(port, "GET", "/items/3", None)
        assert (status, body) == (200, b'{"id":"3","q":null}')
    finally:
        stop(proc)


def test_a_socket_passed_by_hand_gets_the_startup_line_with_its_address(app_dir):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        port = listener.getsockname()[1]
        proc = start(app_dir, "--fd", str(listener.fileno()), pass_fds=(listener.fileno(),))
        try:
            assert int(read_stderr_until(proc, STARTUP_LINE).group(1)) == port
            _, status, body = send(port, "GET", "/items/5", None)
            assert (status, body) == (200, b'{"id":"5","q":null}')
        finally:
            stop(proc)


@pytest.mark.parametrize("level, shown", [("info", True), ("critical", False)])
def test_a_route_that_raises_shows_its_traceback(app_dir, level, shown):
    port = free_port()
    proc = start(app_dir, "--log-level", level, port=port, app="failapp:app")
    try:
        wait_for_port("127.0.0.1", port, proc)
        assert send(port, "GET", "/boom", None)[1] == 500
    finally:
        terminal = "\n".join(end(proc))
    for text in ("Exception in ASGI application", "Traceback (most recent call last):", "ValueError: boom"):
        assert (text in terminal) == shown, text
    if shown:
        assert 'failapp.py", line' in terminal and "in boom" in terminal


LIFESPAN_TRACEBACK = re.compile(r"^\S+Z DEBUG _quelm_engine::lifespan: Traceback \(most recent call last\):$")


def lifespan_traceback(lines):
    """The traceback logged under the lifespan target at debug level: the
    lines that follow its first line up to the next log line, or None."""
    for index, line in enumerate(lines):
        if LIFESPAN_TRACEBACK.match(line):
            rest = lines[index + 1 :]
            cut = next((i for i, later in enumerate(rest) if re.match(r"^\S+Z ", later)), len(rest))
            return rest[:cut]
    return None


# app, whether it serves, the line logged at every level, the traceback's last line
LIFESPAN_FAILURES = [
    pytest.param(
        # Starlette answers "startup failed" with a message before it raises.
        "failapp:startup_raises",
        False,
        "ERROR _quelm_engine::lifespan: Application startup failed: Traceback (most recent call last):",
        "RuntimeError: database unreachable",
        id="startup",
    ),
    pytest.param(
        "failapp:shutdown_raises",
        True,
        "ERROR _quelm_engine::lifespan: Application shutdown failed: RuntimeError: cannot flush the cache",
        "RuntimeError: cannot flush the cache",
        id="shutdown",
    ),
    pytest.param(
        "failapp:http_only",
        True,
        " INFO _quelm_engine::lifespan: Application does not use the lifespan protocol",
        "ValueError: unexpected scope lifespan",
        id="no-lifespan",
    ),
]


@pytest.mark.parametrize("level", ["info", "debug"])
@pytest.mark.parametrize("app, serves, logged, raised", LIFESPAN_FAILURES)
def test_a_lifespan_that_raises_shows_its_traceback_at_debug(app_dir, level, app, serves, logged, raised):
    port = free_port()
    proc = start(app_dir, "--log-level", level, port=port, app=app)
    try:
        if serves:
            wait_until_serving(proc)
    finally:
        _, err = end(proc, interrupt=serves)
    lines = err.splitlines()
    assert any(line.endswith(logged) for line in lines), err
    traceback = lifespan_traceback(lines)
    if level == "info":
        assert traceback is None and " DEBUG " not in err, err
        return
    assert traceback is not None, err
    assert traceback[-1] == raised
    assert any(line.strip().startswith('File "') and "failapp.py" in line for line in traceback), err
