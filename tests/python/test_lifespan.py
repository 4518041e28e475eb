"""The application's lifespan: startup before serving, its state in every
request, a failed startup, and applications that do not use the protocol.
Shutdown after the drain is checked by the Ctrl+C test in test_http_server."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import httpx
import pytest

from tests.python.support import ROOT, free_port, start_server


def test_startup_runs_first_and_its_state_reaches_each_request(serve):
    server = serve("tests.python.apps.lifespan_app:app")
    for _ in range(2):
        body = httpx.get(server.url + "/state").json()
        assert body == {"greeting": "hello from startup", "events": ["startup"]}


STARTUP_SCRIPT = textwrap.dedent(
    """
    import asyncio, json, os, signal, socket, sys, threading
    import quelm
    from quelm._lifespan import LifespanStartupFailed

    async def app(scope, receive, send):
        assert scope["type"] == "lifespan"
        await receive()
        print("startup begun", flush=True)
        if os.environ["STARTUP"] == "fails":
            await send({"type": "lifespan.startup.failed", "message": "database unreachable"})
        else:
            await asyncio.sleep(3600)

    signal.signal(signal.SIGINT, signal.default_int_handler)
    PORT = int(os.environ["PORT"])
    engine = quelm.QuelmEngine()
    report = {}
    try:
        engine.run(app, host="127.0.0.1", port=PORT, workers=2)
        report["raised"] = None
    except BaseException as e:
        report["raised"] = type(e).__name__
        report["message"] = str(e)
        report["runtime_error"] = isinstance(e, RuntimeError)
    # Nothing was served, and nothing is left running.
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
        report["listening"] = True
    except OSError:
        report["listening"] = False
    report["loop_threads"] = [t.name for t in threading.enumerate() if t.name.startswith("quelm-asyncio-loop-")]
    print(json.dumps(report), flush=True)
    """
)


def run_startup_script(startup: str, interrupt: bool):
    env = dict(os.environ, PYTHONPATH=ROOT, PORT=str(free_port()), STARTUP=startup)
    proc = subprocess.Popen([sys.executable, "-c", STARTUP_SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        assert proc.stdout.readline() == "startup begun\n"
        if interrupt:
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1]), err


@pytest.mark.parametrize(
    "startup, interrupt, raised, message",
    [
        ("fails", False, "LifespanStartupFailed", "Application startup failed: database unreachable"),
        # Ctrl+C while the startup is still under way.
        ("hangs", True, "KeyboardInterrupt", ""),
    ],
    ids=["failed", "interrupted"],
)
def test_a_startup_that_does_not_complete_makes_run_raise(startup, interrupt, raised, message):
    report, err = run_startup_script(startup, interrupt)
    assert report == {"raised": raised, "message": message, "runtime_error": raised == "LifespanStartupFailed",
                      "listening": False, "loop_threads": []}
    # The exception is the report: run printed nothing of its own.
    assert err == ""


def test_failed_startup_is_logged_once_and_raised():
    server = start_server("tests.python.apps.lifespan_app:failing_app", wait=False)
    out, err = server.wait(timeout=30)
    assert server.proc.returncode == 1
    assert out.count("Application startup failed") == 1
    assert "quelm._lifespan.LifespanStartupFailed: Application startup failed: " in err
    assert "database unreachable" in err
    assert "run returned" not in out


def test_application_without_lifespan_is_served():
    server = start_server("tests.python.apps.lifespan_app:no_lifespan_app", "--route", "GET:/", "--debug-logs")
    try:
        assert httpx.get(server.url + "/").text == "served without lifespan"
    finally:
        out, _ = server.stop()
    assert "Application does not use the lifespan protocol" in out
