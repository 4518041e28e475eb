"""A Starlette application that records every request it is handed, for the
tests that check what reaches an application: any method, any path, the
body read in full. GET /__probe__/seen answers the requests recorded since
the last such call (and forgets them); it is never recorded itself."""

from starlette.applications import Starlette
from starlette.responses import JSONResponse, PlainTextResponse
from starlette.routing import Route

SEEN_PATH = "/__probe__/seen"
METHODS = ["GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"]

# Appended to from every loop thread: list.append holds the GIL.
_seen: list[dict] = []


async def record(request):
    body = await request.body()
    _seen.append({"method": request.method, "path": request.url.path, "body_length": len(body)})
    return PlainTextResponse("seen")


async def seen(request):
    taken = list(_seen)
    del _seen[: len(taken)]
    return JSONResponse(taken)


app = Starlette(
    routes=[
        Route(SEEN_PATH, seen),
        Route("/", record, methods=METHODS),
        Route("/{rest:path}", record, methods=METHODS),
    ]
)
