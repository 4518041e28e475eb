"""The command line, run as users run it: ``python -m quelm MODULE:ATTR``."""

import signal
import socket
import subprocess
import sys
import textwrap

import httpx
import pytest

from conftest import free_port, run_command_line, start_command_line, wait_for_port

APP = textwrap.dedent(
    """
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route

    async def hello(request):
        return PlainTextResponse("hello " + request.query_params.get("name", "?"))

    def make_app():
        return Starlette(routes=[Route("/hello", hello)])

    app = make_app()
    """
)


@pytest.fixture
def app_dir(tmp_path):
    (tmp_path / "myapp.py").write_text(APP)
    (tmp_path / "broken.py").write_text("raise RuntimeError('boom at import')\n")
    (tmp_path / "needs_dep.py").write_text("import not_installed_anywhere\napp = None\n")
    return tmp_path


def test_version_and_help(tmp_path):
    version = run_command_line(tmp_path, "--version")
    assert version.returncode == 0
    assert version.stdout.startswith("quelm ")
    usage = run_command_line(tmp_path, "--help")
    assert usage.returncode == 0
    for option in ("--host", "--port", "--fd", "--loops", "--factory", "--log-level"):
        assert option in usage.stdout


@pytest.mark.parametrize(
    "target, message",
    [
        ("nowhere:app", 'Error: Could not import module "nowhere".'),
        ("myapp:missing", 'Error: Attribute "missing" not found in module "myapp".'),
        ("myapp", 'Error: Import string "myapp" must be in format "<module>:<attribute>".'),
        ("broken:app", 'Error: Error loading module "broken": RuntimeError: boom at import'),
        (
            "needs_dep:app",
            "Error: Error loading module \"needs_dep\": ModuleNotFoundError: No module named 'not_installed_anywhere'",
        ),
    ],
)
def test_an_app_that_cannot_be_loaded_is_one_line_and_exit_1(app_dir, target, message):
    result = run_command_line(app_dir, target, "--port", str(free_port()))
    assert result.returncode == 1
    assert result.stderr.strip().splitlines() == [message]


def serving(app_dir, *args):
    port = free_port()
    proc = start_command_line(app_dir, *args, "--port", str(port))
    wait_for_port("127.0.0.1", port, proc)
    return proc, port


@pytest.mark.parametrize("args", [["myapp:app"], ["myapp:make_app", "--factory"], ["myapp:app", "--loops", "2"]])
def test_serves_the_app(app_dir, args):
    proc, port = serving(app_dir, *args)
    try:
        response = httpx.get(f"http://127.0.0.1:{port}/hello?name=cli", timeout=10)
        assert (response.status_code, response.text) == (200, "hello cli")
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=10)


@pytest.mark.parametrize("host", ["::1", "[::1]"])
def test_an_ipv6_host_is_taken_with_or_without_brackets(app_dir, host):
    port = free_port(socket.AF_INET6, "::1")
    proc = start_command_line(app_dir, "myapp:app", "--host", host, "--port", str(port))
    try:
        wait_for_port("::1", port, proc)
        response = httpx.get(f"http://[::1]:{port}/hello?name=v6", timeout=10)
        assert (response.status_code, response.text) == (200, "hello v6")
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=10)


def test_an_address_in_use_exits_non_zero(app_dir):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run_command_line(app_dir, "myapp:app", "--port", str(port))
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1].startswith("Error: ")
    assert "Address already in use" in result.stderr


def test_serve_from_python_loads_a_string(app_dir):
    code = textwrap.dedent(
        """
        import sys
        import quelm
        try:
            quelm.serve("myapp:missing")
        except Exception as error:
            print(type(error).__name__, error)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], cwd=app_dir, capture_output=True, text=True, timeout=30,
                            env={"PYTHONPATH": str(app_dir)})
    assert result.stdout.strip() == 'AppLoadError Attribute "missing" not found in module "myapp".'


def idle_close_seen(port, wait):
    """Whether the server closes a connection left idle after one request
    within `wait` seconds."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(b"GET /hello?name=x HTTP/1.1\r\nhost: t\r\n\r\n")
        received = b""
        while b"hello x" not in received:
            chunk = conn.recv(4096)
            assert chunk, "closed before answering"
            received += chunk
        conn.settimeout(wait)
        try:
            return conn.recv(4096) == b""
        except TimeoutError:
            return False


@pytest.mark.parametrize("keep_alive, wait, closed", [("0.5", 5, True), ("30", 2, False)])
def test_timeout_keep_alive_closes_idle_connections(app_dir, keep_alive, wait, closed):
    proc, port = serving(app_dir, "myapp:app", "--timeout-keep-alive", keep_alive)
    try:
        assert idle_close_seen(port, wait) is closed
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=10)
