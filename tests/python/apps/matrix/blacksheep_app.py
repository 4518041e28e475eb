"""BlackSheep, with its CORS policy."""

from blacksheep import Application, Content, Request, Response, StreamedContent, WebSocket, json, text

app = Application()
app.use_cors(allow_methods="GET POST", allow_origins="https://site.example", allow_headers="content-type")


@app.router.get("/hello")
async def hello():
    return text("hello from BlackSheep")


@app.router.get("/items/{item}")
async def item(request: Request, item: str):
    return json({"item": item, "query": request.url.query.decode("latin-1") if request.url.query else ""})


@app.router.post("/echo")
async def echo(request: Request):
    content_type = request.get_first_header(b"content-type") or b"application/octet-stream"
    return Response(200, content=Content(content_type, await request.read() or b""))


@app.router.get("/stream")
async def stream():
    async def pieces():
        for piece in (b"one ", b"two ", b"three"):
            yield piece

    return Response(200, content=StreamedContent(b"text/plain", pieces))


@app.router.ws("/ws")
async def ws_echo(websocket: WebSocket):
    await websocket.accept()
    while (message := await websocket.receive_text()) != "bye":
        await websocket.send_text(message)
    await websocket.close(4000)
