"""A start that fails fails: a lifespan startup that fails ends the command
line with status 3 after one message (the engine's log line), serve() raises
and lets the port go, and Ctrl+C during a slow startup stops the process."""

import signal
import subprocess
import sys
import textwrap

import pytest

from support import free_port, run_command_line, start_command_line, wait_until

APP = textwrap.dedent(
    """
    import asyncio, os, signal
    from contextlib import asynccontextmanager

    from fastapi import FastAPI

    async def refuses(scope, receive, send):
        if scope["type"] == "lifespan":
            await receive()
            await send({"type": "lifespan.startup.failed", "message": "database unreachable"})

    @asynccontextmanager
    async def unreachable(app):
        raise RuntimeError("database unreachable")
        yield

    raises = FastAPI(lifespan=unreachable)

    async def slow(scope, receive, send):
        if scope["type"] == "lifespan":
            await receive()
            open("starting", "w").close()
            await asyncio.sleep(10)
            await send({"type": "lifespan.startup.complete"})
            await receive()
            await send({"type": "lifespan.shutdown.complete"})

    # Ctrl+C as the startup ends: before the server has its own signal handling.
    async def interrupted_as_it_starts(scope, receive, send):
        if scope["type"] == "lifespan":
            await receive()
            await send({"type": "lifespan.startup.complete"})
            os.kill(os.getpid(), signal.SIGINT)
            await receive()
            await send({"type": "lifespan.shutdown.complete"})
    """
)

# The files served from (the app_dir fixture).
APP_FILES = {"startapp.py": APP}


STARTUP_FAILED = "ERROR _quelm_engine::lifespan: Application startup failed: "


@pytest.mark.parametrize(
    "app, reason, last_line",
    [
        ("startapp:refuses", "database unreachable", "database unreachable"),
        # Starlette's message is the traceback of what the lifespan raised.
        ("startapp:raises", "Traceback (most recent call last):", "RuntimeError: database unreachable"),
    ],
)
def test_a_failed_startup_exits_3_after_one_message(app_dir, app, reason, last_line):
    done = run_command_line(app_dir, app, "--port", str(free_port()))
    assert done.returncode == 3
    assert done.stdout == ""
    assert done.stderr.count("startup failed") == 1, done.stderr
    failure = done.stderr[done.stderr.index(STARTUP_FAILED):].strip().splitlines()
    assert failure[0].endswith(STARTUP_FAILED + reason)
    assert failure[-1].endswith(last_line)
    assert not any(line.startswith("Error: ") for line in done.stderr.splitlines())


def test_serve_raises_on_a_failed_startup_and_lets_the_port_go(app_dir):
    port = free_port()
    code = textwrap.dedent(
        f"""
        import quelm
        from quelm._lifespan import LifespanStartupFailed
        from quelm._tcp_socket import bind_tcp
        try:
            quelm.serve("startapp:refuses", port={port})
        except LifespanStartupFailed as failure:
            print(failure)
        bind_tcp("127.0.0.1", {port}).close()
        print("bound again")
        """
    )
    done = subprocess.run([sys.executable, "-c", code], cwd=app_dir, capture_output=True, text=True, timeout=30)
    assert done.stdout.splitlines() == ["Application startup failed: database unreachable", "bound again"], done.stderr


@pytest.mark.parametrize(
    "app, signalled_here, timeout",
    [
        # Sent once the startup is under way: the process ends sooner than the
        # startup would have, had the signal waited.
        ("startapp:slow", True, 8),
        # Sent by the application as its startup completes, before the server
        # has its own signal handling: not lost on the way.
        ("startapp:interrupted_as_it_starts", False, 20),
    ],
)
def test_ctrl_c_during_startup_stops_the_process(app_dir, app, signalled_here, timeout):
    proc = start_command_line(app_dir, app, "--port", str(free_port()))
    try:
        if signalled_here:
            assert wait_until(lambda: (app_dir / "starting").exists() or proc.poll() is not None)
            proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    assert "Traceback" not in err
