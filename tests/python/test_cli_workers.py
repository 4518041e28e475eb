"""Worker processes of the command line: one socket, several processes, a
supervisor that restarts a dead worker and passes signals on."""

import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import httpx
import pytest

from conftest import free_port, wait_for_port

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
    assert until(lambda: len(started_pids(tmp_path / "supervisor.log")) == 2)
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


def until(condition, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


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
    assert until(lambda: len(started_pids(log)) == 3), log.read_text()
    replacement = started_pids(log)[2]
    assert f"(pid {first}) ended with status -9; starting it again" in log.read_text()
    assert answering_pids(port) == {second, replacement}


@pytest.mark.parametrize("sent", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_to_the_supervisor_stops_every_worker(workers, sent):
    proc, port, log = workers
    pids = started_pids(log)
    proc.send_signal(sent)
    assert proc.wait(timeout=20) == 0
    for pid in pids:
        assert until(lambda: not os.path.exists(f"/proc/{pid}") or "zombie" in open(f"/proc/{pid}/status").read().lower())


def test_ctrl_c_in_a_terminal_drains_every_worker(workers):
    proc, port, log = workers
    started = log.parent / "started"

    def slow_get():
        with httpx.Client(timeout=20) as client:
            return client.get(f"http://127.0.0.1:{port}/slow?seconds=1").text

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        answers = [pool.submit(slow_get) for _ in range(4)]
        assert until(lambda: started.exists() and len(started.read_text().split()) == 4)
        # A terminal sends Ctrl+C's SIGINT to the whole foreground group.
        os.killpg(proc.pid, signal.SIGINT)
        assert [answer.result(timeout=30) for answer in answers] == ["done"] * 4
    assert proc.wait(timeout=20) == 0
