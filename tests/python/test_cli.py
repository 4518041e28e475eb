"""The command line, run as users run it: ``python -m quelm MODULE:ATTR``."""

import signal
import socket
import subprocess
import sys
import textwrap
from importlib import metadata

import httpx
import pytest

import quelm
from support import free_port, run_command_line, serve_command_line, start_command_line, wait_for_port
from quelm._cli import build_parser
from quelm._config import OPTIONS, flag_of, from_namespace
from quelm._supervisor import worker_argv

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

# The files served from (the app_dir fixture).
APP_FILES = {
    "myapp.py": APP,
    "broken.py": "raise RuntimeError('boom at import')\n",
    "needs_dep.py": "import not_installed_anywhere\napp = None\n",
}


def test_version_and_help(tmp_path):
    assert quelm.__version__ == metadata.version("quelm")
    version = run_command_line(tmp_path, "--version")
    assert version.returncode == 0
    assert version.stdout.strip() == f"quelm {quelm.__version__}"
    usage = run_command_line(tmp_path, "--help")
    assert usage.returncode == 0
    shown = [flag_of(name) for name, spec in OPTIONS.items() if not spec.hidden]
    assert [flag for flag in shown if flag not in usage.stdout] == []
    assert "--supervised" not in usage.stdout


# Command lines whose options must reach a worker process (or a reloaded
# child) as they were given: each goes through Config and back.
ROUND_TRIPS = [
    [],
    ["--no-access-log", "--log-level", "debug", "--loops", "3", "--factory"],
    ["--proxy-headers", "--forwarded-allow-ips", "10.0.0.0/8,*", "--root-path", "/api v2"],
    ["--timeout-keep-alive", "0.5", "--timeout-graceful-shutdown", "2", "--timeout-response-start", "31.5"],
    ["--limit-request-body", "0", "--limit-concurrency", "7", "--routing", "native", "--loop", "uvloop"],
    ["--ssl-certfile", "c.pem", "--ssl-keyfile", "k.pem", "--app-dir", "src"],
    ["--limit-request-body", "1048576", "--access-log", "--no-proxy-headers", "--loop", "asyncio"],
    ["--ws-max-size", "1024", "--ws-max-queue", "4", "--ws-ping-interval", "2.5", "--ws-ping-timeout", "0",
     "--ws-per-message-deflate", "false"],
    ["--ws-ping-interval", "0", "--ws-ping-timeout", "7", "--ws-per-message-deflate", "Off"],
    ["--ws-per-message-deflate", "yes", "--ws-max-size", "16777216"],
]


@pytest.mark.parametrize("options", ROUND_TRIPS)
def test_a_worker_gets_the_options_it_was_given(options):
    parser = build_parser()
    given = from_namespace(parser.parse_args(["m:app", "--workers", "4", "--port", "9", *options]))
    argv = worker_argv("m:app", given)
    assert "--workers" not in argv and "--port" not in argv
    worker = from_namespace(parser.parse_args([*argv, "--fd", "5"]))
    assert worker == given.replace(workers=1, port=8000, fd=5, startup_line=False)
    # Written back, the worker's options are what it was handed.
    assert worker.argv(leave_out=("fd",)) == argv[1:]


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


@pytest.mark.parametrize("args", [["myapp:app"], ["myapp:make_app", "--factory"], ["myapp:app", "--loops", "2"]])
def test_serves_the_app(app_dir, args):
    proc, port = serve_command_line(app_dir, *args)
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


@pytest.mark.parametrize("processes", [[], ["--workers", "2"]])
def test_an_address_in_use_is_named_in_one_line_and_exit_1(app_dir, processes):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run_command_line(app_dir, "myapp:app", "--port", str(port), *processes)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"Error: [Errno 98] error while attempting to bind on address ('127.0.0.1', {port}): address already in use"
    ]


def test_a_host_name_is_resolved_to_its_first_address(app_dir):
    family, _, _, _, (address, *_) = socket.getaddrinfo("localhost", 0, type=socket.SOCK_STREAM)[0]
    port = free_port(family, address)
    proc = start_command_line(app_dir, "myapp:app", "--host", "localhost", "--port", str(port))
    try:
        wait_for_port(address, port, proc)
        host = f"[{address}]" if family == socket.AF_INET6 else address
        response = httpx.get(f"http://{host}:{port}/hello?name=named", timeout=10)
        assert (response.status_code, response.text) == (200, "hello named")
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=10)


def test_a_host_name_that_does_not_resolve_is_one_line_and_exit_1(app_dir):
    result = run_command_line(app_dir, "myapp:app", "--host", "no-such-host.invalid", "--port", str(free_port()))
    assert result.returncode == 1
    [line] = result.stderr.splitlines()
    assert line.startswith("Error: cannot resolve host 'no-such-host.invalid': ")


# Options that cannot go together, as the command line and serve() name them.
CLASHES = [
    (["--fd", "3", "--workers", "2"], {}, "--workers and --fd cannot be combined", None),
    (["--fd", "3", "--reload"], {}, "--reload and --fd cannot be combined", None),
    (["--uds", "s.sock", "--fd", "3"], {"uds": "s.sock", "fd": 3}, "--uds and --fd cannot be combined",
     "uds and fd cannot be combined"),
    (["--ssl-keyfile", "k.pem"], {"ssl_keyfile": "k.pem"}, "--ssl-keyfile needs --ssl-certfile",
     "ssl_keyfile needs ssl_certfile"),
    (["--loops", "0"], {"loops": 0}, "--loops must be at least 1, not 0", "loops must be at least 1, not 0"),
    (["--limit-request-body", "-1"], {"limit_request_body": -1}, "--limit-request-body must be at least 0, not -1",
     "limit_request_body must be at least 0, not -1"),
    (["--limit-concurrency", "0"], {"limit_concurrency": 0}, "--limit-concurrency must be at least 1, not 0",
     "limit_concurrency must be at least 1, not 0"),
    (["--ws-max-size", "0"], {"ws_max_size": 0}, "--ws-max-size must be at least 1, not 0",
     "ws_max_size must be at least 1, not 0"),
    (["--ws-max-queue", "-2"], {"ws_max_queue": -2}, "--ws-max-queue must be at least 1, not -2",
     "ws_max_queue must be at least 1, not -2"),
    (["--ws-ping-interval", "-1"], {"ws_ping_interval": -1}, "--ws-ping-interval must be at least 0, not -1.0",
     "ws_ping_interval must be at least 0, not -1"),
    (["--ws-ping-timeout", "nan"], {"ws_ping_timeout": float("nan")}, "--ws-ping-timeout must be at least 0, not nan",
     "ws_ping_timeout must be at least 0, not nan"),
    ([], {"routing": "nowhere"}, None, "routing must be one of app, native, not 'nowhere'"),
    ([], {"loop": "trio"}, None, "loop must be one of auto, asyncio, uvloop, not 'trio'"),
]


@pytest.mark.parametrize("argv, keywords, on_command_line, in_serve", CLASHES)
def test_options_that_cannot_go_together_are_refused_before_serving(app_dir, argv, keywords, on_command_line,
                                                                      in_serve):
    if on_command_line is not None:
        result = run_command_line(app_dir, "myapp:app", *argv)
        assert (result.returncode, result.stderr) == (2, f"Error: {on_command_line}\n")
    if in_serve is not None:
        with pytest.raises(ValueError) as refused:
            quelm.serve("nowhere:app", **keywords)
        assert str(refused.value) == in_serve


@pytest.mark.parametrize("keyword", ["workers", "reload", "reload_dir", "app_dir", "no_such_option"])
def test_serve_takes_only_the_options_of_one_process(keyword):
    with pytest.raises(TypeError, match=f"unexpected keyword argument '{keyword}'"):
        quelm.serve("nowhere:app", **{keyword: 2})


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
    proc, port = serve_command_line(app_dir, "myapp:app", "--timeout-keep-alive", keep_alive)
    try:
        assert idle_close_seen(port, wait) is closed
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=10)
