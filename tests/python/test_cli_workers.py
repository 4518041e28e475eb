"""Worker processes of the command line: one socket, several processes, a
supervisor that restarts a worker that died after it served, stops when one
fails to start, passes signals on and refuses new clients once stopping."""

import concurrent.futures
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time

import httpx
import pytest

from support import free_port, run_command_line, wait_for_port, wait_until

APP = textwrap.dedent(
    """
    import asyncio, os
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route

    async def pid(request):
        return PlainTextResponse(str(os.getpid()))

    async def slow(request):
        with open("started", "a") as started:
            started.write(f"{os.getpid()}\\n")
        await asyncio.sleep(float(request.query_params["seconds"]))
        return PlainTextResponse("done")

    app = Starlette(routes=[Route("/pid", pid), Route("/slow", slow)])

    async def failing_startup(scope, receive, send):
        if scope["type"] == "lifespan":
            await receive()
            await send({"type": "lifespan.startup.failed", "message": "database unreachable"})
    """
)


@pytest.fixture
def workers(tmp_path):
    (tmp_path / "pidapp.py").write_text(APP)
    port = free_port()
    log = open(tmp_path / "supervisor.log", "w+")
    proc = subprocess.Popen(
        [sys.executable, "-m", "quelm", "pidapp:app", "--port", str(port), "--workers", "2"],
        cwd=tmp_path,
        stdout=log,
        stderr=subprocess.STDOUT,
        text=True,
        # A process group of its own, as a shell gives a command it starts.
        start_new_session=True,
    )
    wait_for_port("127.0.0.1", port, proc)
    # The supervisor listens before it starts the workers.
    assert wait_until(lambda: len(serving_pids(tmp_path / "supervisor.log")) == 2)
    yield proc, port, tmp_path / "supervisor.log"
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=10)
    for pid in started_pids(tmp_path / "supervisor.log"):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    log.close()


def started_pids(log_path):
    return [int(pid) for pid in re.findall(r"started worker \d+ \(pid (\d+)\)", log_path.read_text())]


def serving_pids(log_path):
    return [int(pid) for pid in re.findall(r"worker \d+ \(pid (\d+)\) is serving", log_path.read_text())]


def answering_pids(port, expected=2, timeout=15.0):
    """The processes that answer, asked until `expected` of them have (a
    worker still starting up answers nothing yet) or the time is up."""
    seen = set()
    deadline = time.monotonic() + timeout
    with httpx.Client(timeout=5) as client:
        while len(seen) < expected and time.monotonic() < deadline:
            # A new connection each time, so that either process may accept it.
            seen.add(int(client.get(f"http://127.0.0.1:{port}/pid", headers={"connection": "close"}).text))
    return seen


def test_two_workers_share_the_socket_and_both_serve(workers):
    proc, port, log = workers
    assert "(2 workers, press CTRL+C to quit)" in log.read_text()
    pids = started_pids(log)
    assert len(pids) == 2
    assert answering_pids(port) == set(pids)
    # Both workers listen by now; only the supervisor says where.
    assert log.read_text().count("Quelm running on") == 1


def test_a_killed_worker_is_started_again(workers):
    proc, port, log = workers
    first, second = started_pids(log)
    os.kill(first, signal.SIGKILL)
    assert wait_until(lambda: len(started_pids(log)) == 3), log.read_text()
    replacement = started_pids(log)[2]
    assert f"(pid {first}) ended with status -9; starting it again" in log.read_text()
    assert answering_pids(port) == {second, replacement}


@pytest.mark.parametrize("app, status", [("pidapp:failing_startup", 3), ("pidapp:missing", 1)])
def test_a_worker_that_fails_to_start_stops_the_supervisor(tmp_path, app, status):
    (tmp_path / "pidapp.py").write_text(APP)
    done = run_command_line(tmp_path, app, "--port", str(free_port()), "--workers", "2")
    assert done.returncode == status, done.stderr
    # Neither worker is started again.
    assert len(re.findall(r"started worker \d+", done.stderr)) == 2
    assert "before it served; stopping the others" in done.stderr


def connect_after_stop(port):
    """What a new client meets: "refused", or the answer to a request."""
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=2)
    except ConnectionRefusedError:
        return "refused"
    with conn:
        conn.sendall(b"GET /pid HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n")
        try:
            received = conn.recv(4096)
        except (ConnectionResetError, TimeoutError) as exc:
            return f"accepted, then {type(exc).__name__}"
        return received.split(b"\r\n", 1)[0].decode() or "accepted, then closed unanswered"


def test_new_clients_are_refused_once_stopping(workers):
    proc, port, log = workers
    started = log.parent / "started"
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        # A request under way keeps a worker draining, and the supervisor
        # waiting for it, well after the signal.
        slow = pool.submit(httpx.get, f"http://127.0.0.1:{port}/slow?seconds=3", timeout=20)
        assert wait_until(lambda: started.exists())
        proc.send_signal(signal.SIGTERM)
        seen = []
        # Until the last copy of the listening socket is closed, a client is
        # served; one queued just as a worker closes its copy is reset by
        # the kernel. None may wait on a socket that nobody accepts from.
        while not seen or seen[-1] != "refused":
            seen.append(connect_after_stop(port))
            assert "accepted, then TimeoutError" not in seen, seen
        # Refused from then on, while the drain goes on.
        seen += [connect_after_stop(port) for _ in range(20)]
        draining = proc.poll() is None and not slow.done()
        assert seen[-20:] == ["refused"] * 20
        assert draining
        assert slow.result().text == "done"
    assert proc.wait(timeout=20) == 0


@pytest.mark.parametrize("sent", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_to_the_supervisor_stops_every_worker(workers, sent):
    proc, port, log = workers
    pids = started_pids(log)
    proc.send_signal(sent)
    assert proc.wait(timeout=20) == 0
    for pid in pids:
        assert wait_until(lambda: not os.path.exists(f"/proc/{pid}") or "zombie" in open(f"/proc/{pid}/status").read().lower())


def test_ctrl_c_in_a_terminal_drains_every_worker(workers):
    proc, port, log = workers
    started = log.parent / "started"

    def slow_get():
        with httpx.Client(timeout=20) as client:
            return client.get(f"http://127.0.0.1:{port}/slow?seconds=1").text

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        answers = [pool.submit(slow_get) for _ in range(4)]
        assert wait_until(lambda: started.exists() and len(started.read_text().split()) == 4)
        # A terminal sends Ctrl+C's SIGINT to the whole foreground group.
        os.killpg(proc.pid, signal.SIGINT)
        assert [answer.result(timeout=30) for answer in answers] == ["done"] * 4
    assert proc.wait(timeout=20) == 0
