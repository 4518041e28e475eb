"""Reading back what the WebSocket test application and the server recorded."""

import ast
import os
import time

import httpx

TIMEOUT = 10.0


def wait_until(predicate, timeout: float = TIMEOUT, step: float = 0.05):
    """The predicate's first true value, or its last false one at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def server_log(server) -> str:
    # pread: the server process shares the file's offset.
    return os.pread(server.stdout.fileno(), 1 << 24, 0).decode(errors="replace")


def log_count_grows(server, text: str, before: int) -> bool:
    return bool(wait_until(lambda: server_log(server).count(text) > before))


def seen_events(server, key: str) -> list[dict]:
    """What /raw/events kept for this key at its disconnect, once it has it."""

    def fetch():
        response = httpx.get(f"{server.url}/seen/{key}", timeout=TIMEOUT)
        return response.json()["events"] if response.status_code == 200 else None

    events = wait_until(fetch)
    assert events is not None, f"the application kept nothing for {key} within {TIMEOUT} s"
    return [ast.literal_eval(event) for event in events]
