"""Applications served by every server in the HTTP benchmark (bench/http/run.py).

Each server imports this module and serves one of its applications:

- ``raw_app``: a plain ASGI callable without a framework; answers any path,
  and declares ``GET /`` in a ``routes`` attribute for Quelm's router.
- ``starlette_app``: Starlette, one JSONResponse route.
- ``fastapi_app``: FastAPI, the routes of the remaining scenarios.
- ``stream_app``: Starlette, a 50 MiB streamed download and a small JSON route
  (the slow-client measurement, bench/http/slow_clients.py).
"""

from __future__ import annotations

import asyncio

from fastapi import FastAPI
from fastapi.responses import Response
from pydantic import BaseModel
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, StreamingResponse
from starlette.routing import Route

# The exact body that Quelm answers natively for GET /api/v1/hello. The
# Python handler below returns the same bytes for the other servers.
HELLO_BODY = b'{"message": "Welcome to Quelm!"}'
RAW_BODY = b"Hello, World!"

# --- (a) raw ASGI -----------------------------------------------------------

_RAW_START = {
    "type": "http.response.start",
    "status": 200,
    "headers": [(b"content-type", b"text/plain"), (b"content-length", str(len(RAW_BODY)).encode())],
}
_RAW_BODY = {"type": "http.response.body", "body": RAW_BODY}


async def raw_app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    if scope["type"] != "http":
        return
    await send(_RAW_START)
    await send(_RAW_BODY)


# Quelm routes what an application declares in `routes` and answers other
# paths itself, so a bare callable states its one path here; this serves it
# unchanged from the command line too. The other servers ignore it.
raw_app.routes = [Route("/", raw_app, methods=["GET"])]


# --- (b) Starlette ------------------------------------------------------------


async def starlette_json(request: Request) -> JSONResponse:
    return JSONResponse({"hello": "world"})


starlette_app = Starlette(routes=[Route("/json", starlette_json)])

# --- (c)-(g) FastAPI ----------------------------------------------------------

fastapi_app = FastAPI()


class Item(BaseModel):
    name: str
    description: str
    price: float
    quantity: int
    tags: list[str]
    attributes: dict[str, str]


@fastapi_app.get("/items/{item_id}")
async def read_item(item_id: int) -> dict:
    return {"item_id": item_id, "name": "widget", "price": 9.99, "in_stock": True}


@fastapi_app.post("/items")
async def create_item(item: Item) -> Item:
    return item


@fastapi_app.get("/api/v1/hello")
async def hello() -> Response:
    return Response(content=HELLO_BODY, media_type="application/json")


@fastapi_app.get("/sleep")
async def sleep() -> dict:
    await asyncio.sleep(0.01)
    return {"slept": 0.01}

# --- slow clients (bench/http/slow_clients.py) ------------------------------

STREAM_CHUNK = b"x" * (64 * 1024)
STREAM_CHUNKS = 800  # 50 MiB, far more than any socket buffer holds


async def stream_chunks():
    for _ in range(STREAM_CHUNKS):
        yield STREAM_CHUNK


async def stream(request: Request) -> StreamingResponse:
    return StreamingResponse(stream_chunks(), media_type="application/octet-stream")


stream_app = Starlette(routes=[Route("/stream", stream), Route("/json", starlette_json)])


async def slow_upload(request: Request) -> JSONResponse:
    # Reads the body a piece at a time, pausing after each: an application
    # that consumes uploads more slowly than clients send them.
    received = 0
    async for piece in request.stream():
        received += len(piece)
        await asyncio.sleep(0.005)
    return JSONResponse({"received": received})


stream_app.router.routes.append(Route("/upload", slow_upload, methods=["POST"]))
