"""The application's lifespan: startup before serving, its state in every
request, a failed startup, and applications that do not use the protocol.
Shutdown after the drain is checked by the Ctrl+C test in test_http_server."""

import httpx

from tests.python.conftest import start_server


def test_startup_runs_first_and_its_state_reaches_each_request(serve):
    server = serve("tests.python.apps.lifespan_app:app")
    for _ in range(2):
        body = httpx.get(server.url + "/state").json()
        assert body == {"greeting": "hello from startup", "events": ["startup"]}


def test_failed_startup_serves_nothing_and_says_why():
    server = start_server("tests.python.apps.lifespan_app:failing_app", wait=False)
    out, err = server.wait(timeout=30)
    assert "Application startup failed" in err
    assert "database unreachable" in err
    assert "run returned None" in out
    assert server.proc.returncode == 0


def test_application_without_lifespan_is_served():
    server = start_server("tests.python.apps.lifespan_app:no_lifespan_app", "--route", "GET:/", "--debug-logs")
    try:
        assert httpx.get(server.url + "/").text == "served without lifespan"
    finally:
        out, _ = server.stop()
    assert "Application does not use the lifespan protocol" in out
