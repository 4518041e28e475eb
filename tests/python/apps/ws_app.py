"""WebSocket applications: echoes, reports of what the application saw,
closes and refusals, a chat room, and a Starlette twin of the echo.

Raw ASGI endpoints are classes: Starlette hands their WebSocketRoute the
connection untouched, so they see the events exactly as the server sends
them. What they saw at the end is kept in SEEN under the key the client put
in the query string, and read back over HTTP from /seen/<key>.
"""

import asyncio
from contextlib import asynccontextmanager
from urllib.parse import parse_qs

from fastapi import FastAPI, HTTPException, WebSocket, WebSocketDisconnect, status
from fastapi.responses import JSONResponse
from starlette.applications import Starlette
from starlette.exceptions import HTTPException as StarletteHTTPException
from starlette.responses import PlainTextResponse
from starlette.routing import WebSocketRoute
from starlette.websockets import WebSocket as StarletteWebSocket

from tests.python.apps import state

@asynccontextmanager
async def lifespan(app: FastAPI):
    yield {"started": "by the lifespan"}


app = FastAPI(lifespan=lifespan)

SEEN: dict[str, list[str]] = {}
# How many messages /flood-out has sent so far, by key.
SENT: dict[str, int] = {}

# Every wait of an application is bounded, so that a server that never
# delivers an event cannot keep a task alive for ever. After a disconnect
# the answer is due at once.
EVENT_WAIT = 10.0
AFTER_DISCONNECT_WAIT = 2.0


async def echo_messages(websocket) -> None:
    while True:
        message = await websocket.receive()
        if message["type"] == "websocket.disconnect":
            return
        if message.get("text") is not None:
            await websocket.send_text(message["text"])
        else:
            await websocket.send_bytes(message["bytes"])


async def wait_for_disconnect(receive) -> dict:
    while True:
        event = await asyncio.wait_for(receive(), EVENT_WAIT)
        if event["type"] == "websocket.disconnect":
            return event


def describe(event: dict) -> str:
    """The event's repr, enum codes as the plain ints they stand for."""
    return repr({k: int(v) if isinstance(v, int) and not isinstance(v, bool) else v for k, v in event.items()})


def query_key(scope) -> str:
    return parse_qs(scope["query_string"].decode()).get("key", [""])[0]


# --- FastAPI endpoints -----------------------------------------------------------------------


@app.websocket("/echo")
async def echo(websocket: WebSocket):
    await websocket.accept()
    await echo_messages(websocket)


# The same echo on a path of its own, so that its metrics records are told
# apart from every other test's.
app.add_api_websocket_route("/metered", echo)


@app.websocket("/subprotocol")
async def subprotocol(websocket: WebSocket):
    offered = websocket.scope["subprotocols"]
    await websocket.accept(subprotocol="b" if "b" in offered else None)
    await websocket.send_json({"offered": offered})
    await wait_for_disconnect(websocket.receive)


@app.websocket("/close/{code}")
async def close_with(websocket: WebSocket, code: int):
    await websocket.accept()
    await websocket.close(code=code)


@app.websocket("/refuse")
async def refuse(websocket: WebSocket):
    await websocket.close(code=status.WS_1008_POLICY_VIOLATION)


@app.websocket("/forbidden")
async def forbidden(websocket: WebSocket):
    raise HTTPException(status_code=403, detail="no entry")


@app.websocket("/raise")
async def raise_after_accept(websocket: WebSocket):
    await websocket.accept()
    raise RuntimeError("raised after accept")


@app.websocket("/return")
async def return_after_accept(websocket: WebSocket):
    await websocket.accept()


@app.websocket("/burst/{count}")
async def burst(websocket: WebSocket, count: int):
    await websocket.accept()
    for i in range(count):
        await websocket.send_text(str(i))
    await wait_for_disconnect(websocket.receive)


@app.websocket("/collect")
async def collect(websocket: WebSocket):
    """Receives text messages up to "end", then answers with all of them."""
    await websocket.accept()
    received = []
    while (text := await websocket.receive_text()) != "end":
        received.append(text)
    await websocket.send_json(received)
    await wait_for_disconnect(websocket.receive)


@app.websocket("/slow")
async def slow_reader(websocket: WebSocket):
    """Takes one message, then reads nothing for long: the client must be held back."""
    await websocket.accept()
    await websocket.receive()
    await asyncio.sleep(60)


@app.websocket("/flood-out")
async def flood_out(websocket: WebSocket, key: str, count: int):
    """Sends `count` 1 MiB messages as fast as the server takes them; keeps
    how its sends ended once the client is gone."""
    await websocket.accept()
    message = b"o" * (1 << 20)
    try:
        for i in range(count):
            await websocket.send_bytes(message)
            SENT[key] = i + 1
        await wait_for_disconnect(websocket.receive)
        SEEN[key] = [repr("sent all")]
    except Exception as exc:
        SEEN[key] = [repr(f"raised {type(exc).__name__}")]


@app.websocket("/close-later/{code}")
async def close_later(websocket: WebSocket, code: int):
    """Reads nothing, closes after a while, then takes what is left up to the disconnect."""
    await websocket.accept()
    await asyncio.sleep(0.5)
    await websocket.close(code=code)
    received = 0
    while (event := await asyncio.wait_for(websocket.receive(), EVENT_WAIT))["type"] != "websocket.disconnect":
        received += 1
    SEEN[websocket.query_params["key"]] = [describe(event), repr(received)]


@app.websocket("/close-with-reason")
async def close_with_reason(websocket: WebSocket):
    await websocket.accept()
    await websocket.close(code=4002, reason="gone fishing")


class ChatRoom:
    """Every connection on one event loop: each message goes to everyone."""

    def __init__(self):
        self.members: dict[str, WebSocket] = {}

    async def broadcast(self, text: str) -> None:
        for websocket in list(self.members.values()):
            await websocket.send_text(text)

    async def join(self, name: str, websocket: WebSocket) -> None:
        await websocket.accept()
        self.members[name] = websocket
        await self.broadcast(f"{name} joined")

    async def leave(self, name: str) -> None:
        del self.members[name]
        await self.broadcast(f"{name} left")


ROOM = ChatRoom()


@app.websocket("/chat/{name}")
async def chat(websocket: WebSocket, name: str):
    await ROOM.join(name, websocket)
    try:
        while True:
            text = await websocket.receive_text()
            await ROOM.broadcast(f"{name}: {text}")
    except WebSocketDisconnect:
        await ROOM.leave(name)


@app.get("/seen/{key}")
async def seen(key: str):
    if key not in SEEN:
        return JSONResponse({"events": None}, status_code=404)
    return {"events": SEEN[key]}


@app.get("/sent/{key}")
async def sent(key: str):
    return SENT.get(key, 0)


@app.get("/metrics")
async def metrics():
    return state.COLLECTOR.tail(1000) if state.COLLECTOR is not None else None


@app.websocket("/push")
async def push(websocket: WebSocket, key: str):
    """Sends without pause, never reading, until a send raises; keeps what
    it raised."""
    await websocket.accept()
    try:
        while True:
            await websocket.send_text("tick")
            SENT[key] = SENT.get(key, 0) + 1
    except Exception as exc:
        SEEN[key] = [repr(f"raised {type(exc).__name__}")]


# --- raw ASGI endpoints ----------------------------------------------------------------------


class ScopeReport:
    """Reports its first event and the scope's WebSocket fields, edits the
    extensions it was given, then waits for the close."""

    async def __call__(self, scope, receive, send):
        first = await receive()
        await send({"type": "websocket.accept"})
        report = {
            "first": first,
            "type": scope["type"],
            "scheme": scope["scheme"],
            "has_method": "method" in scope,
            "subprotocols": scope["subprotocols"],
            "path": scope["path"],
            "query_string": scope["query_string"],
            "header_names": [name for name, _ in scope["headers"]],
            "raw_path": scope["raw_path"],
            "root_path": scope["root_path"],
            "http_version": scope["http_version"],
            "client_host": scope["client"][0],
            "server": list(scope["server"]),
            "state": scope["state"],
            "extensions": scope["extensions"],
        }
        await send({"type": "websocket.send", "text": repr(report)})
        # Edited in place, as applications may: no later scope shows it.
        scope["extensions"]["websocket.http.response"]["edited"] = True
        scope["extensions"]["edited"] = {}
        await wait_for_disconnect(receive)


class EventReport:
    """Sends back the repr of every event; at the disconnect keeps it and
    the two events that further receive() calls give."""

    async def __call__(self, scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        while True:
            event = await receive()
            if event["type"] == "websocket.disconnect":
                break
            await send({"type": "websocket.send", "text": describe(event)})
        after = []
        for _ in range(2):
            try:
                after.append(describe(await asyncio.wait_for(receive(), AFTER_DISCONNECT_WAIT)))
            except Exception as exc:
                after.append(repr({"raised": repr(exc)}))
        SEEN[query_key(scope)] = [describe(event), *after]


class RefuseWithoutCode:
    async def __call__(self, scope, receive, send):
        await receive()
        await send({"type": "websocket.close"})


class AnswerHttpStart:
    """Answers the upgrade with an HTTP response start, as if it were a plain request."""

    async def __call__(self, scope, receive, send):
        await receive()
        await send({"type": "http.response.start", "status": 403, "headers": []})
        await send({"type": "http.response.body", "body": b"no"})


class NeverAccept:
    async def __call__(self, scope, receive, send):
        await receive()
        # Whatever the server makes of the silence, end within the bound.
        try:
            await asyncio.wait_for(receive(), 60)
        except (TimeoutError, OSError):
            pass


class CloseAfterAccept:
    """Sends the given close message after the accept, then waits for the disconnect."""

    def __init__(self, close: dict):
        self.close = close

    async def __call__(self, scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        await send(self.close)
        await wait_for_disconnect(receive)


class InvalidThenValid:
    """A message that cannot go out as it is, then a valid one: only the valid one may arrive."""

    def __init__(self, invalid: dict):
        self.invalid = invalid

    async def __call__(self, scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        try:
            await send(self.invalid)
        except Exception:
            pass
        await send({"type": "websocket.send", "text": "valid"})
        await wait_for_disconnect(receive)


class RaiseBeforeAccept:
    async def __call__(self, scope, receive, send):
        await receive()
        raise RuntimeError("raised before accept")


class SendOnly:
    """Sends its messages after the connect event and returns: whatever a
    send raises escapes."""

    def __init__(self, *messages: dict):
        self.messages = messages

    async def __call__(self, scope, receive, send):
        await receive()
        for message in self.messages:
            await send(message)


class SendInTurn:
    """Sends its messages after the connect event, whatever each raises; keeps
    what each did ("ok" or the exception's type) and the next event that
    receive() gives, then waits for the disconnect."""

    def __init__(self, *messages: dict):
        self.messages = messages

    async def __call__(self, scope, receive, send):
        await receive()
        outcomes = []
        for message in self.messages:
            try:
                await send(message)
                outcomes.append("ok")
            except Exception as exc:
                outcomes.append(type(exc).__name__)
        event = await asyncio.wait_for(receive(), EVENT_WAIT)
        SEEN[query_key(scope)] = [repr(outcomes), describe(event)]
        if event["type"] != "websocket.disconnect":
            await wait_for_disconnect(receive)


class CloseThenHang:
    """Closes before accepting, then neither receives nor returns for long."""

    async def __call__(self, scope, receive, send):
        await receive()
        await send({"type": "websocket.close", "code": 1008})
        await asyncio.sleep(60)


def denial_start(status: int, *headers: tuple[bytes, bytes]) -> dict:
    return {"type": "websocket.http.response.start", "status": status, "headers": list(headers)}


def denial_body(body: bytes | None, more_body: bool = False) -> dict:
    message = {"type": "websocket.http.response.body", "more_body": more_body}
    if body is not None:
        message["body"] = body
    return message


class PushUntilRefused:
    """The push loop of /push without Starlette: sees the server's own
    exception."""

    async def __call__(self, scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        key = query_key(scope)
        try:
            while True:
                await send({"type": "websocket.send", "text": "tick"})
                SENT[key] = SENT.get(key, 0) + 1
        except Exception as exc:
            SEEN[key] = [repr(f"raised {type(exc).__name__}")]


class DenyWithStarlette:
    """A Starlette response as the denial, as an application writes it."""

    async def __call__(self, scope, receive, send):
        websocket = StarletteWebSocket(scope, receive, send)
        await websocket.send_denial_response(PlainTextResponse("members only", status_code=401,
                                                               headers={"www-authenticate": "Bearer"}))


app.router.routes += [
    WebSocketRoute("/raw/scope", ScopeReport()),
    WebSocketRoute("/raw/events", EventReport()),
    WebSocketRoute("/raw/push", PushUntilRefused()),
    WebSocketRoute("/raw/refuse", RefuseWithoutCode()),
    WebSocketRoute("/raw/http-start", AnswerHttpStart()),
    WebSocketRoute("/raw/never", NeverAccept()),
    WebSocketRoute("/raw/close-without-code", CloseAfterAccept({"type": "websocket.close"})),
    WebSocketRoute("/raw/close-with-code-none", CloseAfterAccept({"type": "websocket.close", "code": None})),
    WebSocketRoute("/raw/bytes-as-text", InvalidThenValid({"type": "websocket.send", "text": b"bytes"})),
    WebSocketRoute("/raw/lone-surrogate", InvalidThenValid({"type": "websocket.send", "text": "\ud800"})),
    WebSocketRoute("/raw/raise", RaiseBeforeAccept()),
    WebSocketRoute("/raw/return", SendOnly()),
    WebSocketRoute("/raw/send-first", SendOnly({"type": "websocket.send", "text": "too early"})),
    WebSocketRoute("/raw/deny-101", SendOnly(denial_start(101), denial_body(b""))),
    WebSocketRoute("/raw/close-then-receive", SendInTurn({"type": "websocket.close"})),
    WebSocketRoute("/raw/close-then-accept", SendInTurn(
        {"type": "websocket.close", "code": 1008}, {"type": "websocket.accept"},
        {"type": "websocket.send", "text": "after the refusal"})),
    WebSocketRoute("/raw/close-then-hang", CloseThenHang()),
    WebSocketRoute("/raw/deny-whole", SendInTurn(
        denial_start(401, (b"content-type", b"text/plain"), (b"content-length", b"13"), (b"X-Reason", b"expired")),
        denial_body(b"sign in again"))),
    WebSocketRoute("/raw/deny-pieces", SendInTurn(
        denial_start(429, (b"retry-after", b"5")), denial_body(b"slow ", True), denial_body(b"down", True),
        denial_body(b""))),
    WebSocketRoute("/raw/deny-no-body", SendInTurn(denial_start(404), denial_body(None))),
    WebSocketRoute("/raw/deny-keep-alive", SendInTurn(
        denial_start(400, (b"connection", b"keep-alive")), denial_body(b"bad"))),
    WebSocketRoute("/raw/deny-then-accept", SendInTurn(
        denial_start(409), {"type": "websocket.accept"}, denial_start(409), denial_body(b"conflict"))),
    WebSocketRoute("/raw/accept-then-deny", SendInTurn(
        {"type": "websocket.accept"}, denial_start(401), denial_body(b"late"),
        {"type": "websocket.send", "text": "still open"})),
    WebSocketRoute("/raw/deny-starlette", DenyWithStarlette()),
    WebSocketRoute("/raw/deny-unfinished", SendOnly(denial_start(503), denial_body(b"partial", True))),
]


# --- the Starlette twin ----------------------------------------------------------------------


async def starlette_echo(websocket):
    await websocket.accept()
    await echo_messages(websocket)


async def starlette_forbidden(websocket):
    raise StarletteHTTPException(status_code=403)


starlette_app = Starlette(
    routes=[
        WebSocketRoute("/echo", starlette_echo),
        WebSocketRoute("/forbidden", starlette_forbidden),
    ]
)
