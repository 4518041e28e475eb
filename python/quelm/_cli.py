"""The command line: ``python -m quelm MODULE:ATTR [options]``, and ``serve``.

An application that cannot be loaded is reported in one line on standard
error with exit status 1, not with a traceback.
"""

from __future__ import annotations

import argparse
import importlib
import os
import shlex
import sys
from importlib import metadata
from typing import Any

from quelm._quelm_engine import QuelmEngine
from quelm._unix_socket import bind_unix, remove_socket_file, socket_inode

LOG_LEVELS = ("critical", "error", "warning", "info", "debug", "trace")


class AppLoadError(Exception):
    """The application named on the command line could not be loaded."""


def _import_module(name: str) -> Any:
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        # Only a missing target module is "could not import"; a module that
        # the application itself imports and lacks is the application's error.
        if exc.name is not None and (name == exc.name or name.startswith(exc.name + ".")):
            raise AppLoadError(f'Could not import module "{name}".') from None
        raise AppLoadError(f'Error loading module "{name}": {type(exc).__name__}: {exc}') from None
    except Exception as exc:  # the module's own code failed while importing
        raise AppLoadError(f'Error loading module "{name}": {type(exc).__name__}: {exc}') from None


def load_app(target: str, factory: bool = False) -> Any:
    """The object named by ``"module:attribute"`` (called first with ``factory``)."""
    module_name, sep, attribute = target.partition(":")
    if not sep or not module_name or not attribute:
        raise AppLoadError(f'Import string "{target}" must be in format "<module>:<attribute>".')
    app: Any = _import_module(module_name)
    for part in attribute.split("."):
        try:
            app = getattr(app, part)
        except AttributeError:
            raise AppLoadError(f'Attribute "{attribute}" not found in module "{module_name}".') from None
    if factory:
        try:
            app = app()
        except Exception as exc:
            raise AppLoadError(f'Error calling the factory "{target}": {type(exc).__name__}: {exc}') from None
    return app


def serve(
    app: Any,
    *,
    host: str = "127.0.0.1",
    port: int = 8000,
    fd: int | None = None,
    uds: str | None = None,
    loops: int = 1,
    factory: bool = False,
    log_level: str = "info",
    timeout_graceful_shutdown: float = 30.0,
    proxy_headers: bool = False,
    forwarded_allow_ips: str = "127.0.0.1",
    root_path: str = "",
    timeout_keep_alive: float = 5.0,
    access_log: bool = True,
    ssl_certfile: str | None = None,
    ssl_keyfile: str | None = None,
    startup_line: bool = True,
) -> None:
    """Serves ``app`` (an application, or a ``"module:attribute"`` string).

    SIGINT or SIGTERM stops it: new clients are refused, requests under way
    are answered, and the drain ends once no connection is left open (after
    ``timeout_graceful_shutdown`` seconds at most); a second signal ends it
    at once. The application's lifespan shutdown runs after the drain.

    With ``proxy_headers``, a peer listed in ``forwarded_allow_ips`` (comma
    separated addresses and networks, or "*") sets the scope's client from
    X-Forwarded-For and its scheme from X-Forwarded-Proto; ``root_path`` is
    the scope's root path.

    ``log_level`` sets the native log filter; at ``info`` and below each
    request is logged in one line when ``access_log`` is on; ``startup_line``
    logs "Quelm running on ..." with the address bound (or the address of
    the socket ``fd``) once the server listens.

    ``uds`` serves on a Unix socket at that path instead of host and port
    (a stale socket file there is replaced, a live one refused). With
    ``ssl_certfile`` (PEM, the chain) and ``ssl_keyfile`` (PEM; omitted when
    the key is in the certificate file) it serves HTTPS and WSS.
    """
    if uds is not None and fd is not None:
        raise ValueError("uds and fd cannot be combined")
    if uds is not None and ssl_certfile is not None:
        raise ValueError("TLS is not served on a Unix socket")
    if ssl_keyfile is not None and ssl_certfile is None:
        raise ValueError("ssl_keyfile needs ssl_certfile")
    if ":" in host and not host.startswith("["):
        host = f"[{host}]"  # an IPv6 address, as the engine takes it
    if isinstance(app, str):
        app = load_app(app, factory)
    engine = QuelmEngine()
    if ssl_certfile is not None:
        engine._set_tls(ssl_certfile, ssl_keyfile)
    engine._set_drain(timeout_graceful_shutdown, True)
    engine._set_proxy(proxy_headers, forwarded_allow_ips, root_path)
    engine._set_keep_alive(timeout_keep_alive)
    engine._set_logging(log_level, access_log, startup_line)
    if uds is not None:
        sock = bind_unix(uds)
        inode = socket_inode(uds)
        try:
            # The engine owns the descriptor from here and closes it.
            engine.run(app, workers=loops, sock_fd=sock.detach())
        finally:
            remove_socket_file(uds, inode)
    elif fd is None:
        engine.run(app, host=host, port=port, workers=loops)
    else:
        engine.run(app, host=host, port=port, workers=loops, sock_fd=fd)


def _version() -> str:
    try:
        return metadata.version("quelm")
    except metadata.PackageNotFoundError:
        return "unknown"


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quelm",
        description="Serve an ASGI application (FastAPI, Starlette) with Quelm.",
    )
    parser.add_argument("app", metavar="MODULE:ATTR", help='the application, e.g. "main:app"')
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8000, help="port to bind (default 8000)")
    parser.add_argument("--uds", metavar="PATH", help="serve on a Unix socket at PATH instead of host and port")
    parser.add_argument("--fd", type=int, help="serve on this already listening socket instead")
    # Set by the supervisor on its workers: it prints the start-up line for all of them.
    parser.add_argument("--supervised", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--loops", type=_positive, default=1, help="event loops in each process (default 1)")
    parser.add_argument(
        "--workers", type=_positive, default=1, help="worker processes sharing the listening socket (default 1)"
    )
    parser.add_argument("--reload", action="store_true", help="restart the server when a Python file changes")
    parser.add_argument(
        "--reload-dir",
        action="append",
        metavar="DIR",
        help="directory to watch with --reload (repeatable; default the current directory)",
    )
    parser.add_argument("--factory", action="store_true", help="MODULE:ATTR is a callable returning the app")
    parser.add_argument("--log-level", choices=LOG_LEVELS, default="info", help="log level (default info)")
    parser.add_argument(
        "--access-log",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="log one line per request at info level (default on)",
    )
    parser.add_argument(
        "--timeout-graceful-shutdown",
        type=float,
        default=30.0,
        metavar="SECONDS",
        help="longest drain after SIGINT/SIGTERM; it ends sooner once no connection is open (default 30)",
    )
    parser.add_argument("--app-dir", default=".", help="directory added to sys.path first (default .)")
    parser.add_argument(
        "--proxy-headers",
        action=argparse.BooleanOptionalAction,
        default=False,
        help="take the client and scheme from X-Forwarded-For/-Proto of trusted peers (default off)",
    )
    parser.add_argument(
        "--forwarded-allow-ips",
        default="127.0.0.1",
        metavar="LIST",
        help='peers trusted with proxy headers: addresses and networks, comma separated, or "*" (default 127.0.0.1)',
    )
    parser.add_argument(
        "--timeout-keep-alive",
        type=float,
        default=5.0,
        metavar="SECONDS",
        help="close a connection idle this long between requests (default 5)",
    )
    parser.add_argument("--root-path", default="", help="the ASGI root path, for an app mounted below a prefix")
    parser.add_argument("--ssl-certfile", metavar="FILE", help="serve HTTPS with this PEM certificate (chain)")
    parser.add_argument("--ssl-keyfile", metavar="FILE", help="the PEM private key (default: in --ssl-certfile)")
    parser.add_argument("--version", action="version", version=f"quelm {_version()}")
    return parser


def _worker_argv(args: argparse.Namespace) -> list[str]:
    """The command line of one worker process: this one's, minus what the
    supervisor takes care of (the socket and the process count)."""
    argv = [args.app, "--loops", str(args.loops), "--log-level", args.log_level, "--app-dir", args.app_dir]
    argv += ["--timeout-graceful-shutdown", str(args.timeout_graceful_shutdown)]
    argv += ["--forwarded-allow-ips", args.forwarded_allow_ips, "--root-path", args.root_path]
    argv += ["--timeout-keep-alive", str(args.timeout_keep_alive)]
    if args.proxy_headers:
        argv.append("--proxy-headers")
    argv.append("--access-log" if args.access_log else "--no-access-log")
    if args.factory:
        argv.append("--factory")
    if args.ssl_certfile:
        argv += ["--ssl-certfile", os.path.abspath(args.ssl_certfile)]
    if args.ssl_keyfile:
        argv += ["--ssl-keyfile", os.path.abspath(args.ssl_keyfile)]
    return argv


def _serve_with_reload(args: argparse.Namespace) -> int:
    """Runs the server in a child process and starts it again whenever a
    Python file under the watched directories changes."""
    try:
        import watchfiles
    except ImportError:
        print("Error: --reload needs the watchfiles package (pip install watchfiles)", file=sys.stderr)
        return 1
    command = [sys.executable, "-m", "quelm", *_worker_argv(args)]
    command += ["--uds", args.uds] if args.uds else ["--host", args.host, "--port", str(args.port)]
    if args.workers > 1:
        command += ["--workers", str(args.workers)]
    dirs = args.reload_dir or ["."]
    print(f"Quelm reloader watching {', '.join(os.path.abspath(d) for d in dirs)}", file=sys.stderr, flush=True)
    watchfiles.run_process(
        *dirs,
        target=" ".join(shlex.quote(part) for part in command),
        target_type="command",
        watch_filter=watchfiles.PythonFilter(),
        callback=lambda changes: print(
            f"Quelm reloader: {len(changes)} change(s), restarting", file=sys.stderr, flush=True
        ),
    )
    return 0


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    for clash in (("uds", "fd"), ("uds", "ssl_certfile")):
        if all(getattr(args, name) is not None for name in clash):
            flags = " and ".join("--" + name.replace("_", "-") for name in clash)
            print(f"Error: {flags} cannot be combined", file=sys.stderr)
            return 2
    if args.ssl_keyfile is not None and args.ssl_certfile is None:
        print("Error: --ssl-keyfile needs --ssl-certfile", file=sys.stderr)
        return 2
    if args.reload:
        if args.fd is not None:
            print("Error: --reload and --fd cannot be combined", file=sys.stderr)
            return 2
        return _serve_with_reload(args)
    if args.workers > 1:
        if args.fd is not None:
            print("Error: --workers and --fd cannot be combined", file=sys.stderr)
            return 2
        from quelm._supervisor import serve_workers

        try:
            return serve_workers(
                _worker_argv(args), args.host, args.port, args.workers, uds=args.uds, tls=bool(args.ssl_certfile)
            )
        except OSError as exc:
            print(f"Error: {exc}", file=sys.stderr)
            return 1
    sys.path.insert(0, os.path.abspath(args.app_dir))
    try:
        serve(
            args.app,
            host=args.host,
            port=args.port,
            fd=args.fd,
            uds=args.uds,
            loops=args.loops,
            factory=args.factory,
            log_level=args.log_level,
            timeout_graceful_shutdown=args.timeout_graceful_shutdown,
            proxy_headers=args.proxy_headers,
            forwarded_allow_ips=args.forwarded_allow_ips,
            root_path=args.root_path,
            timeout_keep_alive=args.timeout_keep_alive,
            access_log=args.access_log,
            ssl_certfile=args.ssl_certfile,
            ssl_keyfile=args.ssl_keyfile,
            startup_line=not args.supervised,
        )
    except AppLoadError as exc:
        print(f"Error: {exc}", file=sys.stderr)
        return 1
    except (OSError, ValueError) as exc:
        print(f"Error: {exc}", file=sys.stderr)
        return 1
    return 0
