"""What the command line's serving options change: where requests are
routed, the limits users can set, and the event loop the app runs on."""

import concurrent.futures
import textwrap

import httpx
import pytest

from support import serve_command_line, stop_command_line, wait_for

APP = textwrap.dedent(
    """
    import asyncio, os
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route

    async def hello(request):
        return PlainTextResponse("the app's own hello")

    async def slow(request):
        open("started", "a").close()
        await asyncio.sleep(float(request.query_params["seconds"]))
        return PlainTextResponse("done")

    async def count(request):
        total = 0
        async for chunk in request.stream():
            total += len(chunk)
        return PlainTextResponse(str(total))

    async def loop(request):
        return PlainTextResponse(type(asyncio.get_running_loop()).__module__)

    async def not_found(request, exc):
        return PlainTextResponse("the app's own 404", status_code=404)

    app = Starlette(
        routes=[
            Route("/api/v1/hello", hello),
            Route("/slow", slow),
            Route("/count", count, methods=["POST"]),
            Route("/loop", loop),
        ],
        exception_handlers={404: not_found},
    )
    """
)

# The files served from (the app_dir fixture).
APP_FILES = {"optapp.py": APP}
NATIVE_HELLO = {"message": "Welcome to Quelm!"}
NATIVE_404 = {"detail": "Not Found"}


@pytest.fixture
def start(app_dir):
    started = []

    def _start(*options):
        proc, port = serve_command_line(app_dir, "optapp:app", "--no-access-log", *options)
        started.append(proc)
        return httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=60)

    yield _start
    for proc in started:
        stop_command_line(proc)


def answer(response):
    content_type = response.headers.get("content-type", "")
    return response.status_code, response.json() if content_type.startswith("application/json") else response.text


# routing options, then (path, answer) for each request
ROUTING = [
    ([], [("/api/v1/hello", (200, "the app's own hello")), ("/nowhere", (404, "the app's own 404"))]),
    (["--routing", "app"], [("/nowhere", (404, "the app's own 404"))]),
    (["--routing", "native"], [("/api/v1/hello", (200, NATIVE_HELLO)), ("/nowhere", (404, NATIVE_404)),
                               ("/loop", (200, "asyncio.unix_events"))]),
]


@pytest.mark.parametrize("options, requests", ROUTING)
def test_every_request_reaches_the_app_unless_routing_is_native(start, options, requests):
    with start(*options) as client:
        assert [(path, answer(client.get(path))) for path, _ in requests] == requests


def body_of(size, piece=1 << 20):
    """`size` bytes sent in pieces, chunked."""
    whole, rest = divmod(size, piece)
    for _ in range(whole):
        yield b"x" * piece
    if rest:
        yield b"x" * rest


MIB = 1 << 20

# body limit options, then (bytes sent, answer)
BODY_LIMITS = [
    (["--limit-request-body", "1000"], [(1000, (200, "1000")), (1001, (413, None))]),
    (["--limit-request-body", "0"], [(129 * MIB, (200, str(129 * MIB)))]),
    ([], [(2 * MIB, (200, str(2 * MIB)))]),
]


@pytest.mark.parametrize("options, posts", BODY_LIMITS, ids=["1000", "none", "default"])
def test_the_body_limit_is_the_one_set(start, options, posts):
    with start(*options) as client:
        for size, (status, text) in posts:
            response = client.post("/count", content=body_of(size))
            assert response.status_code == status, size
            if text is not None:
                assert response.text == text


def test_a_response_started_late_is_answered_500_only_past_the_limit_set(start):
    with start("--timeout-response-start", "1") as client:
        assert client.get("/slow", params={"seconds": 3}).status_code == 500
        assert answer(client.get("/slow", params={"seconds": 0})) == (200, "done")


def test_a_long_poll_past_30_seconds_is_answered_by_default(start):
    with start() as client:
        assert answer(client.get("/slow", params={"seconds": 31})) == (200, "done")


def test_requests_past_the_concurrency_limit_get_503(start, tmp_path):
    with start("--limit-concurrency", "1") as client, concurrent.futures.ThreadPoolExecutor(1) as pool:
        held = pool.submit(client.get, "/slow", params={"seconds": 2})
        wait_for(lambda: (tmp_path / "started").exists(), "the held request to start", timeout=20)
        refused = client.get("/api/v1/hello")
        assert (refused.status_code, refused.text) == (503, "Service Unavailable")
        assert answer(held.result()) == (200, "done")
        assert answer(client.get("/api/v1/hello")) == (200, "the app's own hello")


@pytest.mark.parametrize(
    "options, module",
    [([], "asyncio.unix_events"), (["--loop", "auto"], "asyncio.unix_events"),
     (["--loop", "asyncio"], "asyncio.unix_events"), (["--loop", "uvloop"], "uvloop")],
)
def test_the_app_runs_on_the_loop_asked_for(start, options, module):
    with start(*options, "--loops", "2") as client:
        # A new connection each time, so that both loops are asked.
        seen = {client.get("/loop", headers={"connection": "close"}).text for _ in range(4)}
    assert seen == {module}
