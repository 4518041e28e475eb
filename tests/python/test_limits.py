"""The limits a caller sets with _set_limits: the time to the response
start, the request body size and the requests served at once."""

import time

import httpx
import pytest

from quelm import QuelmEngine
from tests.python.support import start_server
from tests.python.rawhttp import RawConnection

APP = "tests.python.apps.limits_app:app"
MIB = 1024 * 1024


@pytest.fixture
def limited():
    started = []

    def _start(limits: str):
        server = start_server(APP, "--workers", "1", "--routing", "app", "--limits", limits)
        started.append(server)
        return server

    yield _start
    for server in started:
        server.stop()


@pytest.mark.parametrize(
    "limits, seconds, status",
    [
        ("0.5", 1.5, 500),
        ("2", 0.2, 200),
        # None, or 0 as for the other limits: as long as the application takes.
        ("none", 1.5, 200),
        ("0", 1.5, 200),
    ],
)
def test_response_start_timeout(limited, limits, seconds, status):
    server = limited(f"{limits},0,0")
    response = httpx.get(server.url + "/sleep", params={"s": seconds}, timeout=30)
    assert response.status_code == status


def chunks(total: int, size: int = MIB):
    sent = 0
    while sent < total:
        piece = min(size, total - sent)
        yield b"b" * piece
        sent += piece


@pytest.mark.parametrize(
    "body_limit, size, status",
    [
        (1000, 1000, 200),
        (1000, 1001, 413),
        # 0: no limit, past the default of 128 MiB.
        (0, 129 * MIB, 200),
    ],
)
@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_body_size_limit(limited, body_limit, size, status, framing):
    server = limited(f"none,{body_limit},0")
    if framing == "length":
        content, headers = chunks(size), {"content-length": str(size)}
    else:
        content, headers = chunks(size), {}
    response = httpx.post(server.url + "/count", content=content, headers=headers, timeout=60)
    assert response.status_code == status
    if status == 200:
        assert response.text == str(size)


def test_requests_over_the_concurrency_limit_get_503(limited):
    server = limited("none,0,1")
    with RawConnection("127.0.0.1", server.port, timeout=30) as holder:
        holder.send(b"GET /hold?s=3 HTTP/1.1\r\nHost: t\r\n\r\n")
        data = b""

        def read_until(marker):
            nonlocal data
            while marker not in data:
                piece = holder.sock.recv(4096)
                assert piece, data  # closed before the marker came
                data += piece

        read_until(b"held")
        refused = httpx.get(server.url + "/other")
        assert (refused.status_code, refused.text) == (503, "Service Unavailable")
        assert refused.headers["content-type"] == "text/plain; charset=utf-8"
        read_until(b"and done")
    # The held request is over: requests are served again.
    deadline = time.monotonic() + 10
    while (status := httpx.get(server.url + "/other").status_code) != 200:
        assert status == 503 and time.monotonic() < deadline
        time.sleep(0.05)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((-1.0, 0, 0), ValueError, "response_start_timeout"),
        ((86400.0 * 366, 0, 0), ValueError, "response_start_timeout"),
        ((float("nan"), 0, 0), ValueError, "response_start_timeout"),
        ((None, -1, 0), OverflowError, "max_body_size"),
        ((None, 0, -1), OverflowError, "max_concurrency"),
        (("30", 0, 0), TypeError, "response_start_timeout"),
    ],
)
def test_limits_out_of_range_are_refused(args, error, message):
    with pytest.raises(error, match=message):
        QuelmEngine()._set_limits(*args)
