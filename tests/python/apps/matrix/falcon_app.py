"""Falcon's ASGI application, with its CORS switch on."""

import falcon
import falcon.asgi


class Hello:
    async def on_get(self, req, resp):
        resp.content_type = falcon.MEDIA_TEXT
        resp.text = "hello from Falcon"


class Item:
    async def on_get(self, req, resp, item):
        resp.media = {"item": item, "query": req.query_string}


class Echo:
    async def on_post(self, req, resp):
        resp.data = await req.stream.read()
        resp.content_type = req.content_type or "application/octet-stream"


class Stream:
    async def on_get(self, req, resp):
        async def pieces():
            for piece in (b"one ", b"two ", b"three"):
                yield piece

        resp.content_type = falcon.MEDIA_TEXT
        resp.stream = pieces()


class Socket:
    async def on_websocket(self, req, ws):
        await ws.accept()
        while (text := await ws.receive_text()) != "bye":
            await ws.send_text(text)
        await ws.close(4000)


app = falcon.asgi.App(cors_enable=True)
app.add_route("/hello", Hello())
app.add_route("/items/{item}", Item())
app.add_route("/echo", Echo())
app.add_route("/stream", Stream())
app.add_route("/ws", Socket())
