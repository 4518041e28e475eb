"""An application that reads its request body slowly (a short pause after
every http.request event; none on /fast), then answers with the byte count."""

import asyncio
import json


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    pause = 0 if scope["path"] == "/fast" else 0.002
    size = 0
    while True:
        event = await receive()
        if event["type"] != "http.request":
            return
        size += len(event.get("body", b""))
        if pause:
            await asyncio.sleep(pause)
        if not event.get("more_body", False):
            break
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": json.dumps({"size": size}).encode()})
