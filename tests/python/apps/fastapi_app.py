"""A FastAPI application exercising the paths the engine must serve."""

import asyncio
import gc
import os

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse, PlainTextResponse, StreamingResponse
from pydantic import BaseModel
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse as StarlettePlain
from starlette.routing import Mount, Route, WebSocketRoute

from tests.python.apps import state

app = FastAPI()


class Item(BaseModel):
    name: str
    price: float


@app.middleware("http")
async def tag_responses(request: Request, call_next):
    response = await call_next(request)
    response.headers["x-middleware"] = "seen"
    return response


@app.get("/items/{item_id}")
async def read_item(item_id: int, q: str | None = None):
    return {"item_id": item_id, "q": q}


@app.post("/items")
async def create_item(item: Item):
    return item


@app.api_route("/echo", methods=["GET", "POST", "PUT"])
async def echo(request: Request):
    body = await request.body()
    return JSONResponse(
        {
            "method": request.method,
            "body": body.decode("latin-1"),
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.scope["headers"]],
            "http_version": request.scope["http_version"],
            "path": request.scope["path"],
            "query_string": request.scope["query_string"].decode("latin-1"),
        }
    )


@app.get("/a b")
async def decoded_path(request: Request):
    return {"path": request.scope["path"], "raw_path": request.scope["raw_path"].decode()}


@app.api_route("/api/v1/hello", methods=["GET", "POST"])
async def hello_from_python():
    return {"message": "from python"}


@app.get("/boom")
async def boom():
    raise RuntimeError("boom")


@app.get("/stream")
async def stream():
    async def chunks():
        for part in (b"a", b"bb", b"ccc"):
            yield part
            await asyncio.sleep(0.01)

    return StreamingResponse(chunks(), media_type="text/plain")


@app.get("/flood")
async def flood():
    # Far more than the socket buffers and the response queue hold together.
    chunk = b"x" * 16384

    async def chunks():
        for _ in range(4000):
            yield chunk

    return StreamingResponse(chunks(), media_type="application/octet-stream")


@app.get("/slow")
async def slow():
    await asyncio.sleep(0.05)
    return PlainTextResponse("slow")


@app.get("/debug/objects")
async def live_objects():
    gc.collect()
    with open("/proc/self/statm") as statm:
        rss_pages = int(statm.read().split()[1])
    return {"objects": len(gc.get_objects()), "rss": rss_pages * os.sysconf("SC_PAGE_SIZE")}


@app.get("/metrics")
async def metrics():
    return state.COLLECTOR.tail(1000) if state.COLLECTOR is not None else []


class RawStatus:
    """A plain ASGI endpoint answering with the status named in its path."""

    async def __call__(self, scope, receive, send):
        code = int(scope["path"].rsplit("/", 1)[1])
        await send({"type": "http.response.start", "status": code, "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": b"raw"})


async def ws_endpoint(websocket):
    await websocket.close()


static = Starlette(routes=[Route("/{name}", lambda request: StarlettePlain("static " + request.path_params["name"]))])

app.router.routes.append(Mount("/static", app=static))
app.router.routes.append(Route("/status/{code}", RawStatus(), methods=["GET"]))
app.router.routes.append(WebSocketRoute("/ws", ws_endpoint))

