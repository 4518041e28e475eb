"""Starlette behind the CORS middleware: preflights and simple requests to
paths the app has and has not."""

from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.middleware.cors import CORSMiddleware

from .starlette_endpoints import common_routes

app = Starlette(
    routes=common_routes(echo_methods=("POST", "PUT")),
    middleware=[
        Middleware(
            CORSMiddleware,
            allow_origins=["https://site.example"],
            allow_methods=["GET", "POST", "PUT"],
            allow_headers=["content-type", "x-token"],
            expose_headers=["x-request-id"],
            max_age=600,
        )
    ],
)
