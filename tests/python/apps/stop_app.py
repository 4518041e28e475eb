"""What may keep a stop from ending: a stream that never ends and never
waits, a task that swallows one cancellation, a lifespan shutdown that
never answers. Each marks its progress on standard output."""

import asyncio
from contextlib import asynccontextmanager

from starlette.applications import Starlette
from starlette.responses import PlainTextResponse, StreamingResponse
from starlette.routing import Route


async def forever():
    # Never awaits anything that suspends: the loop runs it until a send
    # fails.
    while True:
        yield b"x" * 4096


async def endless(request):
    return StreamingResponse(forever())


async def ping(request):
    return PlainTextResponse("pong")


class Stubborn:
    """An ASGI endpoint (Starlette calls a class instance with the scope)."""

    async def __call__(self, scope, receive, send):
        await stubborn(send)


async def stubborn(send):
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"started", "more_body": True})
    print("stubborn started", flush=True)
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        print("stubborn ignored a cancellation", flush=True)
    try:
        await asyncio.Event().wait()
    finally:
        print("stubborn ended", flush=True)


app = Starlette(routes=[Route("/endless", endless), Route("/ping", ping), Route("/stubborn", Stubborn())])


@asynccontextmanager
async def shutdown_never_ends(app):
    yield
    print("shutdown begun", flush=True)
    await asyncio.Event().wait()


hanging_shutdown = Starlette(routes=[Route("/ping", ping)], lifespan=shutdown_never_ends)
