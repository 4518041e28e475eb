"""Requests that test the engine's limits: a slow start, a counted upload and
a response held open for a while."""

import asyncio
from urllib.parse import parse_qs


async def answer(send, status: int, body: bytes) -> None:
    await send({"type": "http.response.start", "status": status, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    path = scope["path"]
    if path == "/sleep":
        # Starts its response only after the given seconds.
        await asyncio.sleep(float(parse_qs(scope["query_string"].decode())["s"][0]))
        await answer(send, 200, b"slept")
    elif path == "/count":
        total, more = 0, True
        while more:
            event = await receive()
            if event["type"] != "http.request":
                return
            total += len(event.get("body", b""))
            more = event.get("more_body", False)
        await answer(send, 200, str(total).encode())
    elif path == "/hold":
        # Served for a while, with its start already out.
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"held", "more_body": True})
        await asyncio.sleep(float(parse_qs(scope["query_string"].decode())["s"][0]))
        await send({"type": "http.response.body", "body": b" and done"})
    else:
        await answer(send, 200, b"ok")
