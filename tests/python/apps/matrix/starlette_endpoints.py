"""The endpoints every Starlette application here serves, and their routes."""

from starlette.requests import Request
from starlette.responses import JSONResponse, PlainTextResponse, Response, StreamingResponse
from starlette.routing import Route, WebSocketRoute
from starlette.websockets import WebSocket


async def hello(request: Request):
    return PlainTextResponse("hello from Starlette")


async def item(request: Request):
    return JSONResponse({"item": request.path_params["item"], "query": request.url.query})


async def echo(request: Request):
    return Response(await request.body(), media_type=request.headers.get("content-type"))


async def stream(request: Request):
    async def pieces():
        for piece in (b"one ", b"two ", b"three"):
            yield piece

    return StreamingResponse(pieces(), media_type="text/plain")


async def ws_echo(websocket: WebSocket):
    await websocket.accept()
    while (text := await websocket.receive_text()) != "bye":
        await websocket.send_text(text)
    await websocket.close(code=4000)


def common_routes(echo_methods=("POST",)) -> list:
    return [
        Route("/hello", hello),
        Route("/items/{item}", item),
        Route("/echo", echo, methods=list(echo_methods)),
        Route("/stream", stream),
        WebSocketRoute("/ws", ws_echo),
    ]
