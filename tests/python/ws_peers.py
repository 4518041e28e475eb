"""Quelm's command line and uvicorn serving the same application with the
same options, for WebSocket tests that run each case against both.

A case whose uvicorn row passes is known to test what it says; the quelm row
then shows whether Quelm does the same.
"""

import httpx
import pytest

from tests.python.support import Server, launch_peer

SERVERS = ("uvicorn", "quelm")
ECHO_APP = "tests.python.apps.ws_echo_app:app"
TIMEOUT = 10.0


@pytest.fixture(scope="module")
def peers():
    """peers(server, *options) -> that server running the echo application
    with those options, started once per module."""
    running: dict[tuple, Server] = {}

    def get(server: str, *options: str, app: str = ECHO_APP) -> Server:
        key = (server, app, options)
        if key not in running:
            started, failure = launch_peer(server, app, *options)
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
