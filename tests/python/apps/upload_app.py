"""An ASGI app that reports how a request body reached it, event by event.

Serve it with one worker: the gate and the reports live on that one loop.
"""

import asyncio
import hashlib
import json

GATE = asyncio.Event()
# What the last /vanish request saw, set once its receive() loop ended.
VANISHED: dict = {}
VANISH_DONE = asyncio.Event()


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
    if path == "/vanish":
        events, digest = await read_events(receive)
        VANISHED.update(events=events, size=sum(e[1] for e in events if len(e) > 1))
        VANISH_DONE.set()
        return
    if path == "/vanished":
        await asyncio.wait_for(VANISH_DONE.wait(), 30)
        await answer(send, VANISHED)
        return
    events, digest = await read_events(receive)
    await answer(send, {"events": events, "sha256": digest.hexdigest()})
