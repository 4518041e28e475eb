"""Stopping the command line's server with SIGINT and SIGTERM."""

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import time

import httpx
import pytest

from support import free_port, wait_until_serving

APP = textwrap.dedent(
    """
    import asyncio, contextlib, os
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route

    @contextlib.asynccontextmanager
    async def lifespan(app):
        yield
        with open(os.environ["SHUTDOWN_MARKER"], "w") as marker:
            marker.write("lifespan shutdown ran")

    async def slow(request):
        await asyncio.sleep(float(request.query_params["seconds"]))
        return PlainTextResponse("done")

    app = Starlette(routes=[Route("/slow", slow)], lifespan=lifespan)
    """
)


@pytest.fixture
def server(tmp_path):
    (tmp_path / "slowapp.py").write_text(APP)
    marker = tmp_path / "marker"
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "quelm", "slowapp:app", "--port", str(port)],
        cwd=tmp_path,
        env=dict(os.environ, SHUTDOWN_MARKER=str(marker)),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    wait_until_serving(proc)
    yield proc, port, marker
    if proc.poll() is None:
        proc.kill()
    proc.communicate(timeout=10)


async def slow_requests(port, count, seconds, signal_after, proc, signals):
    async with httpx.AsyncClient(timeout=30) as client:
        calls = [
            asyncio.create_task(client.get(f"http://127.0.0.1:{port}/slow", params={"seconds": seconds}))
            for _ in range(count)
        ]
        await asyncio.sleep(signal_after)
        for sent in signals:
            proc.send_signal(sent)
            await asyncio.sleep(0.3)
        return await asyncio.gather(*calls, return_exceptions=True)


@pytest.mark.parametrize("first", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_under_load_answers_every_request_then_runs_the_lifespan_shutdown(server, first):
    proc, port, marker = server
    answers = asyncio.run(slow_requests(port, 8, 1.5, 0.5, proc, [first]))
    assert [getattr(answer, "text", answer) for answer in answers] == ["done"] * 8
    # Nothing is left open, so the drain does not wait its 30 s.
    assert proc.wait(timeout=15) == 0
    assert marker.read_text() == "lifespan shutdown ran"


def test_a_second_signal_ends_the_drain_at_once(server):
    proc, port, marker = server
    started = time.monotonic()
    answers = asyncio.run(slow_requests(port, 1, 60, 0.5, proc, [signal.SIGTERM, signal.SIGTERM]))
    assert proc.wait(timeout=15) == 0
    assert time.monotonic() - started < 30, "the drain waited for the hanging request"
    assert isinstance(answers[0], httpx.HTTPError)
    assert marker.read_text() == "lifespan shutdown ran"


def test_an_idle_server_stops_at_once_on_sigint(server):
    proc, port, marker = server
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=15) == 0
    assert marker.read_text() == "lifespan shutdown ran"
