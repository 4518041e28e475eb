"""Quart, Flask's ASGI sibling."""

from quart import Quart, Response, request, websocket

app = Quart(__name__)


@app.get("/hello")
async def hello():
    return "hello from Quart", 200, {"content-type": "text/plain; charset=utf-8"}


@app.get("/items/<item>")
async def item(item):
    return {"item": item, "query": request.query_string.decode("latin-1")}


@app.post("/echo")
async def echo():
    return Response(await request.get_data(), content_type=request.headers.get("content-type"))


@app.get("/stream")
async def stream():
    async def pieces():
        for piece in (b"one ", b"two ", b"three"):
            yield piece

    return pieces(), 200, {"content-type": "text/plain"}


@app.websocket("/ws")
async def ws_echo():
    await websocket.accept()
    while (text := await websocket.receive()) != "bye":
        await websocket.send(text)
    await websocket.close(4000)
