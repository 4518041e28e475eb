"""Example FastAPI application served by Quelm.

    make run                      # or: .venv/bin/python -m quelm app:app --app-dir examples
    curl http://127.0.0.1:8000/items/42?q=hello
    open http://127.0.0.1:8000/chat in two browser tabs (a WebSocket chat)

Ctrl+C stops accepting new connections and answers the requests under way;
the process exits once no connection is left open (after 30 s at most). Run
as a script (.venv/bin/python examples/app.py), the engine's own run() keeps
its fixed 30 s drain.
"""

import asyncio

from fastapi import FastAPI, WebSocket, WebSocketDisconnect
from fastapi.responses import HTMLResponse, StreamingResponse
from pydantic import BaseModel

from quelm import QuelmEngine, init_logging

app = FastAPI(title="Quelm example")


class Item(BaseModel):
    name: str
    price: float
    tags: list[str] = []


ITEMS: dict[int, Item] = {1: Item(name="notebook", price=3.5, tags=["paper"])}


@app.get("/")
async def index():
    return {"service": "quelm example", "routes": ["/items/{item_id}", "POST /items", "/countdown/{n}", "/chat", "/api/v1/hello"]}


@app.get("/items/{item_id}")
async def read_item(item_id: int, q: str | None = None):
    item = ITEMS.get(item_id)
    return {"item_id": item_id, "q": q, "item": item}


@app.post("/items", status_code=201)
async def create_item(item: Item):
    item_id = max(ITEMS) + 1
    ITEMS[item_id] = item
    return {"item_id": item_id, **item.model_dump()}


@app.get("/countdown/{n}")
async def countdown(n: int):
    async def lines():
        for i in range(n, -1, -1):
            yield f"{i}\n"
            await asyncio.sleep(0.2)

    return StreamingResponse(lines(), media_type="text/plain")


CHAT_PAGE = """<!doctype html>
<title>Quelm chat</title>
<ul id="log"></ul>
<form id="form"><input id="text" autocomplete="off"><button>Send</button></form>
<script>
const ws = new WebSocket(`ws://${location.host}/chat/ws`);
ws.onmessage = (e) => { const li = document.createElement("li"); li.textContent = e.data; log.appendChild(li); };
form.onsubmit = (e) => { e.preventDefault(); ws.send(text.value); text.value = ""; };
</script>
"""

# Everyone connected to the chat; each message goes to all of them.
CHAT: set[WebSocket] = set()


@app.get("/chat")
async def chat_page():
    return HTMLResponse(CHAT_PAGE)


@app.websocket("/chat/ws")
async def chat(websocket: WebSocket):
    await websocket.accept()
    CHAT.add(websocket)
    try:
        while True:
            text = await websocket.receive_text()
            for member in list(CHAT):
                await member.send_text(text)
    except WebSocketDisconnect:
        pass
    finally:
        CHAT.discard(websocket)


@app.get("/api/v1/hello")
async def hello():
    # Answered natively by the engine; this body is never sent.
    return {"message": "hello from Python"}


def main() -> None:
    init_logging(py_debug=True)
    QuelmEngine().run(app, host="127.0.0.1", port=8000)


if __name__ == "__main__":
    main()
