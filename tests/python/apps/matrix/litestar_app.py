"""Litestar, with its CORS configuration."""

from litestar import Litestar, MediaType, Request, Response, get, post, websocket
from litestar.config.cors import CORSConfig
from litestar.connection import WebSocket
from litestar.response import Stream


@get("/hello", media_type=MediaType.TEXT)
async def hello() -> str:
    return "hello from Litestar"


@get("/items/{item:str}")
async def item(item: str, request: Request) -> dict:
    return {"item": item, "query": request.url.query}


@post("/echo", status_code=200)
async def echo(request: Request) -> Response:
    return Response(await request.body(), media_type=request.headers.get("content-type", "application/octet-stream"))


@get("/stream")
async def stream() -> Stream:
    async def pieces():
        for piece in (b"one ", b"two ", b"three"):
            yield piece

    return Stream(pieces(), media_type=MediaType.TEXT)


@websocket("/ws")
async def ws_echo(socket: WebSocket) -> None:
    await socket.accept()
    while (text := await socket.receive_text()) != "bye":
        await socket.send_text(text)
    await socket.close(code=4000)


app = Litestar(
    route_handlers=[hello, item, echo, stream, ws_echo],
    cors_config=CORSConfig(allow_origins=["https://site.example"], allow_methods=["GET", "POST"]),
)
