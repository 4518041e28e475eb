"""A Starlette application that records every request it is handed, for the
tests that check what reaches an application: any method, any path, the
body read in full. GET /__probe__/seen answers the requests recorded since
the last such call (and forgets them); neither it nor LENIENT_PATH is
recorded."""

from starlette.applications import Starlette
from starlette.requests import ClientDisconnect
from starlette.responses import JSONResponse, PlainTextResponse
from starlette.routing import Route

SEEN_PATH = "/__probe__/seen"
# Reads the body as it streams in and answers 200 however the body ended.
LENIENT_PATH = "/__probe__/lenient"
METHODS = ["GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"]

# Appended to from every loop thread: list.append holds the GIL.
_seen: list[dict] = []


async def record(request):
    body = await request.body()
    _seen.append({"method": request.method, "path": request.url.path, "body_length": len(body)})
    return PlainTextResponse("seen")


async def lenient(request):
    try:
        async for _ in request.stream():
            pass
    except ClientDisconnect:
        pass
    return PlainTextResponse("answered anyway")


async def seen(request):
    taken = list(_seen)
    del _seen[: len(taken)]
    return JSONResponse(taken)


app = Starlette(
    routes=[
        Route(SEEN_PATH, seen),
        Route(LENIENT_PATH, lenient, methods=["POST"]),
        Route("/", record, methods=METHODS),
        Route("/{rest:path}", record, methods=METHODS),
    ]
)
