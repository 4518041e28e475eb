"""A FastAPI application as a web developer writes one, served by the engine
and by uvicorn side by side in the differential tests. No lifespan."""

import asyncio

from fastapi import BackgroundTasks, FastAPI, Form, HTTPException, Request, Response
from fastapi.middleware.cors import CORSMiddleware
from fastapi.middleware.gzip import GZipMiddleware
from fastapi.responses import HTMLResponse, JSONResponse, PlainTextResponse, RedirectResponse, StreamingResponse
from pydantic import BaseModel, Field

app = FastAPI()
app.add_middleware(GZipMiddleware, minimum_size=1000)
app.add_middleware(CORSMiddleware, allow_origins=["https://example.org"], allow_methods=["*"], allow_headers=["*"])

# Filled by background tasks; read back through /background/log.
BACKGROUND_LOG: list[str] = []


@app.middleware("http")
async def timing_header(request: Request, call_next):
    response = await call_next(request)
    response.headers["x-handled-by"] = "middleware"
    return response


class Item(BaseModel):
    name: str = Field(min_length=1)
    price: float = Field(gt=0)
    tags: list[str] = []


class Missing(Exception):
    pass


@app.exception_handler(Missing)
async def missing_handler(request: Request, exc: Missing):
    return JSONResponse({"error": "missing", "what": str(exc)}, status_code=418)


@app.get("/")
async def root():
    return {"hello": "world", "unicode": "caf\u00e9 \u2603", "numbers": [1, 2.5, None, True]}


@app.get("/items/{item_id}")
async def read_item(item_id: int, q: str | None = None, limit: int = 10):
    return {"item_id": item_id, "q": q, "limit": limit}


@app.post("/items", status_code=201)
async def create_item(item: Item):
    return item


@app.put("/items/{item_id}")
async def replace_item(item_id: int, item: Item):
    return {"item_id": item_id, **item.model_dump()}


@app.delete("/items/{item_id}", status_code=204)
async def delete_item(item_id: int):
    return Response(status_code=204)


@app.get("/users/{name}")
async def read_user(name: str):
    return {"name": name}


@app.get("/files/{file_path:path}")
async def read_file(file_path: str):
    return {"file_path": file_path}


@app.get("/search")
async def search(request: Request, q: str = "", tag: list[str] | None = None):
    return {"q": q, "tag": tag, "query_params": list(request.query_params.multi_items())}


@app.post("/form")
async def form(name: str = Form(), age: int = Form()):
    return {"name": name, "age": age}


@app.post("/raw")
async def raw_body(request: Request):
    body = await request.body()
    content_type = request.headers.get("content-type")
    return {"length": len(body), "content_type": content_type, "head": body[:32].decode("latin-1")}


@app.get("/boom")
async def boom():
    raise RuntimeError("handler failed")


@app.get("/teapot")
async def teapot():
    raise Missing("the pot")


@app.get("/http-error")
async def http_error():
    raise HTTPException(status_code=403, detail="forbidden here", headers={"x-reason": "policy"})


@app.get("/headers")
async def custom_headers():
    response = JSONResponse({"ok": True}, headers={"x-custom": "one", "cache-control": "no-store"})
    response.set_cookie("session", "abc123", httponly=True)
    response.set_cookie("theme", "dark", max_age=3600, path="/")
    response.headers.append("x-multi", "a")
    response.headers.append("x-multi", "b")
    response.headers["x-latin"] = "caf\u00e9"
    return response


@app.get("/redirect")
async def redirect():
    return RedirectResponse("/items/1?q=moved")


@app.get("/redirect-permanent")
async def redirect_permanent():
    return RedirectResponse("https://example.invalid/elsewhere", status_code=301)


@app.get("/slash/")
async def with_slash():
    return {"slash": True}


@app.get("/text", response_class=PlainTextResponse)
async def text():
    return "plain text\nwith two lines \u00e9"


@app.get("/html", response_class=HTMLResponse)
async def html():
    return "<html><body><h1>Hi</h1></body></html>"


@app.get("/not-modified")
async def not_modified():
    return Response(status_code=304, headers={"etag": '"v1"'})


@app.get("/empty")
async def empty():
    return Response()


@app.get("/stream")
async def stream():
    async def parts():
        for i in range(5):
            yield f"part {i}\n".encode()
            await asyncio.sleep(0.005)

    return StreamingResponse(parts(), media_type="text/plain")


@app.get("/stream-with-length")
async def stream_with_length():
    async def parts():
        yield b"hello "
        yield b"world"

    return StreamingResponse(parts(), media_type="text/plain", headers={"content-length": "11"})


@app.get("/large")
async def large(size: int = 1_000_000):
    return PlainTextResponse("0123456789abcdef" * (size // 16))


async def record_later(name: str, delay: float) -> None:
    await asyncio.sleep(delay)
    BACKGROUND_LOG.append(name)


@app.post("/background")
async def background(tasks: BackgroundTasks, name: str = "job", delay: float = 0):
    tasks.add_task(record_later, name, delay)
    return {"queued": name}


@app.get("/background/log")
async def background_log():
    return {"log": BACKGROUND_LOG}


@app.get("/api/v1/hello")
async def hello():
    return {"message": "from the application"}


@app.get("/cookies")
async def cookies(request: Request):
    return {"cookies": request.cookies}


@app.api_route("/request-info/{rest:path}", methods=["GET", "POST"])
async def request_info(request: Request, rest: str):
    # The two servers listen on different ports: name it, not its number.
    port = str(request.scope["server"][1])
    info = {
        "method": request.method,
        "url": str(request.url),
        "base_url": str(request.base_url),
        "path": request.url.path,
        "query": request.url.query,
        "root_path": request.scope.get("root_path"),
        "client_host": request.client.host if request.client else None,
        "server_host": request.scope["server"][0],
        "http_version": request.scope["http_version"],
        "scheme": request.url.scheme,
        "rest": rest,
        "url_for": str(request.url_for("read_item", item_id=5)),
    }
    return {k: v.replace(port, "{port}") if isinstance(v, str) else v for k, v in info.items()}


@app.get("/stream-error")
async def stream_error():
    async def parts():
        yield b"first part\n"
        await asyncio.sleep(0.01)
        raise RuntimeError("the source failed")

    return StreamingResponse(parts(), media_type="text/plain")
