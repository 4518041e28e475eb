"""Worker processes: one listening socket, bound here, served by N children.

The parent binds the socket and starts each worker as
``python -m quelm APP --fd N --supervised ...`` with the socket inherited
(the parent prints the start-up line for all of them); the kernel
hands each new connection to one of the workers accepting on it. A worker
that dies is started again after a back-off that doubles while workers keep
dying soon after their start. SIGINT and SIGTERM are passed on to every
worker (as SIGTERM), so that each one drains, and the parent ends once they
all have; a second signal is passed on too and cuts the drains short.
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

from quelm._unix_socket import bind_unix, remove_socket_file, socket_inode

FIRST_BACKOFF = 0.5
LONGEST_BACKOFF = 30.0
# A worker that lived this long counts as healthy: the back-off starts over.
STABLE_AFTER = 10.0
# prctl(2): the signal a child gets when its parent dies.
PR_SET_PDEATHSIG = 1


def log(message: str) -> None:
    print(f"quelm supervisor: {message}", file=sys.stderr, flush=True)


def bind_socket(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host.strip("[]"), port))
    sock.listen(4096)
    sock.set_inheritable(True)
    return sock


@dataclass
class Worker:
    index: int
    process: subprocess.Popen | None = None
    started_at: float = 0.0
    backoff: float = FIRST_BACKOFF
    restart_at: float | None = None
    signal_owed: bool = False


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
    fd: int
    workers: list[Worker] = field(default_factory=list)
    stopping: int | None = None  # the signal being passed on

    def start(self, worker: Worker) -> None:
        # A group of its own: Ctrl+C in a terminal reaches the foreground
        # group, and a worker that got it there besides the SIGTERM passed on
        # from here would take the two for a second signal and cut its
        # drain short.
        worker.process = subprocess.Popen(
            [*self.command, "--fd", str(self.fd), "--supervised"],
            pass_fds=(self.fd,),
            process_group=0,
            preexec_fn=_end_with_parent(os.getpid()),
        )
        worker.started_at = time.monotonic()
        worker.restart_at = None
        log(f"started worker {worker.index} (pid {worker.process.pid})")

    def on_signal(self, signum: int, _frame) -> None:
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
            self.start(worker)
        while True:
            alive = [w for w in self.workers if w.process and w.process.poll() is None]
            if self.stopping is not None:
                if not alive:
                    return 0
                self.pass_signal_on()
            else:
                self.restart_dead()
            time.sleep(0.02 if self.stopping is not None else 0.1)

    def restart_dead(self) -> None:
        now = time.monotonic()
        for worker in self.workers:
            if worker.restart_at is not None:
                if now >= worker.restart_at:
                    self.start(worker)
                continue
            if worker.process is None or worker.process.poll() is None:
                continue
            lived = now - worker.started_at
            worker.backoff = FIRST_BACKOFF if lived >= STABLE_AFTER else min(worker.backoff * 2, LONGEST_BACKOFF)
            worker.restart_at = now + worker.backoff
            log(
                f"worker {worker.index} (pid {worker.process.pid}) ended with status "
                f"{worker.process.returncode}; starting it again in {worker.backoff:g} s"
            )


def serve_workers(
    app_argv: list[str], host: str, port: int, workers: int, uds: str | None = None, tls: bool = False
) -> int:
    """Runs ``workers`` processes of ``python -m quelm <app_argv>`` on one
    socket: a TCP one on host and port, or a Unix one at ``uds``."""
    if uds is not None:
        sock = bind_unix(uds)
        sock.set_inheritable(True)
        inode = socket_inode(uds)
        shown = f"unix:{uds}"
    else:
        sock = bind_socket(host, port)
        shown_host = f"[{host}]" if ":" in host and not host.startswith("[") else host
        shown = f"{'https' if tls else 'http'}://{shown_host}:{sock.getsockname()[1]}"
    try:
        print(f"Quelm running on {shown} ({workers} workers, press CTRL+C to quit)", flush=True)
        return Supervisor([sys.executable, "-m", "quelm", *app_argv], sock.fileno()).run(workers)
    finally:
        sock.close()
        if uds is not None:
            remove_socket_file(uds, inode)
