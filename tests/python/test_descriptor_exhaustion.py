"""A server out of file descriptors waits for them instead of spinning, logs
sparingly, and serves again once descriptors are free."""

import os
import re
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

from tests.python.support import ROOT, free_port, wait_for_port
from tests.python.rawhttp import RawConnection

# Serves, and once listening lowers its own descriptor limit to a few above
# what it has open, so that accepting soon fails with EMFILE.
SCRIPT = textwrap.dedent(
    """
    import os, resource, socket, sys, threading, time
    import quelm

    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"ok"})

    PORT = int(os.environ["PORT"])

    def limit_descriptors():
        while True:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        highest = max(int(name) for name in os.listdir("/proc/self/fd"))
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 4, hard))
        print("limited", flush=True)

    quelm.init_logging(False)
    engine = quelm.QuelmEngine()
    engine.add_route("GET", "/")
    threading.Thread(target=limit_descriptors, daemon=True).start()
    engine.run(app, host="127.0.0.1", port=PORT, workers=1)
    """
)

CLIENTS = 40


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_log(stream) -> str:
    stream.seek(0)
    return stream.read()


def test_accept_backs_off_while_descriptors_run_out_and_recovers():
    port = free_port()
    env = dict(os.environ, PYTHONPATH=ROOT, NO_COLOR="1", PORT=str(port))
    with tempfile.TemporaryFile(mode="w+") as out, tempfile.TemporaryFile(mode="w+") as err:
        proc = subprocess.Popen([sys.executable, "-c", SCRIPT], stdout=out, stderr=err, text=True, env=env)
        clients = []
        try:
            wait_for_port("127.0.0.1", port, proc)
            deadline = time.monotonic() + 20
            while "limited" not in read_log(out):
                assert time.monotonic() < deadline and proc.poll() is None, read_log(err)
                time.sleep(0.05)

            # More clients than descriptors left: the rest wait in the backlog.
            clients = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(CLIENTS)]
            deadline = time.monotonic() + 10
            while "Accept error: Too many open files" not in read_log(out):
                assert time.monotonic() < deadline, "accept never ran out of descriptors"
                time.sleep(0.05)

            cpu_before, wall_before = cpu_seconds(proc.pid), time.monotonic()
            time.sleep(2)
            cpu_used = cpu_seconds(proc.pid) - cpu_before
            wall = time.monotonic() - wall_before
            # A spinning accept loop keeps a core busy; a waiting one does not.
            assert cpu_used < 0.5 * wall, (cpu_used, wall)
            accept_errors = [line for line in read_log(out).splitlines() if "Accept error:" in line]
            assert 2 <= len(accept_errors) <= 10, accept_errors[:20]
            # After the first, each line counts the failures since the one before.
            assert re.search(r"Accept error: Too many open files \(\d+ times in the last \d+ ms\)$",
                             accept_errors[-1]), accept_errors

            for c in clients:
                c.close()
            clients = []
            with RawConnection("127.0.0.1", port, timeout=15) as conn:
                conn.send(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
                answer = conn.read_response()
            assert (answer.status, answer.body) == (200, b"ok")
        finally:
            for c in clients:
                c.close()
            proc.kill()
            proc.wait(timeout=10)
