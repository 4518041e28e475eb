"""A bare ASGI callable: routes by hand, a WebSocket echo and a lifespan."""

import json

STARTED = []


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        await lifespan(receive, send)
    elif scope["type"] == "websocket":
        await echo_socket(scope, receive, send)
    else:
        await http(scope, receive, send)


async def lifespan(receive, send):
    while True:
        event = await receive()
        if event["type"] == "lifespan.startup":
            STARTED.append(True)
            await send({"type": "lifespan.startup.complete"})
        else:
            await send({"type": "lifespan.shutdown.complete"})
            return


async def answer(send, status, body, content_type=b"text/plain; charset=utf-8", headers=()):
    head = [(b"content-type", content_type), (b"content-length", str(len(body)).encode()), *headers]
    await send({"type": "http.response.start", "status": status, "headers": head})
    await send({"type": "http.response.body", "body": body})


async def read_body(receive):
    body = b""
    while True:
        event = await receive()
        body += event.get("body", b"")
        if not event.get("more_body"):
            return body


async def http(scope, receive, send):
    path, method = scope["path"], scope["method"]
    if path == "/hello":
        if method in ("GET", "HEAD"):
            await answer(send, 200, b"hello from raw ASGI")
        elif method == "PURGE":
            # A cache endpoint of its own: the application knows PURGE.
            await answer(send, 200, b"purged /hello")
        else:
            await answer(send, 405, b"method not allowed", headers=[(b"allow", b"GET, HEAD, PURGE")])
    elif path.startswith("/items/") and method == "GET":
        item = {"item": path[len("/items/"):], "raw_path": scope["raw_path"].decode("latin-1"),
                "query": scope["query_string"].decode("latin-1")}
        await answer(send, 200, json.dumps(item).encode(), b"application/json")
    elif path == "/echo" and method == "POST":
        content_type = dict(scope["headers"]).get(b"content-type", b"application/octet-stream")
        await answer(send, 200, await read_body(receive), content_type)
    elif path == "/stream":
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
        for piece in (b"one ", b"two ", b"three"):
            await send({"type": "http.response.body", "body": piece, "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    elif path == "/crash":
        raise RuntimeError("raised before the response started")
    elif path == "/crash-midway":
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": b"partial", "more_body": True})
        raise RuntimeError("raised in the middle of the body")
    elif path == "/state":
        await answer(send, 200, json.dumps({"started": len(STARTED)}).encode(), b"application/json")
    else:
        await answer(send, 404, b"raw: no such path " + scope["raw_path"])


async def echo_socket(scope, receive, send):
    if (await receive())["type"] != "websocket.connect":
        return
    if scope["path"] != "/ws":
        await send({"type": "websocket.close", "code": 1008})
        return
    await send({"type": "websocket.accept"})
    while True:
        event = await receive()
        if event["type"] == "websocket.disconnect":
            return
        text = event.get("text")
        if text == "bye":
            await send({"type": "websocket.close", "code": 4000})
            return
        if text is not None:
            await send({"type": "websocket.send", "text": text})
        else:
            await send({"type": "websocket.send", "bytes": event["bytes"]})
