"""Small steps shared by the TaskScheduler and NativeExecutor tests: held
workers, the process's native thread names and the log lines a child
interpreter (support.run_python) printed."""

import os
import re
import threading

# Upper bound of every wait; reaching it means the awaited thing never came.
WAIT = 10.0

WORKER_PREFIX = "quelm-worker-"

# "<timestamp> LEVEL target: message"
LOG_LINE = re.compile(r"^\S+\s+(ERROR|WARN|INFO|DEBUG|TRACE)\s+(\S+): (.*)$")


def hold_workers(scheduler, count: int, priority: str = "normal") -> threading.Event:
    """Keeps `count` of the scheduler's workers busy, one task each, until
    the returned event is set; returns once all of them have started."""
    started = threading.Semaphore(0)
    released = threading.Event()

    def hold():
        started.release()
        released.wait(WAIT)

    for _ in range(count):
        scheduler.submit(hold, priority=priority)
    for _ in range(count):
        assert started.acquire(timeout=WAIT)
    return released


def thread_names() -> list[str]:
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass  # the thread ended while listing
    return names


def worker_names() -> list[str]:
    return sorted(name for name in thread_names() if name.startswith(WORKER_PREFIX))


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def split_output(stdout: str) -> tuple[list[tuple[str, str, str]], list[str]]:
    """(level, target, message) of every log line, and the other lines."""
    events, others = [], []
    for line in stdout.splitlines():
        match = LOG_LINE.match(line)
        if match:
            events.append(match.groups())
        else:
            others.append(line)
    return events, others
