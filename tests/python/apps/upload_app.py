"""An ASGI app that reports how a request body reached it, event by event.

Serve it with one worker: the gate and the reports live on that one loop.
"""

import asyncio
import hashlib
import json

GATE = asyncio.Event()
# What each /vanish?KEY request saw, set once its receive() loop ended.
VANISHED: dict[bytes, dict] = {}
VANISH_DONE: dict[bytes, asyncio.Event] = {}


async def read_events(receive) -> tuple[list, "hashlib._Hash"]:
    events = []
    digest = hashlib.sha256()
    while True:
        event = await receive()
        if event["type"] != "http.request":
            events.append([event["type"]])
            return events, digest
        digest.update(event.get("body", b""))
        events.append([event["type"], len(event.get("body", b"")), event.get("more_body", False)])
        if not event.get("more_body", False):
            return events, digest


async def answer(send, payload: dict) -> None:
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": json.dumps(payload).encode()})


async def app(scope, receive, send):
    path = scope["path"]
    if path == "/open":
        GATE.set()
        await answer(send, {"open": True})
        return
    if path == "/gated":
        # Reads nothing until the test opens the gate.
        await asyncio.wait_for(GATE.wait(), 60)
    key = scope["query_string"]
    if path == "/vanish":
        events, digest = await read_events(receive)
        VANISHED[key] = {"events": events, "size": sum(e[1] for e in events if len(e) > 1)}
        VANISH_DONE.setdefault(key, asyncio.Event()).set()
        return
    if path == "/vanished":
        await asyncio.wait_for(VANISH_DONE.setdefault(key, asyncio.Event()).wait(), 30)
        await answer(send, VANISHED[key])
        return
    if path == "/overlap":
        # Two receive() calls always in flight: the spare one left when the
        # body ends must get the disconnect once the answer is out.
        size = 0
        spare = asyncio.ensure_future(receive())
        while True:
            current, spare = spare, asyncio.ensure_future(receive())
            event = await asyncio.wait_for(current, 30)
            size += len(event.get("body", b""))
            if not event.get("more_body", False):
                break
        await answer(send, {"size": size})
        VANISHED[key] = {"spare": (await asyncio.wait_for(spare, 30))["type"]}
        VANISH_DONE.setdefault(key, asyncio.Event()).set()
        return
    if path == "/ignore":
        # Answers without reading the body.
        await answer(send, {"read": False})
        return
    if path in ("/deny", "/deny-after-first"):
        # Refuses the upload: at once, or after its first piece.
        if path == "/deny-after-first":
            await receive()
        await send({"type": "http.response.start", "status": 401, "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": b"denied"})
        return
    if path == "/start-first":
        # The start goes out before the body is read.
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
        events, digest = await read_events(receive)
        payload = {"events": events, "sha256": digest.hexdigest()}
        await send({"type": "http.response.body", "body": json.dumps(payload).encode()})
        return
    if path == "/echo":
        # Each piece goes back as it arrives.
        await send({"type": "http.response.start", "status": 200, "headers": []})
        while True:
            event = await receive()
            more = event.get("more_body", False)
            await send({"type": "http.response.body", "body": event.get("body", b""), "more_body": more})
            if not more:
                return
    events, digest = await read_events(receive)
    await answer(send, {"events": events, "sha256": digest.hexdigest()})
