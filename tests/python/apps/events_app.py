"""An application that edits the events it receives in place, as some
middleware does, and records what each request was handed first."""

import json

SEEN: list[dict] = []


def shown(event: dict) -> dict:
    return {k: v.decode() if isinstance(v, bytes) else v for k, v in event.items()}


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    if scope["path"] == "/seen":
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
        await send({"type": "http.response.body", "body": json.dumps(SEEN).encode()})
        return
    request = await receive()
    SEEN.append({"path": scope["path"], "kind": "request", "event": shown(request)})
    request["body"] = b"secret-of-" + scope["path"].encode()
    request["more_body"] = True
    request["leaked"] = True
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"ok"})
    # Once the response is out, the next event is the disconnect.
    disconnect = await receive()
    SEEN.append({"path": scope["path"], "kind": "disconnect", "event": shown(disconnect)})
    disconnect["type"] = "http.request"
    disconnect["leaked"] = True
