"""Plain ASGI callables (no routes attribute) and a Starlette app."""

import json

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


async def failing_app(scope, receive, send):
    """Raises before any response start."""
    raise RuntimeError("failed before the start")


async def silent_app(scope, receive, send):
    """Sends an invalid header name."""
    await send({"type": "http.response.start", "status": 200, "headers": [(b"bad header", b"v")]})
    await send({"type": "http.response.body", "body": b"never"})


async def scope_app(scope, receive, send):
    """Answers with the scope it was given (keys in order, values as JSON)."""
    first = await receive()
    dump = {
        "keys": list(scope),
        "asgi": scope["asgi"],
        "http_version": scope["http_version"],
        "method": scope["method"],
        "scheme": scope["scheme"],
        "path": scope["path"],
        "raw_path": scope["raw_path"].decode("latin-1"),
        "query_string": scope["query_string"].decode(),
        "root_path": scope["root_path"],
        "server": list(scope["server"]),
        "client": list(scope["client"]),
        "path_params": scope["path_params"],
        "types": {k: type(v).__name__ for k, v in scope.items()},
        "event": [first["type"], len(first.get("body", b"")), first.get("more_body")],
    }
    body = json.dumps(dump).encode()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": body})


# Declares that it serves no routes of its own: the tests add every route it
# serves with add_route, and native routing answers the rest.
scope_app.routes = []


async def gc_app(scope, receive, send):
    """Reports what the collector sees through receive while a second
    receive() is waiting for the disconnect."""
    import gc

    assert scope["type"] == "http"  # no lifespan
    await receive()
    pending = receive()
    report = {
        "tracked": gc.is_tracked(receive),
        "sees_pending": any(r is pending for r in gc.get_referents(receive)),
    }
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": json.dumps(report).encode()})
    assert (await pending)["type"] == "http.disconnect"
