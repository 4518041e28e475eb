"""Serve one application of apps.py with Quelm (used by bench/http/run.py).

    python serve_quelm.py APP --port P [--host H] [--workers N] [--loop uvloop|asyncio] [--route METHOD:PATH ...]

APP is an attribute of apps.py (raw_app, starlette_app, fastapi_app). A raw
ASGI callable declares no routes, so its paths are given with --route.
Blocks until SIGINT (then drains); the benchmark ends it with SIGKILL.

The engine creates its loops with asyncio.new_event_loop(), so the event loop
policy decides their kind: --loop uvloop (or auto, when it is installed)
installs uvloop's policy first; the benchmark's default is the standard
loop, which measured faster with this engine here.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import apps  # noqa: E402
from quelm import QuelmEngine  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--route", action="append", default=[], metavar="METHOD:PATH")
    parser.add_argument("--loop", choices=["auto", "uvloop", "asyncio"], default="asyncio")
    args = parser.parse_args()

    if args.loop != "asyncio":
        try:
            import uvloop
        except ImportError:
            if args.loop == "uvloop":
                raise
        else:
            asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())

    engine = QuelmEngine()
    for route in args.route:
        method, _, path = route.partition(":")
        engine.add_route(method, path)
    engine.run(getattr(apps, args.app), host=args.host, port=args.port, workers=args.workers)


if __name__ == "__main__":
    main()
