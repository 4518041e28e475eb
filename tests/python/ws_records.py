"""Reading back what the WebSocket test application and the server recorded."""

import ast

import httpx

from tests.python.support import server_log, wait_until

TIMEOUT = 10.0


def log_count_grows(server, text: str, before: int) -> bool:
    return bool(wait_until(lambda: server_log(server).count(text) > before))


def seen_events(server, key: str) -> list[dict]:
    """What /raw/events kept for this key at its disconnect, once it has it."""

    def fetch():
        response = httpx.get(f"{server.url}/seen/{key}", timeout=TIMEOUT)
        return response.json()["events"] if response.status_code == 200 else None

    events = wait_until(fetch, TIMEOUT)
    assert events is not None, f"the application kept nothing for {key} within {TIMEOUT} s"
    return [ast.literal_eval(event) for event in events]
