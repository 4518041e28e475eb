"""Routes declared with methods outside the usual nine: a cache's PURGE, a
QUERY search and WebDAV's PROPFIND."""

import json

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import PlainTextResponse, Response
from starlette.routing import Route

from .starlette_endpoints import common_routes


async def cache(request: Request):
    if request.method == "PURGE":
        return PlainTextResponse(f"purged {request.path_params['key']}")
    return PlainTextResponse(f"cached {request.path_params['key']}")


async def search(request: Request):
    query = json.loads(await request.body())
    return Response(json.dumps({"searched": query}), media_type="application/json")


async def propfind(request: Request):
    depth = request.headers.get("depth", "infinity")
    href = f"/dav/{request.path_params['path']}"
    body = f'<multistatus xmlns="DAV:"><href>{href}</href><depth>{depth}</depth></multistatus>'
    return Response(body, status_code=207, media_type="application/xml")


app = Starlette(
    routes=[
        *common_routes(),
        Route("/cache/{key}", cache, methods=["GET", "PURGE"]),
        Route("/search", search, methods=["QUERY"]),
        Route("/dav/{path:path}", propfind, methods=["PROPFIND"]),
    ]
)
