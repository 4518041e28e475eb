"""Every payload of the vendored corpora (tests/python/payloads, see its
README) sent over a raw socket to a Starlette application that records what
it is handed. Whatever the payload: the server answers or closes within a
bounded time, never answers with a server error (only 501 for a method it
does not know and 505 for a version it does not serve), and never hands the
application a request hidden in a body (no more requests than the payload
holds in front, none at a path found only inside a body). Where the llhttp
fixtures call the first request invalid, the server answers 400-class and
closes; where such a fixture ends before its head (or its chunked body)
does, the server, which judges a head only once it is whole, must at least
hand the application nothing complete and close when the client ends."""

import json
import os

import pytest

from tests.python.support import start_server
from tests.python.framing_probe import PROBE_APP, exchange, seen

PAYLOADS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "payloads")

# llhttp codes that are no parse error: data after "Connection: close", and
# the pauses it makes for an upgrade, CONNECT or PRI.
LLHTTP_NOT_ERRORS = {5, 21, 22, 23}

# llhttp fixtures called invalid whose chunked body ends before the fault
# can be seen by a parser that waits for a whole chunk line.
LLHTTP_BODY_ENDS_EARLY = {
    "llhttp_transfer_encoding_missing_last_chunk": "ends after the first chunk",
    "llhttp_transfer_encoding_chunk_data_not_terminated_by_crlf": "ends one byte after the chunk data",
    "llhttp_transfer_encoding_unbalanced_chunk_extensions_quoting": "the open quote runs to the end of the input",
}


def load(name: str) -> list[dict]:
    with open(os.path.join(PAYLOADS, name), encoding="utf-8") as f:
        return json.load(f)["payloads"]


def has_whole_head(request: str) -> bool:
    return "\r\n\r\n" in request.lstrip("\r\n")


def expectation(entry: dict) -> str:
    """"refuse": 400-class and close; "ends-early": invalid, but cut short;
    "any": only the invariants every payload keeps."""
    error = entry.get("llhttp_error")
    if error is None or error["code"] in LLHTTP_NOT_ERRORS or error["after_messages"] > 0:
        return "any"
    if not has_whole_head(entry["request"]) or entry["name"] in LLHTTP_BODY_ENDS_EARLY:
        return "ends-early"
    return "refuse"


def cases() -> list:
    entries = load("http_garden.json") + load("llhttp_requests.json")
    return [pytest.param(entry, expectation(entry), id=entry["name"]) for entry in entries]


@pytest.fixture(scope="module")
def probe():
    server = start_server(PROBE_APP)
    yield server
    server.stop()


@pytest.mark.parametrize("entry, expect", cases())
def test_payload(probe, entry, expect):
    seen(probe)
    payload = entry["request"].encode("latin-1")
    # A refusal must come without the client ending its side; otherwise the
    # client ends it, so that a server waiting for more sees the end.
    result = exchange(probe.port, payload, half_close=expect != "refuse")
    assert not result.timed_out, f"no answer and no close: {result.raw!r}"
    assert result.closed
    assert all(status < 500 or status in (501, 505) for status in result.statuses), result.statuses
    handed = seen(probe)
    assert len(handed) <= entry["front_requests"], handed
    hidden = set(entry.get("hidden_paths", []))
    assert not [r for r in handed if r["path"] in hidden], handed
    if expect == "refuse":
        assert result.statuses[:1] and 400 <= result.statuses[0] < 500, result.raw
    elif expect == "ends-early":
        assert all(status >= 400 for status in result.statuses), result.raw
