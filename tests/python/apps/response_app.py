"""Applications for the response path: long streams watched from the app's
side, applications that break off their body, and header forms."""

import asyncio
import json
from urllib.parse import parse_qs

from starlette.applications import Starlette
from starlette.responses import StreamingResponse
from starlette.routing import Route

# Per stream tag: how many of its sends have completed, and whether the
# last one has.
PROGRESS: dict[str, dict] = {}
# Exceptions kept alive on purpose: their tracebacks keep the frames, and so
# the send callables, alive.
KEPT: list[BaseException] = []


def query(scope) -> dict[str, str]:
    return {k: v[0] for k, v in parse_qs(scope["query_string"].decode()).items()}


async def answer(send, status: int, body: bytes, headers=None) -> None:
    await send({"type": "http.response.start", "status": status, "headers": headers or []})
    await send({"type": "http.response.body", "body": body})


async def stream(scope, send) -> None:
    """/stream?tag=T&chunk=BYTES&count=N: N chunks, the i-th filled with the
    byte i % 256, counted in PROGRESS[T] as each send completes; a send
    that fails (the client left) stops it."""
    q = query(scope)
    size, count = int(q["chunk"]), int(q["count"])
    progress = PROGRESS[q["tag"]] = {"sent": 0, "done": False}
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/octet-stream")]})
    try:
        for i in range(count):
            await send({"type": "http.response.body", "body": bytes([i % 256]) * size, "more_body": True})
            progress["sent"] += 1
    except OSError as exc:
        # The client left: the send says so.
        progress["stopped_by"] = type(exc).__name__
        return
    await send({"type": "http.response.body", "body": b""})
    progress["done"] = True


async def broken(scope, send) -> None:
    """/broken/<how>: starts a response, sends part of it, then ends without
    finishing the body."""
    how = scope["path"].rsplit("/", 1)[1]
    headers = [(b"content-length", b"100")] if how == "length" else []
    await send({"type": "http.response.start", "status": 200, "headers": headers})
    await send({"type": "http.response.body", "body": b"partial", "more_body": True})
    if how == "returns":
        return
    try:
        raise RuntimeError(f"broken off mid-stream ({how})")
    except RuntimeError as e:
        if how == "kept":
            KEPT.append(e)
        raise


async def raises_first(scope) -> None:
    """/raises-first[?keep=1]: raises before any start, optionally keeping
    the exception (and so the send callable) alive."""
    try:
        raise RuntimeError("raised before the start")
    except RuntimeError as e:
        if query(scope).get("keep"):
            KEPT.append(e)
        raise


async def unawaited(scope, send) -> None:
    """/unawaited?chunk=BYTES&count=N: every send issued before any is
    awaited, the end included; the i-th chunk is filled with i % 256."""
    q = query(scope)
    size, count = int(q["chunk"]), int(q["count"])
    await send({"type": "http.response.start", "status": 200, "headers": []})
    pending = [send({"type": "http.response.body", "body": bytes([i % 256]) * size, "more_body": True})
               for i in range(count)]
    pending.append(send({"type": "http.response.body", "body": b""}))
    await asyncio.gather(*pending)


async def headers_app(scope, send) -> None:
    """/headers/<form>: a response start whose headers take the given form."""
    form = scope["path"].rsplit("/", 1)[1]
    pairs = [(b"content-type", b"text/plain"), (b"x-form", form.encode())]
    shapes = {
        "lists": lambda: [[k, v] for k, v in pairs],
        "tuple-of-tuples": lambda: tuple(pairs),
        "generator": lambda: ((k, v) for k, v in pairs),
        "custom-sequence": lambda: [PairSequence(k, v) for k, v in pairs],
        "one-item": lambda: [(b"x-a",)],
        "three-items": lambda: [(b"x-a", b"1", b"2")],
        "str-value": lambda: [(b"x-a", "1")],
        "bytes-as-pair": lambda: [b"ab"],
        "not-iterable": lambda: 5,
    }
    await answer(send, 200, b"ok", shapes[form]())


class PairSequence:
    """A two-item sequence that is neither a tuple nor a list."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


# The ways applications and the libraries under them wait for what send()
# and receive() return: each takes one awaitable and answers its result.
AWAIT_WAYS = {
    "await": lambda aw: aw,
    "twice": lambda aw: twice(aw),
    "ensure_future": lambda aw: asyncio.ensure_future(aw),
    "wait_for": lambda aw: asyncio.wait_for(aw, 5),
    "gather": lambda aw: first_of(asyncio.gather(aw)),
    "shield": lambda aw: asyncio.shield(aw),
    "create_task": lambda aw: asyncio.get_running_loop().create_task(as_coroutine(aw)),
    "wait": lambda aw: wait_one(aw),
}


async def twice(aw):
    first = await aw
    assert await aw == first
    return first


async def first_of(aw):
    return (await aw)[0]


async def as_coroutine(aw):
    return await aw


async def wait_one(aw):
    done, _ = await asyncio.wait([asyncio.ensure_future(aw)])
    return done.pop().result()


async def awaited(scope, receive, send) -> None:
    """/await/<way>: reads the request with receive() and answers with
    send(), waiting for each the given way; the body says what came back."""
    way = AWAIT_WAYS[scope["path"].rsplit("/", 1)[1]]
    event = await way(receive())
    started = await way(send({"type": "http.response.start", "status": 200, "headers": []}))
    body = json.dumps({"event": {**event, "body": event["body"].decode()}, "start": started}).encode()
    finished = await way(send({"type": "http.response.body", "body": body}))
    assert finished is None


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    path = scope["path"]
    if path == "/stream":
        await stream(scope, send)
    elif path == "/progress":
        await answer(send, 200, json.dumps(PROGRESS.get(query(scope)["tag"])).encode())
    elif path.startswith("/broken/"):
        await broken(scope, send)
    elif path.startswith("/headers/"):
        await headers_app(scope, send)
    elif path == "/cancelled":
        asyncio.current_task().cancel()
        await asyncio.sleep(1)
    elif path == "/raises-first":
        await raises_first(scope)
    elif path == "/unawaited":
        await unawaited(scope, send)
    elif path.startswith("/await/"):
        await awaited(scope, receive, send)
    else:
        await answer(send, 200, b"hello")


async def failing_stream(request):
    async def chunks():
        yield b"first"
        raise RuntimeError("generator broke off")

    return StreamingResponse(chunks(), media_type="text/plain")


starlette_app = Starlette(routes=[Route("/starlette/stream", failing_stream)])
