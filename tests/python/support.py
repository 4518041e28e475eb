"""Plain helpers shared by the Python tests (the fixtures are in
conftest.py): free ports, servers started in a subprocess, bounded waits,
fresh interpreters."""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
from dataclasses import dataclass

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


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


def start_command_line(cwd, *args, pass_fds=()) -> subprocess.Popen:
    """``python -m quelm ARGS`` in ``cwd``, its output piped."""
    return subprocess.Popen(
        [sys.executable, "-m", "quelm", *args],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        pass_fds=pass_fds,
    )


def serve_command_line(cwd, *args: str) -> tuple[subprocess.Popen, int]:
    """``python -m quelm ARGS --port N`` in ``cwd`` on a free loopback port,
    once it listens: the process and the port."""
    port = free_port()
    proc = start_command_line(cwd, *args, "--port", str(port))
    try:
        wait_for_port("127.0.0.1", port, proc)
    except Exception:
        proc.kill()
        proc.communicate(timeout=10)
        raise
    return proc, port


def write_files(directory, files: dict[str, str]):
    """``directory`` holding ``files`` (name: text)."""
    for name, text in files.items():
        (directory / name).write_text(text)
    return directory


# Logged once the server accepts, and so handles SIGINT and SIGTERM itself.
STARTUP_LINE = re.compile(r"Quelm running on (\S+)")


def wait_until(predicate, timeout: float = 20.0, interval: float = 0.01):
    """The first true value of ``predicate()`` within ``timeout`` seconds, or
    its last false one at the deadline (so ``assert not wait_until(...)``
    checks that something stays false that long)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def wait_for(predicate, what: str, timeout: float = 20.0, interval: float = 0.01):
    """``wait_until`` that fails the test, naming ``what``, at the deadline."""
    value = wait_until(predicate, timeout, interval)
    assert value, f"timed out after {timeout} s waiting for {what}"
    return value


def server_log(server) -> str:
    """What a server from ``start_server`` has logged so far."""
    # pread: the server process shares the file's offset.
    return os.pread(server.stdout.fileno(), 1 << 24, 0).decode(errors="replace")


def run_python(code: str, env: dict | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
    """``python -c CODE`` (dedented) in a fresh interpreter that can import
    these modules, for what must not touch this one (a crash, a log set-up,
    threads that must end)."""
    path = os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")]))
    full_env = dict(os.environ, NO_COLOR="1", PYTHONPATH=path)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout, env=full_env
    )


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


def serving(app: str, *extra: str, **kwargs):
    """A server fixture's body, ``yield from serving(...)``: the server from
    ``start_server``, stopped when the fixture ends."""
    server = start_server(app, *extra, **kwargs)
    try:
        yield server
    finally:
        server.stop()
