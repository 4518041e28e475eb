"""QuelmEngine.run seen from the hosting Python process."""

import errno
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from tests.python.support import ROOT, free_port

SCRIPT = textwrap.dedent(
    """
    import gc, json, os, signal, socket, threading, time
    import quelm

    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"ok"})

    # Start from the interpreter's own Ctrl+C handling whatever the parent
    # process passed down (an ignored or blocked SIGINT survives exec).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
    PORT = int(os.environ["PORT"])
    engine = quelm.QuelmEngine()
    engine.add_route("GET", "/")
    metrics = engine.metrics
    result = {}
    runner = threading.Thread(target=lambda: result.update(returned=engine.run(app, host="127.0.0.1", port=PORT, workers=3)))
    runner.start()
    while True:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)

    def error_of(call):
        try:
            call()
        except RuntimeError as e:
            return str(e)

    report = {
        "while_running": {
            "route_count": error_of(lambda: engine.route_count),
            "is_running": error_of(lambda: engine.is_running),
            "metrics": error_of(lambda: engine.metrics),
            "add_route": error_of(lambda: engine.add_route("GET", "/x")),
            "run": error_of(lambda: engine.run(app)),
        },
        "loop_threads": sorted(t.name for t in threading.enumerate() if t.name.startswith("quelm-asyncio-loop-")),
        # What existed before serving is kept out of the collector's scans...
        "frozen_while_running": gc.get_freeze_count() > 0,
    }
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.sendall(b"GET / HTTP/1.0\\r\\n\\r\\n")
        report["answer"] = s.makefile("rb").read().split(b"\\r\\n\\r\\n", 1)[1].decode()
    os.kill(os.getpid(), signal.SIGINT)
    runner.join()
    # The loop threads are joined before run returns, not left to wind down.
    report["loop_threads_after"] = [t.name for t in threading.enumerate() if t.name.startswith("quelm-asyncio-loop-")]
    report["returned"] = result.get("returned", "missing")
    report["after"] = {"is_running": engine.is_running, "route_count": engine.route_count}
    # ...and handed back once run returns.
    report["frozen_after"] = gc.get_freeze_count()
    report["spans"] = [(s["method"], s["path"], s["status"]) for s in metrics.tail()]
    # The interpreter's own Ctrl+C handling is back once run has returned:
    # the interrupt ends the sleep at once, which bounds the wait for it.
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)
        report["keyboard_interrupt"] = False
    except KeyboardInterrupt:
        report["keyboard_interrupt"] = True
    print(json.dumps(report))
    """
)


def test_run_in_a_thread_borrows_the_engine_and_cleans_up():
    env = dict(os.environ, PYTHONPATH=ROOT, PORT=str(free_port()))
    proc = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["while_running"] == {
        "route_count": "Already mutably borrowed",
        "is_running": "Already mutably borrowed",
        "metrics": "Already mutably borrowed",
        "add_route": "Already mutably borrowed",
        "run": "Already borrowed",
    }
    assert report["loop_threads"] == ["quelm-asyncio-loop-0", "quelm-asyncio-loop-1", "quelm-asyncio-loop-2"]
    assert report["answer"] == "ok"
    assert report["returned"] is None
    assert report["after"] == {"is_running": True, "route_count": 2}
    assert report["loop_threads_after"] == []
    assert report["frozen_while_running"] is True
    assert report["frozen_after"] == 0
    assert report["spans"] == [["GET", "/", 200]]
    assert report["keyboard_interrupt"] is True


ADDRESS_IN_USE_SCRIPT = textwrap.dedent(
    """
    import json, socket, threading
    import quelm

    async def app(scope, receive, send):
        pass

    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    engine = quelm.QuelmEngine()
    try:
        engine.run(app, host="127.0.0.1", port=holder.getsockname()[1], workers=2)
        report = {"raised": None}
    except OSError as e:
        report = {"raised": type(e).__name__, "args": list(e.args), "errno": e.errno, "strerror": e.strerror}
    # The loops are stopped before the error reaches the caller.
    report["loop_threads_after"] = [t.name for t in threading.enumerate() if t.name.startswith("quelm-asyncio-loop-")]
    print(json.dumps(report))
    """
)


def test_run_raises_oserror_when_it_cannot_listen():
    env = dict(os.environ, PYTHONPATH=ROOT)
    proc = subprocess.run([sys.executable, "-c", ADDRESS_IN_USE_SCRIPT], capture_output=True, text=True,
                          timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    strerror = os.strerror(errno.EADDRINUSE)
    assert report == {"raised": "OSError", "args": [errno.EADDRINUSE, strerror], "errno": errno.EADDRINUSE,
                      "strerror": strerror, "loop_threads_after": []}
    assert f"Server error: {strerror}" in proc.stderr


# --- arguments refused before anything starts ------------------------------------------------

async def _unused_app(scope, receive, send):
    raise AssertionError("never called")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"host": "not-an-ip"}, ValueError, r"^Invalid address: invalid socket address syntax$"),
        ({"host": "[::1"}, ValueError, r"^Invalid address: invalid socket address syntax$"),
        ({"sock_fd": -1}, ValueError, r"^sock_fd must be a listening socket descriptor, not -1$"),
        ({"routing": "fast"}, ValueError, r"^routing must be 'app' or 'native', not 'fast'$"),
        ({"routing": "Native"}, ValueError, r"^routing must be 'app' or 'native', not 'Native'$"),
        ({"routing": None}, ValueError, r"^routing must be 'app' or 'native', not None$"),
        ({"port": 70000}, OverflowError, r"port"),
    ],
)
def test_refused_run_leaves_the_engine_usable(kwargs, error, message):
    from quelm import QuelmEngine

    engine = QuelmEngine()
    engine.add_route("GET", "/before")
    with pytest.raises(error, match=message):
        engine.run(_unused_app, **({"host": "127.0.0.1", "port": free_port(), "workers": 1} | kwargs))
    assert engine.is_running is False
    engine.add_route("GET", "/after")
    assert engine.route_count == 3
    # No loop was started for the refused call.
    assert not [t.name for t in threading.enumerate() if t.name.startswith("quelm-asyncio-loop-")]


# A script's start: an app answering BODY, and one request served on a
# thread and stopped as Ctrl+C would stop it.
SERVE_ONE_REQUEST = """
import json, os, signal, socket, threading, time
import quelm

async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": BODY})

signal.signal(signal.SIGINT, signal.default_int_handler)
PORT = int(os.environ["PORT"])

def serve_one_request(engine, target):
    engine._set_drain(5, True)
    runner = threading.Thread(target=lambda: engine.run(app, host="127.0.0.1", port=PORT, workers=1, routing="app"))
    runner.start()
    while True:
        try:
            conn = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            break
        except OSError:
            time.sleep(0.05)
    with conn:
        conn.sendall(b"GET " + target + b" HTTP/1.0\\r\\n\\r\\n")
        body = conn.makefile("rb").read().split(b"\\r\\n\\r\\n", 1)[1].decode()
    os.kill(os.getpid(), signal.SIGINT)
    runner.join()
    return body
"""

SECOND_RUN_SCRIPT = SERVE_ONE_REQUEST + textwrap.dedent(
    """
    BODY = b"second run"
    engine = quelm.QuelmEngine()
    report = {}
    try:
        engine.run(app, host="localhost", port=PORT)
    except ValueError as e:
        report["refused"] = str(e)
    report["answer"] = serve_one_request(engine, b"/any")
    print(json.dumps(report))
    """
)


def test_a_run_after_a_refused_one_serves():
    env = dict(os.environ, PYTHONPATH=ROOT, PORT=str(free_port()))
    proc = subprocess.run([sys.executable, "-c", SECOND_RUN_SCRIPT], capture_output=True, text=True, timeout=120,
                          env=env)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report == {"refused": "Invalid address: invalid socket address syntax", "answer": "second run"}


LOGGING_SCRIPT = SERVE_ONE_REQUEST + textwrap.dedent(
    """
    BODY = b"logged"
    engine = quelm.QuelmEngine()
    engine._set_logging("info", True, True, *([os.environ["TO_STDERR"] == "1"] if os.environ["TO_STDERR"] else []))
    serve_one_request(engine, b"/seen")
    """
)


@pytest.mark.parametrize("to_stderr, server_stream", [("", "stdout"), ("0", "stdout"), ("1", "stderr")])
def test_server_log_lines_go_where_set_logging_says_and_access_lines_to_stdout(to_stderr, server_stream):
    env = dict(os.environ, PYTHONPATH=ROOT, PORT=str(free_port()), TO_STDERR=to_stderr, NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", LOGGING_SCRIPT], capture_output=True, text=True, timeout=120,
                          env=env)
    assert proc.returncode == 0, proc.stderr
    streams = {"stdout": proc.stdout, "stderr": proc.stderr}
    other = "stderr" if server_stream == "stdout" else "stdout"
    assert "Quelm running on http://127.0.0.1:" in streams[server_stream]
    assert "Quelm running on" not in streams[other]
    access = [line for line in proc.stdout.splitlines() if '"GET /seen HTTP/1.0" 200' in line]
    assert len(access) == 1, proc.stdout
    assert "GET /seen" not in proc.stderr
