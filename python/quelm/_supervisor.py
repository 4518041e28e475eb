"""Worker processes: one listening socket, bound here, served by N children.

The parent binds the socket and starts each worker as
``python -m quelm APP --fd N --supervised ...`` with the socket inherited
(the parent prints the start-up line for all of them); the kernel
hands each new connection to one of the workers accepting on it. A worker
that dies after it served is started again after a back-off that doubles
while workers keep dying soon after their start; one that ends before it
ever served (its startup failed, or the app cannot be loaded) would only
fail again, so the others are stopped and the parent exits non-zero.
SIGINT and SIGTERM are passed on to every worker (as SIGTERM), so that each
one drains, and the parent ends once they all have; a second signal is
passed on too and cuts the drains short.
"""

from __future__ import annotations

import ctypes
import os
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field

from quelm._config import Config
from quelm._tcp_socket import bind_tcp
from quelm._unix_socket import bind_unix, remove_socket_file, socket_inode

FIRST_BACKOFF = 0.5
LONGEST_BACKOFF = 30.0
# A worker that lived this long counts as healthy: the back-off starts over.
STABLE_AFTER = 10.0
# prctl(2): the signal a child gets when its parent dies.
PR_SET_PDEATHSIG = 1
# The engine names its I/O threads so; it starts them once the application's
# startup has completed, as it begins to serve.
SERVING_THREAD_PREFIX = "quelm-io-"
# The exit status of a worker that failed to start (the command line's).
STARTUP_FAILED = 3
# How often the workers are looked at, and while they stop.
WATCH_INTERVAL = 0.1
STOPPING_INTERVAL = 0.02


def log(message: str) -> None:
    print(f"quelm supervisor: {message}", file=sys.stderr, flush=True)


@dataclass
class Worker:
    index: int
    process: subprocess.Popen | None = None
    started_at: float = 0.0
    backoff: float = FIRST_BACKOFF
    restart_at: float | None = None
    signal_owed: bool = False
    # Whether this run of the worker has served.
    serving: bool = False


def serving(pid: int) -> bool:
    """Whether the process has begun to serve: the engine offers no other
    sign of it that another process can see."""
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for thread in threads:
        try:
            with open(f"/proc/{pid}/task/{thread}/comm") as file:
                if file.read().startswith(SERVING_THREAD_PREFIX):
                    return True
        except OSError:
            continue
    return False


def _command_line(pid: int | str) -> bytes | None:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            return file.read()
    except OSError:
        return None


def _end_with_parent(parent: int):
    """Run in the child before exec: SIGTERM when the supervisor dies, as
    the terminal's Ctrl+C no longer reaches a worker in a group of its own.
    The supervisor has no other thread, so the hook is safe to run."""

    def arrange() -> None:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != parent:  # the supervisor died before the call
            os._exit(1)

    return arrange


@dataclass
class Supervisor:
    command: list[str]
    listener: socket.socket
    workers: list[Worker] = field(default_factory=list)
    stopping: int | None = None  # the signal being passed on
    # The exit status once a worker failed before it served.
    failed: int | None = None
    # While a worker is being started, the listener is not closed under it.
    spawning: bool = False

    def start(self, worker: Worker) -> None:
        # A group of its own: Ctrl+C in a terminal reaches the foreground
        # group, and a worker that got it there besides the SIGTERM passed on
        # from here would take the two for a second signal and cut its
        # drain short.
        fd = self.listener.fileno()
        self.spawning = True
        try:
            worker.process = subprocess.Popen(
                [*self.command, "--fd", str(fd)],
                pass_fds=(fd,),
                process_group=0,
                preexec_fn=_end_with_parent(os.getpid()),
            )
        finally:
            self.spawning = False
            if self.stopping is not None:
                self.listener.close()  # a signal came during the start
        worker.started_at = time.monotonic()
        worker.restart_at = None
        worker.serving = False
        log(f"started worker {worker.index} (pid {worker.process.pid})")

    def on_signal(self, signum: int, _frame) -> None:
        self.stop(signum)

    def stop(self, signum: int) -> None:
        if not self.spawning:
            # The workers close their copies of the listening socket as their
            # drains begin; once this one is closed too the socket is gone,
            # and new clients are refused rather than queued on a socket that
            # nobody accepts from any more (and reset when it closes).
            self.listener.close()
        self.stopping = signum
        for worker in self.workers:
            worker.signal_owed = True
        self.pass_signal_on()

    def pass_signal_on(self) -> None:
        """Sends each worker the signal it is owed, once it runs its own
        program. Passed on as SIGTERM whatever came in: a worker drains on
        either, and one that has not yet installed its handler ends at once
        on SIGTERM, where a SIGINT would only set a flag that a worker busy
        starting up might never look at again. A child between fork and
        exec would catch the signal with this process's handler and lose it
        at exec, so it is sent only once the child's command line is its
        own."""
        own = _command_line("self")
        for worker in self.workers:
            process = worker.process
            if not worker.signal_owed or process is None:
                continue
            if process.poll() is not None:
                worker.signal_owed = False
                continue
            if _command_line(process.pid) == own:
                continue  # not yet exec'd: on a later round
            worker.signal_owed = False
            process.send_signal(signal.SIGTERM)

    def run(self, count: int) -> int:
        self.workers = [Worker(index) for index in range(count)]
        signal.signal(signal.SIGINT, self.on_signal)
        signal.signal(signal.SIGTERM, self.on_signal)
        for worker in self.workers:
            if self.stopping is None:
                self.start(worker)
        while True:
            alive = [w for w in self.workers if w.process and w.process.poll() is None]
            if self.stopping is not None:
                if not alive:
                    return self.failed or 0
                self.pass_signal_on()
            else:
                self.watch()
            time.sleep(STOPPING_INTERVAL if self.stopping is not None else WATCH_INTERVAL)

    def watch(self) -> None:
        """Notes the workers that began to serve, restarts those that died
        after they served, and stops everything when one ended before."""
        now = time.monotonic()
        for worker in self.workers:
            if worker.restart_at is not None:
                if now >= worker.restart_at:
                    self.start(worker)
                continue
            if worker.process is None:
                continue
            status = worker.process.poll()
            if status is None:
                if not worker.serving and serving(worker.process.pid):
                    worker.serving = True
                    log(f"worker {worker.index} (pid {worker.process.pid}) is serving")
                continue
            if not worker.serving:
                log(
                    f"worker {worker.index} (pid {worker.process.pid}) ended with status {status} before it "
                    "served; stopping the others"
                )
                self.failed = status if status > 0 else STARTUP_FAILED
                self.stop(signal.SIGTERM)
                return
            lived = now - worker.started_at
            worker.backoff = FIRST_BACKOFF if lived >= STABLE_AFTER else min(worker.backoff * 2, LONGEST_BACKOFF)
            worker.restart_at = now + worker.backoff
            log(
                f"worker {worker.index} (pid {worker.process.pid}) ended with status "
                f"{worker.process.returncode}; starting it again in {worker.backoff:g} s"
            )


def worker_argv(app: str, config: Config) -> list[str]:
    """The command line of one worker process, less its --fd: the
    supervisor's own, minus what the supervisor takes care of (the socket,
    the process count and the start-up line)."""
    leave_out = ("host", "port", "uds", "fd", "workers", "reload", "reload_dir")
    return [app, *config.replace(startup_line=False).argv(leave_out)]


def serve_workers(app: str, config: Config) -> int:
    """Runs ``config.workers`` processes of ``python -m quelm APP ...`` on
    one socket: a TCP one on host and port, or a Unix one at ``uds``."""
    uds = config.uds
    if uds is not None:
        sock = bind_unix(uds)
        inode = socket_inode(uds)
        shown = f"unix:{uds}"
    else:
        sock = bind_tcp(config.host, config.port)
        host, port = sock.getsockname()[:2]
        shown_host = f"[{host}]" if sock.family == socket.AF_INET6 else host
        shown = f"{'https' if config.ssl_certfile else 'http'}://{shown_host}:{port}"
    sock.set_inheritable(True)
    try:
        log_line = f"Quelm running on {shown} ({config.workers} workers, press CTRL+C to quit)"
        print(log_line, file=sys.stderr, flush=True)
        command = [sys.executable, "-m", "quelm", *worker_argv(app, config)]
        return Supervisor(command, sock).run(config.workers)
    finally:
        sock.close()
        if uds is not None:
            remove_socket_file(uds, inode)
