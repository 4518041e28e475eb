"""The WebSocket options (message size, queue, pings, compression) as the
command line, serve() and run() take them, the accept's extra headers, and
the send() messages an application gets wrong, which raise in it."""

import json
import math
import textwrap
from types import SimpleNamespace

import pytest

import quelm
from support import free_port, run_command_line, start_command_line, stop_command_line, wait_for_port
from quelm._cli import build_parser
from quelm._quelm_engine import QuelmEngine
from tests.python.rawhttp import RawConnection
from tests.python.wsclient import receive, server_close_code, websocket
from tests.python.wsraw import open_websocket


async def no_app(scope, receive, send):
    raise AssertionError("a refused run() must not start the application")


# --- run()'s keywords -------------------------------------------------------------------------

# keyword, value, exception, what its message says
RUN_REFUSALS = [
    ("ws_max_size", 0, ValueError, "argument 'ws_max_size': must be at least 1, not 0"),
    ("ws_max_size", -5, ValueError, "argument 'ws_max_size': must be at least 1, not -5"),
    ("ws_max_size", -(2**70), ValueError, "argument 'ws_max_size': must be at least 1"),
    ("ws_max_size", 1.5, TypeError, "argument 'ws_max_size': 'float' object cannot be interpreted as an integer"),
    ("ws_max_size", "16", TypeError, "argument 'ws_max_size': 'str' object cannot be interpreted as an integer"),
    ("ws_max_size", None, TypeError, "argument 'ws_max_size'"),
    ("ws_max_queue", 0, ValueError, "argument 'ws_max_queue': must be at least 1, not 0"),
    ("ws_max_queue", 2.0, TypeError, "argument 'ws_max_queue'"),
    ("ws_ping_interval", -1, ValueError, "argument 'ws_ping_interval': must be None, 0 or a positive number"),
    ("ws_ping_interval", math.nan, ValueError, "argument 'ws_ping_interval'"),
    ("ws_ping_interval", math.inf, ValueError, "argument 'ws_ping_interval'"),
    ("ws_ping_interval", "20", TypeError, "argument 'ws_ping_interval': must be real number, not str"),
    ("ws_ping_timeout", -0.5, ValueError, "argument 'ws_ping_timeout': must be None, 0 or a positive number"),
    ("ws_ping_timeout", math.nan, ValueError, "argument 'ws_ping_timeout'"),
    ("ws_ping_timeout", b"1", TypeError, "argument 'ws_ping_timeout'"),
    ("ws_per_message_deflate", 1, TypeError, "argument 'ws_per_message_deflate': 'int' object cannot be converted"),
    ("ws_per_message_deflate", "false", TypeError, "argument 'ws_per_message_deflate'"),
    ("ws_per_message_deflate", None, TypeError, "argument 'ws_per_message_deflate'"),
]


@pytest.mark.parametrize("keyword, value, error, message", RUN_REFUSALS)
def test_run_refuses_a_websocket_option_it_cannot_serve_before_serving(keyword, value, error, message):
    engine = QuelmEngine()
    with pytest.raises(error) as refused:
        engine.run(no_app, host="127.0.0.1", port=free_port(), **{keyword: value})
    assert message in str(refused.value)
    # Refused before anything started: the engine can still run.
    assert not engine.is_running


# Values the options object takes but run() does not: serve() passes each
# option on to run() under its own name, and run() names it in its refusal.
@pytest.mark.parametrize(
    "keyword, value, error",
    [("ws_max_size", 1.5, TypeError), ("ws_max_queue", 2.5, TypeError), ("ws_ping_interval", math.inf, ValueError),
     ("ws_ping_timeout", math.inf, ValueError), ("ws_per_message_deflate", "yes", TypeError)],
)
def test_serve_hands_each_websocket_option_to_run(keyword, value, error):
    with pytest.raises(error, match=f"argument '{keyword}'"):
        quelm.serve(no_app, port=0, **{keyword: value})


# --- the command line -------------------------------------------------------------------------

# arguments, what standard error says (exit status 2 for each)
COMMAND_LINE_REFUSALS = [
    (["--ws-max-size", "0"], "Error: --ws-max-size must be at least 1, not 0"),
    (["--ws-max-size", "1.5"], "argument --ws-max-size: invalid int value: '1.5'"),
    (["--ws-max-queue", "0"], "Error: --ws-max-queue must be at least 1, not 0"),
    (["--ws-max-queue", "many"], "argument --ws-max-queue: invalid int value: 'many'"),
    (["--ws-ping-interval", "-1"], "Error: --ws-ping-interval must be at least 0, not -1.0"),
    (["--ws-ping-interval", "nan"], "Error: --ws-ping-interval must be at least 0, not nan"),
    (["--ws-ping-timeout", "soon"], "argument --ws-ping-timeout: expected a number of seconds, not 'soon'"),
    (["--ws-ping-timeout", "-3"], "Error: --ws-ping-timeout must be at least 0, not -3.0"),
    (["--ws-per-message-deflate", "maybe"],
     "argument --ws-per-message-deflate: expected true or false (or 1/0, yes/no, on/off), not 'maybe'"),
    (["--ws-per-message-deflate", ""], "argument --ws-per-message-deflate: expected true or false"),
    (["--ws-per-message-deflate"], "argument --ws-per-message-deflate: expected one argument"),
]


@pytest.mark.parametrize("args, said", COMMAND_LINE_REFUSALS)
def test_the_command_line_refuses_a_websocket_option_it_cannot_serve(tmp_path, args, said):
    result = run_command_line(tmp_path, "nowhere:app", *args)
    assert result.returncode == 2
    assert said in result.stderr


@pytest.mark.parametrize(
    "word, value",
    [("true", True), ("FALSE", False), ("1", True), ("0", False), ("yes", True), ("No", False), ("on", True),
     ("off", False)],
)
def test_the_deflate_switch_takes_the_usual_spellings(word, value):
    args = build_parser().parse_args(["m:app", "--ws-per-message-deflate", word])
    assert args.ws_per_message_deflate is value


@pytest.mark.parametrize("given, parsed", [("0", None), ("0.0", None), ("2.5", 2.5)])
def test_a_ping_setting_of_zero_is_none(given, parsed):
    args = build_parser().parse_args(["m:app", "--ws-ping-interval", given, "--ws-ping-timeout", given])
    assert (args.ws_ping_interval, args.ws_ping_timeout) == (parsed, parsed)


# --- send() messages the application gets wrong -----------------------------------------------

# The application tries ACCEPT (when given) before its own accept, then each
# of SENDS, and reports what each raised in a text frame: the connection
# must stay usable after a raise, as under uvicorn, and close with the
# application's code.
SEND_APP = textwrap.dedent(
    """
    import json

    CASES = {cases}

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                event = await receive()
                await send({{"type": event["type"] + ".complete"}})
                if event["type"] == "lifespan.shutdown":
                    return
        await receive()
        accept, sends = CASES[scope["path"].strip("/")]
        outcomes = []

        async def attempt(message):
            try:
                await send(message)
            except Exception as exc:
                outcomes.append([type(exc).__name__, str(exc)])
            else:
                outcomes.append(None)

        if accept is not None:
            await attempt(accept)
        await send({{"type": "websocket.accept"}})
        for message in sends:
            await attempt(message)
        await send({{"type": "websocket.send", "text": json.dumps(outcomes)}})
        await send({{"type": "websocket.close", "code": 4321}})
    """
)

SEND = "websocket.send"
BYTES_EXPECTED = "websocket.send's 'bytes' must be bytes, a bytearray or a list of integers 0..255"

# name, the accept tried first (None: none), the sends after the accept,
# the frames the client gets, what each message raised (None: nothing)
SEND_CASES = [
    ("unknown-type", None, [{"type": "wrong.msg"}], [],
     [["RuntimeError", "Expected ASGI message 'websocket.send' or 'websocket.close', but got 'wrong.msg'."]]),
    ("second-accept", None, [{"type": "websocket.accept"}], [],
     [["RuntimeError", "Expected ASGI message 'websocket.send' or 'websocket.close', but got 'websocket.accept'."]]),
    ("denial-after-accept", None, [{"type": "websocket.http.response.start", "status": 403}], [],
     [["RuntimeError", "Expected ASGI message 'websocket.send' or 'websocket.close', "
                       "but got 'websocket.http.response.start'."]]),
    ("neither", None, [{"type": SEND}], [],
     [["TypeError", "websocket.send needs 'text' (str) or 'bytes' (bytes), but both are missing or None"]]),
    ("both-none", None, [{"type": SEND, "text": None, "bytes": None}], [],
     [["TypeError", "websocket.send needs 'text' (str) or 'bytes' (bytes), but both are missing or None"]]),
    ("text-int", None, [{"type": SEND, "text": 5}], [],
     [["TypeError", "websocket.send's 'text' must be str, not 'int'"]]),
    ("text-bytes", None, [{"type": SEND, "text": b"x"}], [],
     [["TypeError", "websocket.send's 'text' must be str, not 'bytes'"]]),
    ("bytes-str", None, [{"type": SEND, "bytes": "x"}], [], [["TypeError", BYTES_EXPECTED + ", not 'str'"]]),
    ("bytes-tuple", None, [{"type": SEND, "bytes": (1, 2)}], [], [["TypeError", BYTES_EXPECTED + ", not 'tuple'"]]),
    ("bytes-list-out-of-range", None, [{"type": SEND, "bytes": [1, 2, 300]}], [],
     [["TypeError", BYTES_EXPECTED + ", not a list holding 300 at 2"]]),
    ("bytes-list-of-str", None, [{"type": SEND, "bytes": ["a"]}], [],
     [["TypeError", BYTES_EXPECTED + ", not a list holding 'a' at 0"]]),
    ("lone-surrogate", None, [{"type": SEND, "text": "a\ud800"}], [],
     [["UnicodeEncodeError",
       "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"]]),
    # What can be read goes out, around what cannot.
    ("good-around-bad", None,
     [{"type": SEND, "text": "one"}, {"type": SEND, "bytes": 7}, {"type": SEND, "bytes": [1, 2, 255]},
      {"type": SEND, "bytes": bytearray(b"ba")}, {"type": SEND, "text": None, "bytes": b"by"}],
     ["one", b"\x01\x02\xff", b"ba", b"by"],
     [None, ["TypeError", BYTES_EXPECTED + ", not 'int'"], None, None, None]),
    # A refused accept leaves the handshake open for the right one.
    ("accept-header-not-bytes", {"type": "websocket.accept", "headers": [("x-a", "b")]}, [], [],
     [["TypeError", "header name must be bytes, not 'str'"]]),
    ("accept-header-not-a-pair", {"type": "websocket.accept", "headers": [(b"x-a",)]}, [], [],
     [["TypeError", "header must be a [name, value] sequence of 2 items, not 1"]]),
    ("accept-headers-not-iterable", {"type": "websocket.accept", "headers": 5}, [], [],
     [["TypeError", "'int' object is not iterable"]]),
]


@pytest.fixture(scope="module")
def send_server(tmp_path_factory):
    app_dir = tmp_path_factory.mktemp("send_app")
    cases = {name: (accept, sends) for name, accept, sends, _, _ in SEND_CASES}
    (app_dir / "send_app.py").write_text(SEND_APP.format(cases=repr(cases)))
    port = free_port()
    proc = start_command_line(app_dir, "send_app:app", "--port", str(port), "--no-access-log")
    try:
        wait_for_port("127.0.0.1", port, proc)
        yield SimpleNamespace(host="127.0.0.1", port=port)
    finally:
        stop_command_line(proc)


@pytest.mark.parametrize("name, accept, sends, frames, outcomes", SEND_CASES, ids=[case[0] for case in SEND_CASES])
def test_a_message_the_application_gets_wrong_raises_in_it(send_server, name, accept, sends, frames, outcomes):
    with websocket(send_server, f"/{name}") as ws:
        got = [receive(ws) for _ in range(len(frames) + 1)]
        assert got[:-1] == frames
        assert json.loads(got[-1]) == outcomes
        assert server_close_code(ws) == 4321


# --- the accept's headers ---------------------------------------------------------------------

HEADERS_APP = textwrap.dedent(
    """
    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                event = await receive()
                await send({"type": event["type"] + ".complete"})
                if event["type"] == "lifespan.shutdown":
                    return
        await receive()
        await send({
            "type": "websocket.accept",
            "subprotocol": "chat",
            "headers": [(b"x-extra", b"one"), [b"Set-Cookie", b"session=abc"], (b"x-extra", b"two")],
        })
        await send({"type": "websocket.close", "code": 1000})
    """
)


def test_the_accept_headers_reach_the_client_after_the_subprotocol(tmp_path):
    (tmp_path / "headers_app.py").write_text(HEADERS_APP)
    port = free_port()
    proc = start_command_line(tmp_path, "headers_app:app", "--port", str(port), "--no-access-log")
    try:
        wait_for_port("127.0.0.1", port, proc)
        with RawConnection("127.0.0.1", port) as conn:
            head = open_websocket(conn, "/", extra=("Sec-WebSocket-Protocol: chat",))
        assert head.status == 101
        fields = [(name.lower(), value) for name, value in head.headers]
        added = [field for field in fields if field[0] in ("sec-websocket-protocol", "x-extra", "set-cookie")]
        # Fields of one name stay in the application's order; the 101 keeps
        # a name's fields together.
        by_name = sorted(added, key=lambda field: field[0])
        assert by_name == [("sec-websocket-protocol", "chat"), ("set-cookie", "session=abc"), ("x-extra", "one"),
                           ("x-extra", "two")]
    finally:
        stop_command_line(proc)
