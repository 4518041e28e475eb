"""Applications with a lifespan: one that keeps state, one whose startup
fails, and a bare ASGI callable that refuses the lifespan scope."""

import asyncio
from contextlib import asynccontextmanager

from fastapi import FastAPI, Request

EVENTS: list[str] = []


@asynccontextmanager
async def lifespan(app: FastAPI):
    EVENTS.append("startup")
    yield {"greeting": "hello from startup"}
    EVENTS.append("shutdown")
    print("lifespan shutdown ran", flush=True)


app = FastAPI(lifespan=lifespan)


@app.get("/items/{item_id}")
async def read_item(item_id: int):
    return {"item_id": item_id}


@app.get("/slow")
async def slow():
    # Still at work when a test stops the server; the line tells it when to.
    print("slow request started", flush=True)
    await asyncio.sleep(1)
    return {"payload": "s" * 100_000}


@app.get("/state")
async def read_state(request: Request):
    # The state dict is a copy per request: a change here is not seen by
    # the next request.
    greeting = request.state.greeting
    request.state.greeting = "changed"
    return {"greeting": greeting, "events": EVENTS}


@asynccontextmanager
async def failing_lifespan(app: FastAPI):
    raise RuntimeError("database unreachable")
    yield


failing_app = FastAPI(lifespan=failing_lifespan)


@failing_app.get("/")
async def never_served():
    return {}


async def no_lifespan_app(scope, receive, send):
    assert scope["type"] == "http", "only HTTP is spoken here"
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"served without lifespan"})
