"""An application with its own GET /api/v1/hello and a middleware that
marks every answer."""

from fastapi import FastAPI, Request, WebSocket
from fastapi.responses import PlainTextResponse, Response, StreamingResponse

app = FastAPI()


@app.middleware("http")
async def mark(request: Request, call_next):
    response = await call_next(request)
    response.headers["x-served-by"] = "the application"
    return response


@app.get("/api/v1/hello")
async def api_hello():
    return {"message": "the application's own hello"}


@app.get("/hello", response_class=PlainTextResponse)
async def hello():
    return "hello from FastAPI with a middleware"


@app.get("/items/{item}")
async def item(item: str, request: Request):
    return {"item": item, "query": request.url.query}


@app.post("/echo")
async def echo(request: Request):
    return Response(await request.body(), media_type=request.headers.get("content-type"))


@app.get("/stream")
async def stream():
    async def pieces():
        for piece in (b"one ", b"two ", b"three"):
            yield piece

    return StreamingResponse(pieces(), media_type="text/plain")


@app.websocket("/ws")
async def ws_echo(websocket: WebSocket):
    await websocket.accept()
    while (text := await websocket.receive_text()) != "bye":
        await websocket.send_text(text)
    await websocket.close(code=4000)
