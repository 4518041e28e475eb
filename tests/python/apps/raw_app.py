"""A plain ASGI callable (no routes attribute) and a Starlette app."""

from starlette.applications import Starlette
from starlette.responses import JSONResponse
from starlette.routing import Route


async def raw_app(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"raw"})


async def homepage(request):
    return JSONResponse({"hello": "world", "client": list(request.scope["client"])})


class RawEndpoint:
    """An ASGI endpoint: Starlette leaves its route's methods as None."""

    async def __call__(self, scope, receive, send):
        await raw_app(scope, receive, send)


starlette_app = Starlette(routes=[Route("/", homepage), Route("/none", RawEndpoint())])
