"""A Starlette echo served the same by every server under comparison.

The echo is a raw ASGI endpoint, so that it sees the events exactly as the
server sends them; it keeps the connect and disconnect events it saw under
the key the client put in the query string, read back from /events/<key>
(or /events-by-prefix/<prefix>, those of every key so starting).
/echo also answers plain HTTP, so that a request that is not an upgrade
shows where it went; /page opens a WebSocket from a browser and reports to
/report/<key> what it got.
"""

from urllib.parse import parse_qs

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse, JSONResponse, PlainTextResponse
from starlette.routing import Route, WebSocketRoute

# Lifecycle events by key, in the order seen; messages are echoed, not kept.
EVENTS: dict[str, list[dict]] = {}
REPORTS: dict[str, dict] = {}


def query_key(scope) -> str:
    return parse_qs(scope["query_string"].decode()).get("key", [""])[0]


class RecordingEcho:
    async def __call__(self, scope, receive, send):
        seen = EVENTS.setdefault(query_key(scope), [])
        seen.append(await receive())
        await send({"type": "websocket.accept"})
        while True:
            event = await receive()
            if event["type"] == "websocket.disconnect":
                seen.append({"type": event["type"], "code": int(event.get("code", 1000))})
                return
            if event.get("text") is not None:
                await send({"type": "websocket.send", "text": event["text"]})
            else:
                await send({"type": "websocket.send", "bytes": event["bytes"]})


async def plain_http(request: Request):
    return PlainTextResponse(f"plain {request.method}")


async def events(request: Request):
    return JSONResponse(EVENTS.get(request.path_params["key"], []))


async def events_by_prefix(request: Request):
    prefix = request.path_params["prefix"]
    return JSONResponse({key: seen for key, seen in EVENTS.items() if key.startswith(prefix)})


async def report(request: Request):
    key = request.path_params["key"]
    if request.method == "POST":
        REPORTS[key] = await request.json()
        return PlainTextResponse("kept")
    return JSONResponse(REPORTS.get(key))


PAGE = """<!doctype html>
<title>echo</title>
<pre id="result">pending</pre>
<script>
const key = new URLSearchParams(location.search).get("key");
const sent = "from the browser, " + "ünïcödé ✓ ".repeat(200);
const done = (result) => {
  document.getElementById("result").textContent = JSON.stringify(result);
  fetch("/report/" + key, {method: "POST", body: JSON.stringify(result)});
};
const ws = new WebSocket("ws://" + location.host + "/echo?key=" + key);
ws.onopen = () => ws.send(sent);
ws.onmessage = (event) => {
  done({echoed: event.data === sent, extensions: ws.extensions});
  ws.close(1000);
};
ws.onerror = () => done({error: "the WebSocket failed"});
</script>
"""


async def page(request: Request):
    return HTMLResponse(PAGE)


app = Starlette(
    routes=[
        WebSocketRoute("/echo", RecordingEcho()),
        Route("/echo", plain_http, methods=["GET", "POST"]),
        WebSocketRoute("/ws-only", RecordingEcho()),
        Route("/events/{key}", events),
        Route("/events-by-prefix/{prefix}", events_by_prefix),
        Route("/report/{key}", report, methods=["GET", "POST"]),
        Route("/page", page),
    ]
)
