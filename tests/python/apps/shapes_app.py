"""Application shapes whose routes the engine reads fully, partly or not at
all. Every response the application itself makes carries ``x-app: seen``
(its middleware), so a test tells the application's 404 from the native one.
"""

from contextlib import asynccontextmanager

from fastapi import APIRouter, FastAPI
from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.middleware.base import BaseHTTPMiddleware
from starlette.responses import PlainTextResponse
from starlette.routing import Host, Route


async def tag(request, call_next):
    response = await call_next(request)
    response.headers["x-app"] = "seen"
    return response


def tagged_fastapi(**kwargs) -> FastAPI:
    app = FastAPI(**kwargs)
    app.middleware("http")(tag)
    return app


def text(body: str):
    async def endpoint(request):
        return PlainTextResponse(body)

    return endpoint


def tagged_starlette(routes) -> Starlette:
    return Starlette(routes=routes, middleware=[Middleware(BaseHTTPMiddleware, dispatch=tag)])


async def tag_raw(send, status: int, body: bytes) -> None:
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain"), (b"x-app", b"seen")]})
    await send({"type": "http.response.body", "body": body})


# --- included routers: read through, so the native 404 stays -----------------------------------

items = APIRouter()


@items.get("/items/{item_id}")
async def read_item(item_id: int):
    return {"item_id": item_id}


inner = APIRouter(prefix="/inner")


@inner.get("/deep")
async def deep():
    return {"deep": True}


items.include_router(inner, prefix="/nested")

included = tagged_fastapi()
included.include_router(items)
included.include_router(items, prefix="/v1")


# --- entries that cannot be read exactly: unknown paths go to the application --------------------

hosted = tagged_starlette([
    Host("api.example.org", app=Starlette(routes=[Route("/hosted", text("hosted"))])),
    Route("/plain", text("plain")),
])


class AnyMethod:
    """An ASGI endpoint: Starlette routes every method to it (methods=None)."""

    async def __call__(self, scope, receive, send):
        await tag_raw(send, 200, f"any method: {scope['method']}".encode())


every_method = tagged_starlette([Route("/asgi", AnyMethod()), Route("/plain", text("plain"))])

purge = tagged_fastapi()


@purge.api_route("/cache", methods=["GET", "PURGE"])
async def cache():
    return {"cache": "ok"}


@asynccontextmanager
async def add_route_at_startup(app: FastAPI):
    app.add_api_route("/late", late)
    yield


async def late():
    return {"late": True}


startup_routes = tagged_fastapi(lifespan=add_route_at_startup)


@startup_routes.get("/early")
async def early():
    return {"early": True}


async def raw(scope, receive, send):
    if scope["type"] == "lifespan":
        return
    await tag_raw(send, 404 if scope["path"] == "/missing" else 200, f"raw {scope['path']}".encode())


class Wrapper:
    """A plain ASGI middleware, as tracing and error-tracking SDKs wrap apps."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        await self.app(scope, receive, send)


wrapped = Wrapper(included)


# --- an application answering what the engine would otherwise answer itself -------------------

own_hello = tagged_fastapi()


@own_hello.get("/api/v1/hello")
async def hello():
    return {"hello": "from the application"}
