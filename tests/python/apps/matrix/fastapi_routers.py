"""FastAPI laid out in routers: one included with a prefix, one without."""

from fastapi import APIRouter, FastAPI, Request, WebSocket
from fastapi.responses import PlainTextResponse, Response, StreamingResponse

items = APIRouter(prefix="/items")
root = APIRouter()


@items.get("/{item}")
async def item(item: str, request: Request):
    return {"item": item, "query": request.url.query}


@root.get("/hello", response_class=PlainTextResponse)
async def hello():
    return "hello from FastAPI routers"


@root.post("/echo")
async def echo(request: Request):
    return Response(await request.body(), media_type=request.headers.get("content-type"))


@root.get("/stream")
async def stream():
    async def pieces():
        for piece in (b"one ", b"two ", b"three"):
            yield piece

    return StreamingResponse(pieces(), media_type="text/plain")


@root.websocket("/ws")
async def ws_echo(websocket: WebSocket):
    await websocket.accept()
    while (text := await websocket.receive_text()) != "bye":
        await websocket.send_text(text)
    await websocket.close(code=4000)


app = FastAPI()
app.include_router(items)
app.include_router(root)
# A router nested under a second prefix.
versioned = APIRouter(prefix="/v2")
versioned.include_router(items)
app.include_router(versioned)
