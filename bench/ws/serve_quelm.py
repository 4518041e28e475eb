"""Serve the WebSocket benchmark's application with Quelm (used by run.py).

    python serve_quelm.py --port P [--host H] [--loop uvloop|asyncio] [--deflate]

One worker. Blocks until SIGINT; the benchmark ends it with SIGKILL.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from app import app  # noqa: E402
from quelm import QuelmEngine  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--loop", choices=["uvloop", "asyncio"], default="asyncio")
    parser.add_argument("--deflate", action="store_true", help="negotiate permessage-deflate")
    args = parser.parse_args()
    if args.loop == "uvloop":
        import uvloop

        asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    # Only when asked: a build from before the option (--quelm-baseline) still runs.
    options = {"ws_per_message_deflate": True} if args.deflate else {}
    QuelmEngine().run(app, host=args.host, port=args.port, workers=1, **options)


if __name__ == "__main__":
    main()
