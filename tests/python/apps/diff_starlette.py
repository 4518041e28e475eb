"""A Starlette application (no lifespan) and plain ASGI endpoints, served by
the engine and by uvicorn side by side in the differential tests."""

import asyncio
import os

from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.middleware.base import BaseHTTPMiddleware
from starlette.requests import Request
from starlette.responses import (
    FileResponse,
    HTMLResponse,
    JSONResponse,
    PlainTextResponse,
    RedirectResponse,
    StreamingResponse,
)
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

HERE = os.path.dirname(os.path.abspath(__file__))


async def homepage(request: Request):
    return PlainTextResponse("home")


async def echo(request: Request):
    body = await request.body()
    return JSONResponse(
        {
            "method": request.method,
            "path": request.url.path,
            "query": request.url.query,
            "body": body.decode("latin-1"),
            "path_params": request.path_params,
        }
    )


async def html(request: Request):
    return HTMLResponse("<p>hello</p>")


async def redirect(request: Request):
    return RedirectResponse(url=request.url_for("homepage"), status_code=302)


async def stream(request: Request):
    async def parts():
        for word in (b"one ", b"two ", b"three"):
            yield word
            await asyncio.sleep(0.005)

    return StreamingResponse(parts(), media_type="text/plain")


async def crash(request: Request):
    raise ValueError("broken endpoint")


async def download(request: Request):
    return FileResponse(os.path.join(HERE, "fastapi_app.py"), filename="app.py")


async def mounted(request: Request):
    root_path = request.scope["root_path"]
    return JSONResponse({"mounted": request.path_params, "path": request.url.path, "root_path": root_path})


class RawResponder:
    """Plain ASGI endpoint: answers with the response its path names, so the
    server's own framing choices show."""

    async def __call__(self, scope, receive, send):
        kind = scope["path"].rsplit("/", 1)[1]
        start = {"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]}
        if kind == "no-length":
            await send(start)
            await send({"type": "http.response.body", "body": b"no length given"})
        elif kind == "chunks-with-length":
            start["headers"].append((b"content-length", b"10"))
            await send(start)
            for part in (b"01234", b"56789"):
                await send({"type": "http.response.body", "body": part, "more_body": True})
            await send({"type": "http.response.body", "body": b""})
        elif kind == "mixed-case":
            start["headers"] = [(b"Content-Type", b"text/plain"), (b"X-Mixed-Case", b"Value")]
            await send(start)
            await send({"type": "http.response.body", "body": b"case"})
        elif kind == "empty-204":
            await send({"type": "http.response.start", "status": 204, "headers": []})
            await send({"type": "http.response.body", "body": b""})
        elif kind == "connection-close":
            start["headers"].append((b"connection", b"close"))
            await send(start)
            await send({"type": "http.response.body", "body": b"bye"})
        elif kind == "no-headers":
            await send({"type": "http.response.start", "status": 200})
            await send({"type": "http.response.body", "body": b"bare"})
        elif kind == "status-only":
            await send({"type": "http.response.start", "status": 202, "headers": []})
            await send({"type": "http.response.body"})
        elif kind == "short-body":
            start["headers"].append((b"content-length", b"10"))
            await send(start)
            await send({"type": "http.response.body", "body": b"12345"})
        elif kind == "long-body":
            start["headers"].append((b"content-length", b"3"))
            await send(start)
            await send({"type": "http.response.body", "body": b"1234567890"})
        elif kind == "start-only":
            await send(start)
        elif kind == "no-start":
            return
        else:
            await send({"type": "http.response.start", "status": 400, "headers": []})
            await send({"type": "http.response.body", "body": b"unknown kind"})


class TagMiddleware(BaseHTTPMiddleware):
    async def dispatch(self, request, call_next):
        response = await call_next(request)
        response.headers["x-tag"] = "starlette"
        return response


sub = Starlette(routes=[Route("/{name}", mounted)])

app = Starlette(
    routes=[
        Route("/", homepage, name="homepage"),
        Route("/echo/{word}", echo, methods=["GET", "POST", "PUT", "DELETE"]),
        Route("/html", html),
        Route("/redirect", redirect),
        Route("/stream", stream),
        Route("/crash", crash),
        Route("/raw/{kind}", RawResponder(), methods=["GET", "HEAD"]),
        Route("/download", download),
        Mount("/sub", app=sub),
        Mount("/static", app=StaticFiles(directory=HERE)),
    ],
    middleware=[Middleware(TagMiddleware)],
)


async def plain_asgi(scope, receive, send):
    """A bare ASGI callable with no lifespan support and no routes."""
    assert scope["type"] == "http", "only HTTP is served here"
    event = await receive()
    body = repr((scope["method"], scope["path"], scope["query_string"], scope["http_version"], event["body"])).encode()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})
