"""An application that reads its request body slowly: a short pause after
every http.request event, then an answer with the byte count."""

import asyncio
import json


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    size = 0
    while True:
        event = await receive()
        if event["type"] != "http.request":
            return
        size += len(event.get("body", b""))
        await asyncio.sleep(0.002)
        if not event.get("more_body", False):
            break
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": json.dumps({"size": size}).encode()})
