"""Starlette routes a reader of the route list cannot take at face value: one
added during the lifespan startup, Host sub-routes, and an ASGI endpoint
(whose route has no method list)."""

import contextlib

from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Host, Route, Router

from .starlette_endpoints import common_routes


async def api_hello(request):
    return PlainTextResponse("hello from the api host")


async def late(request):
    return PlainTextResponse("added at startup")


class AnyMethod:
    """An ASGI endpoint: it answers every method itself."""

    async def __call__(self, scope, receive, send):
        await PlainTextResponse(f"asgi endpoint saw {scope['method']}")(scope, receive, send)


@contextlib.asynccontextmanager
async def lifespan(app):
    app.router.routes.append(Route("/late", late))
    yield


app = Starlette(
    routes=[
        Host("api.example.test", app=Router(routes=[Route("/hello", api_hello), Route("/only-api", api_hello)])),
        *common_routes(),
        Route("/asgi", AnyMethod()),
    ],
    lifespan=lifespan,
)
