"""Shared fixtures: servers run in a subprocess on a free loopback port."""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def pytest_collection_modifyitems(config, items):
    """Under the sanitized build (make test-sanitize-binding), skips the tests
    whose checks the sanitizer's own memory use defeats."""
    if not os.environ.get("QUELM_SANITIZED"):
        return
    skip = pytest.mark.skip(reason="not under the sanitizers (see the no_sanitizer mark)")
    for item in items:
        if item.get_closest_marker("no_sanitizer"):
            item.add_marker(skip)


def free_port(family=socket.AF_INET, host="127.0.0.1") -> int:
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for_port(host: str, port: int, proc: subprocess.Popen, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited early with status {proc.returncode}")
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(0.5)
                s.connect((host, port))
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start listening")


def run_command_line(cwd, *args, timeout: float = 30) -> subprocess.CompletedProcess:
    """``python -m quelm ARGS`` in ``cwd`` to its end, its output captured."""
    return subprocess.run(
        [sys.executable, "-m", "quelm", *args], cwd=cwd, capture_output=True, text=True, timeout=timeout
    )


def start_command_line(cwd, *args) -> subprocess.Popen:
    """``python -m quelm ARGS`` in ``cwd``, its output piped."""
    return subprocess.Popen(
        [sys.executable, "-m", "quelm", *args],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


# Logged once the server accepts, and so handles SIGINT and SIGTERM itself.
STARTUP_LINE = re.compile(r"Quelm running on (\S+)")


def until(condition, timeout: float = 20.0) -> bool:
    """Whether ``condition()`` holds within ``timeout`` seconds (checked every 50 ms)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def read_stderr_until(proc: subprocess.Popen, pattern: re.Pattern, timeout: float = 20.0) -> re.Match:
    """The first line of a piped standard error matching `pattern`, read as
    it comes. What is read is kept in `proc.stderr_read`, for
    `communicate_all`."""
    fd = proc.stderr.fileno()
    deadline = time.monotonic() + timeout
    read = getattr(proc, "stderr_read", "")
    pending = read.rsplit("\n", 1)[-1] if read and not read.endswith("\n") else ""
    try:
        while (left := deadline - time.monotonic()) > 0:
            ready, _, _ = select.select([fd], [], [], left)
            chunk = os.read(fd, 65536).decode() if ready else ""
            if not chunk:
                break
            read += chunk
            *lines, pending = (pending + chunk).split("\n")
            for line in lines:
                if found := pattern.search(line):
                    return found
    finally:
        proc.stderr_read = read
    pytest.fail(f"no line matching {pattern.pattern!r} within {timeout} s; read: {read}")


def wait_until_serving(proc: subprocess.Popen, timeout: float = 20.0) -> str:
    """Waits for the command line's start-up line: unlike an open port (the
    socket listens before the application has started), it means that a
    signal reaches the server. Returns the address it names."""
    return read_stderr_until(proc, STARTUP_LINE, timeout).group(1)


def communicate_all(proc: subprocess.Popen, timeout: float = 30) -> tuple[str, str]:
    """proc.communicate(), with what `read_stderr_until` took from standard error first."""
    out, err = proc.communicate(timeout=timeout)
    return out, getattr(proc, "stderr_read", "") + err


def stop_command_line(proc: subprocess.Popen, timeout: float = 30) -> tuple[str, str]:
    """Stops it as Ctrl+C would; its standard output and error."""
    proc.send_signal(signal.SIGINT)
    try:
        return communicate_all(proc, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return communicate_all(proc)


@dataclass
class Server:
    proc: subprocess.Popen
    host: str
    port: int
    # Output goes to files, not pipes: an undrained pipe would fill up and
    # block the server's logging threads.
    stdout: object = None
    stderr: object = None

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}"

    def stop(self) -> tuple[str, str]:
        if self.proc.poll() is None:
            self.proc.kill()
        return self.wait(timeout=10)

    def wait(self, timeout: float) -> tuple[str, str]:
        self.proc.wait(timeout=timeout)
        texts = []
        for stream in (self.stdout, self.stderr):
            stream.seek(0)
            texts.append(stream.read())
        return texts[0], texts[1]


def launch_peer(module: str, app: str, *options: str, hash_seed: str | None = None) -> tuple[Server | None, str]:
    """``python -m MODULE APP --port N OPTIONS`` (uvicorn or quelm) in the
    repository: the server, or None and what it printed when it did not start
    listening. A PYTHONPATH given stays after the repository (a build of the
    package elsewhere can be served)."""
    port = free_port()
    stdout = tempfile.TemporaryFile(mode="w+")
    stderr = tempfile.TemporaryFile(mode="w+")
    path = os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, PYTHONPATH=path, NO_COLOR="1")
    if hash_seed is not None:
        env["PYTHONHASHSEED"] = hash_seed
    proc = subprocess.Popen([sys.executable, "-m", module, app, "--host", "127.0.0.1", "--port", str(port), *options],
                            stdout=stdout, stderr=stderr, text=True, cwd=ROOT, env=env)
    started = Server(proc, "127.0.0.1", port, stdout, stderr)
    try:
        wait_for_port("127.0.0.1", port, proc)
    except RuntimeError as exc:
        out, err = started.stop()
        return None, f"{module} {' '.join(options)} did not start ({exc}):\n{out}{err}"
    return started, ""


def start_server(app: str, *extra: str, host: str = "127.0.0.1", port: int | None = None, wait: bool = True,
                 pass_fds=(), env=None) -> Server:
    port = port if port is not None else free_port(socket.AF_INET6 if ":" in host else socket.AF_INET, host)
    cmd = [sys.executable, os.path.join(HERE, "serve_app.py"), app, "--host", host, "--port", str(port), *extra]
    # A PYTHONPATH given (a build of the package kept elsewhere) stays after the repository's.
    python_path = os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")]))
    full_env = dict(os.environ, PYTHONPATH=python_path, NO_COLOR="1", **(env or {}))
    stdout = tempfile.TemporaryFile(mode="w+")
    stderr = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen(cmd, stdout=stdout, stderr=stderr, text=True, cwd=ROOT, pass_fds=pass_fds, env=full_env)
    server = Server(proc, host, port, stdout, stderr)
    if wait:
        try:
            wait_for_port(host, port, proc)
        except Exception:
            server.stop()
            raise
    return server


@pytest.fixture
def serve():
    started: list[Server] = []

    def _serve(app: str, *extra: str, **kwargs) -> Server:
        server = start_server(app, *extra, **kwargs)
        started.append(server)
        return server

    yield _serve
    for server in started:
        server.stop()


@pytest.fixture(scope="module")
def fastapi_server():
    server = start_server("tests.python.apps.fastapi_app:app")
    yield server
    server.stop()


@pytest.fixture(scope="module")
def ws_server():
    server = start_server("tests.python.apps.ws_app:app")
    yield server
    server.stop()


@pytest.fixture(scope="module")
def starlette_ws_server():
    server = start_server("tests.python.apps.ws_app:starlette_app")
    yield server
    server.stop()
