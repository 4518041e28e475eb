"""--reload: an edited Python file restarts the server once."""

import signal
import subprocess
import sys
import textwrap
import time

import httpx

from support import free_port, wait_for_port

APP = textwrap.dedent(
    """
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route

    async def version(request):
        return PlainTextResponse("VERSION")

    app = Starlette(routes=[Route("/version", version)])
    """
)


def answer(port):
    try:
        return httpx.get(f"http://127.0.0.1:{port}/version", timeout=2).text
    except httpx.HTTPError:
        return None  # between the old server and the new one


def test_an_edited_file_restarts_the_server_once(tmp_path):
    source = tmp_path / "versioned.py"
    source.write_text(APP.replace("VERSION", "one"))
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "quelm", "versioned:app", "--port", str(port), "--reload", "--no-access-log"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        wait_for_port("127.0.0.1", port, proc)
        assert answer(port) == "one"
        source.write_text(APP.replace("VERSION", "two"))
        deadline = time.monotonic() + 30
        while answer(port) != "two" and time.monotonic() < deadline:
            time.sleep(0.1)
        assert answer(port) == "two"
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
        assert err.count("change(s), restarting") == 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)
