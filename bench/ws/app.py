"""The application every server serves in the WebSocket benchmark (run.py).

- ``/ws/echo``: sends back each text or binary message it receives, as it
  came, until the client disconnects.
- ``/ws/push?n=N&size=S``: after accepting, sends N text messages of S bytes
  as fast as the server takes them, then closes with 1000.
"""

from __future__ import annotations

from starlette.applications import Starlette
from starlette.routing import WebSocketRoute
from starlette.websockets import WebSocket


async def echo(websocket: WebSocket) -> None:
    await websocket.accept()
    while True:
        message = await websocket.receive()
        if message["type"] == "websocket.disconnect":
            return
        if message.get("text") is not None:
            await websocket.send_text(message["text"])
        else:
            await websocket.send_bytes(message["bytes"])


async def push(websocket: WebSocket) -> None:
    n = int(websocket.query_params.get("n", "1000"))
    size = int(websocket.query_params.get("size", "64"))
    text = "x" * size
    await websocket.accept()
    for _ in range(n):
        await websocket.send_text(text)
    await websocket.close(1000)


app = Starlette(routes=[WebSocketRoute("/ws/echo", echo), WebSocketRoute("/ws/push", push)])
