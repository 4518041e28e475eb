"""A FastAPI app wrapped in a plain ASGI middleware, as tracing SDKs wrap it:
the object served has no routes of its own to read."""

from fastapi import FastAPI, Request, WebSocket
from fastapi.responses import PlainTextResponse, Response, StreamingResponse


class TracingMiddleware:
    """Passes every scope through and tags HTTP answers with x-trace."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def traced_send(message):
            if message["type"] == "http.response.start":
                message = {**message, "headers": [*message.get("headers", []), (b"x-trace", b"traced")]}
            await send(message)

        await self.app(scope, receive, traced_send)


inner = FastAPI()


@inner.get("/hello", response_class=PlainTextResponse)
async def hello():
    return "hello from wrapped FastAPI"


@inner.get("/items/{item}")
async def item(item: str, request: Request):
    return {"item": item, "query": request.url.query}


@inner.post("/echo")
async def echo(request: Request):
    return Response(await request.body(), media_type=request.headers.get("content-type"))


@inner.get("/stream")
async def stream():
    async def pieces():
        for piece in (b"one ", b"two ", b"three"):
            yield piece

    return StreamingResponse(pieces(), media_type="text/plain")


@inner.websocket("/ws")
async def ws_echo(websocket: WebSocket):
    await websocket.accept()
    while (text := await websocket.receive_text()) != "bye":
        await websocket.send_text(text)
    await websocket.close(code=4000)


app = TracingMiddleware(inner)
