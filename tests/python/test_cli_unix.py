"""Serving on a Unix socket with --uds."""

import os
import socket
import textwrap
import time

import httpx
import pytest

from support import run_command_line, start_command_line, stop_command_line

APP = textwrap.dedent(
    """
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse
    from starlette.routing import Route

    async def scope(request):
        s = request.scope
        return JSONResponse({"client": s["client"], "server": s["server"], "scheme": s["scheme"]})

    app = Starlette(routes=[Route("/scope", scope)])
    """
)

# The files served from (the app_dir fixture).
APP_FILES = {"udsapp.py": APP}


def wait_for_socket(path, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited early with status {proc.returncode}: {proc.stderr.read()}")
        try:
            with socket.socket(socket.AF_UNIX) as probe:
                probe.connect(str(path))
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(path)


def start(app_dir, path, *options):
    proc = start_command_line(app_dir, "udsapp:app", "--uds", str(path), *options)
    wait_for_socket(path, proc)
    return proc


def get(path, url="http://localhost/scope", **kwargs):
    with httpx.Client(transport=httpx.HTTPTransport(uds=str(path)), timeout=10) as client:
        return client.get(url, **kwargs)


@pytest.fixture
def sock_path(tmp_path):
    # Short: a Unix socket path is limited to about 100 bytes.
    directory = tmp_path / "s"
    directory.mkdir()
    return directory / "app.sock"


def test_scope_startup_line_access_log_and_cleanup(app_dir, sock_path):
    proc = start(app_dir, sock_path)
    try:
        seen = get(sock_path).json()
        assert oct(os.stat(sock_path).st_mode & 0o777) == oct(0o666)
    finally:
        out, err = stop_command_line(proc)
    # As other ASGI servers report a Unix peer: no client, the path as server.
    assert seen == {"client": None, "server": [str(sock_path), None], "scheme": "http"}
    assert f"Quelm running on unix:{sock_path}" in err
    assert 'unix - "GET /scope HTTP/1.1" 200' in out
    assert proc.returncode == 0
    assert not sock_path.exists()


def test_proxy_headers_are_believed_over_the_socket(app_dir, sock_path):
    proc = start(app_dir, sock_path, "--proxy-headers")
    try:
        seen = get(sock_path, headers={"x-forwarded-for": "203.0.113.7", "x-forwarded-proto": "https"}).json()
    finally:
        stop_command_line(proc)
    assert seen["client"] == ["203.0.113.7", 0]
    assert seen["scheme"] == "https"


def stale_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))  # closed without unlinking: the file stays behind


def test_a_stale_socket_file_is_replaced(app_dir, sock_path):
    stale_socket(sock_path)
    proc = start(app_dir, sock_path)
    try:
        assert get(sock_path).status_code == 200
    finally:
        stop_command_line(proc)


def live_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.listen()
    return s


def regular_file(path):
    path.write_text("not a socket")


@pytest.mark.parametrize(
    "occupy, message",
    [(live_socket, "is in use by a running server"), (regular_file, "exists and is not a socket")],
    ids=["live socket", "regular file"],
)
def test_a_path_in_use_is_refused_and_left_alone(app_dir, sock_path, occupy, message):
    holder = occupy(sock_path)
    try:
        done = run_command_line(app_dir, "udsapp:app", "--uds", str(sock_path))
        assert done.returncode == 1
        assert message in done.stderr
        assert sock_path.exists()
    finally:
        if holder is not None:
            holder.close()


def test_two_worker_processes_share_the_socket(app_dir, sock_path):
    proc = start(app_dir, sock_path, "--workers", "2")
    try:
        assert get(sock_path).json()["server"] == [str(sock_path), None]
    finally:
        _, err = stop_command_line(proc)
    assert f"Quelm running on unix:{sock_path} (2 workers" in err
    assert not sock_path.exists()


@pytest.mark.parametrize(
    "options",
    [["--fd", "3"], ["--ssl-certfile", "cert.pem"]],
    ids=["with --fd", "with TLS"],
)
def test_combinations_that_cannot_work_are_refused(app_dir, sock_path, options):
    done = run_command_line(app_dir, "udsapp:app", "--uds", str(sock_path), *options)
    assert done.returncode == 2
    assert "cannot be combined" in done.stderr
