"""A FastAPI application for what routing decides: methods other than a
route's own, CORS preflights, exception handlers and non-ASCII templates."""

from fastapi import FastAPI, Request
from fastapi.middleware.cors import CORSMiddleware
from fastapi.responses import JSONResponse, PlainTextResponse
from starlette.exceptions import HTTPException as StarletteHTTPException

app = FastAPI()
app.add_middleware(CORSMiddleware, allow_origins=["https://example.org"], allow_methods=["*"], allow_headers=["*"])


@app.exception_handler(StarletteHTTPException)
async def http_error(request: Request, exc: StarletteHTTPException):
    # Keeps the exception's headers: a 405 carries Allow.
    return JSONResponse({"handled": exc.status_code, "method": request.method}, status_code=exc.status_code,
                        headers=exc.headers)


def seen(request: Request, **params) -> dict:
    return {
        "method": request.method,
        "path": request.scope["path"],
        "raw_path": request.scope["raw_path"].decode("latin-1"),
        "params": params,
    }


@app.get("/items/{item_id}")
async def read_item(request: Request, item_id: str):
    return seen(request, item_id=item_id)


@app.post("/items")
async def create_item(request: Request):
    return seen(request)


@app.get("/caf\u00e9/{word}")
async def cafe(request: Request, word: str):
    return seen(request, word=word)


@app.get("/files/{rest:path}")
async def read_file(request: Request, rest: str):
    return seen(request, rest=rest)


@app.api_route("/page", methods=["GET", "HEAD"])
async def page(request: Request):
    return PlainTextResponse("page body", headers={"x-method": request.method})


@app.post("/api/v1/hello")
async def hello(request: Request):
    return seen(request)
