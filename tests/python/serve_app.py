"""Serves an application under the engine: serve_app.py MODULE:ATTR [options].

Extra routes can be registered with --route METHOD:PATH before run().
"""

import argparse
import importlib
import os
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

import quelm  # noqa: E402
from tests.python.apps import state  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--sock-fd", type=int)
    parser.add_argument("--route", action="append", default=[])
    parser.add_argument("--debug-logs", action="store_true")
    parser.add_argument("--routing", help="run()'s routing keyword; left out when not given")
    parser.add_argument("--drain", type=float, help="end the drain once idle, after this many seconds at most")
    parser.add_argument("--limits", help="_set_limits as START,BODY,CONCURRENCY; START may be none")
    args = parser.parse_args()

    module_name, attr = args.app.split(":")
    app = getattr(importlib.import_module(module_name), attr)
    quelm.init_logging(args.debug_logs)
    engine = quelm.QuelmEngine()
    for route in args.route:
        method, path = route.split(":", 1)
        engine.add_route(method, path)
    state.COLLECTOR = engine.metrics
    if args.drain is not None:
        engine._set_drain(args.drain, True)
    if args.limits is not None:
        start, body, concurrency = args.limits.split(",")
        engine._set_limits(None if start == "none" else float(start), int(body), int(concurrency))
    kwargs = {"host": args.host, "port": args.port, "workers": args.workers}
    if args.sock_fd is not None:
        kwargs["sock_fd"] = args.sock_fd
    if args.routing is not None:
        kwargs["routing"] = args.routing
    result = engine.run(app, **kwargs)
    print(f"run returned {result!r} is_running={engine.is_running}", flush=True)


if __name__ == "__main__":
    main()
