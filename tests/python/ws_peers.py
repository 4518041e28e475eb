"""Quelm's command line and uvicorn serving the same application with the
same options, for WebSocket tests that run each case against both.

A case whose uvicorn row passes is known to test what it says; the quelm row
then shows whether Quelm does the same.
"""

import os
import subprocess
import sys
import tempfile

import httpx
import pytest

from tests.python.conftest import ROOT, Server, free_port, wait_for_port

SERVERS = ("uvicorn", "quelm")
ECHO_APP = "tests.python.apps.ws_echo_app:app"
TIMEOUT = 10.0


def launch(server: str, app: str, *options: str) -> tuple[Server | None, str]:
    """``python -m SERVER APP --port N OPTIONS`` in the repository: the server,
    or None and what it printed when it did not start listening."""
    port = free_port()
    stdout = tempfile.TemporaryFile(mode="w+")
    stderr = tempfile.TemporaryFile(mode="w+")
    path = os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, PYTHONPATH=path, NO_COLOR="1")
    proc = subprocess.Popen([sys.executable, "-m", server, app, "--host", "127.0.0.1", "--port", str(port), *options],
                            stdout=stdout, stderr=stderr, text=True, cwd=ROOT, env=env)
    started = Server(proc, "127.0.0.1", port, stdout, stderr)
    try:
        wait_for_port("127.0.0.1", port, proc)
    except RuntimeError as exc:
        out, err = started.stop()
        return None, f"{server} {' '.join(options)} did not start ({exc}):\n{out}{err}"
    return started, ""


@pytest.fixture(scope="module")
def peers():
    """peers(server, *options) -> that server running the echo application
    with those options, started once per module."""
    running: dict[tuple, Server] = {}

    def get(server: str, *options: str, app: str = ECHO_APP) -> Server:
        key = (server, app, options)
        if key not in running:
            started, failure = launch(server, app, *options)
            assert started is not None, failure
            running[key] = started
        return running[key]

    yield get
    for started in running.values():
        started.stop()


def app_events(server: Server, key: str) -> list[dict]:
    """The connect and disconnect events the echo kept for this key so far."""
    return httpx.get(f"{server.url}/events/{key}", timeout=TIMEOUT).json()


def app_events_by_prefix(server: Server, prefix: str) -> dict[str, list[dict]]:
    return httpx.get(f"{server.url}/events-by-prefix/{prefix}", timeout=TIMEOUT).json()
