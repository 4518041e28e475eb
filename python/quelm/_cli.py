"""The command line: ``python -m quelm MODULE:ATTR [options]``, and ``serve``.

Both take their options from ``Config``. Exit statuses say what happened:
0 for a clean stop, 1 for an application that cannot be loaded or an
address that cannot be bound (each reported in one line on standard error,
not with a traceback), 2 for a bad command line, 3 for a failed startup.
"""

from __future__ import annotations

import argparse
import importlib
import inspect
import os
import shlex
import socket
import sys
from collections.abc import Callable
from typing import Any

from quelm._config import SERVE_OPTIONS, Config, ConfigError, add_options, flag_of, from_namespace, keyword_of
from quelm._event_loop import use_loop
from quelm._lifespan import LifespanStartupFailed
from quelm._quelm_engine import QuelmEngine
from quelm._tcp_socket import bind_tcp
from quelm._unix_socket import bind_unix, remove_socket_file, socket_inode
from quelm._version import package_version

# Exit statuses.
EXIT_OK = 0
EXIT_ERROR = 1  # an application that cannot be loaded, an address that cannot be bound
EXIT_USAGE = 2  # options that cannot go together (as argparse's own errors)
EXIT_STARTUP_FAILED = 3  # the application's lifespan startup failed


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


def serve(app: Any, **options: Any) -> None:
    """Serves ``app`` (an application, or a ``"module:attribute"`` string)
    in this process; the keywords are the command line's options (see
    ``quelm --help``), less those that start processes of their own
    (``workers``, ``reload``, ``reload_dir``) and ``app_dir``.

    SIGINT or SIGTERM stops it: new clients are refused, requests under way
    are answered, and the drain ends once no connection is left open (after
    ``timeout_graceful_shutdown`` seconds at most); a second signal ends it
    at once. The application's lifespan shutdown runs after the drain.

    Every request reaches the application (``routing="app"``); with
    ``routing="native"`` the paths of the routes read from it are matched
    natively, unknown ones answered 404 without it. ``host`` may be a name;
    its first address is bound. A failed lifespan startup raises
    ``LifespanStartupFailed``.
    """
    unknown = sorted(options.keys() - SERVE_OPTIONS.keys())
    if unknown:
        raise TypeError(f"serve() got an unexpected keyword argument {unknown[0]!r}")
    config = Config(**options)
    config.check(keyword_of)
    serve_config(app, config)


serve.__signature__ = inspect.Signature(  # type: ignore[attr-defined]
    [inspect.Parameter("app", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    + [inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=value) for name, value in SERVE_OPTIONS.items()]
)


def serve_config(app: Any, config: Config) -> None:
    """Serves ``app`` with ``config``, checked already, in this process."""
    if isinstance(app, str):
        app = load_app(app, config.factory)
    use_loop(config.loop)
    engine = QuelmEngine()
    if config.ssl_certfile is not None:
        engine._set_tls(config.ssl_certfile, config.ssl_keyfile)
    engine._set_drain(config.timeout_graceful_shutdown, True)
    engine._set_proxy(config.proxy_headers, config.forwarded_allow_ips, config.root_path)
    engine._set_keep_alive(config.timeout_keep_alive)
    # Server lines to standard error; access lines stay on standard output.
    engine._set_logging(config.log_level, config.access_log, config.startup_line, True)
    engine._set_limits(config.timeout_response_start or None, config.limit_request_body, config.limit_concurrency or 0)

    def run(sock_fd: int) -> None:
        engine.run(
            app,
            workers=config.loops,
            sock_fd=sock_fd,
            routing=config.routing,
            ws_max_size=config.ws_max_size,
            ws_max_queue=config.ws_max_queue,
            ws_ping_interval=config.ws_ping_interval,
            ws_ping_timeout=config.ws_ping_timeout,
            ws_per_message_deflate=config.ws_per_message_deflate,
        )

    if config.fd is not None:
        run(config.fd)
    elif config.uds is not None:
        sock = bind_unix(config.uds)
        inode = socket_inode(config.uds)
        try:
            _hand_over(sock, run)
        finally:
            remove_socket_file(config.uds, inode)
    else:
        _hand_over(bind_tcp(config.host, config.port), run)


def _hand_over(sock: socket.socket, run: Callable[[int], None]) -> None:
    """Runs the engine on ``sock``. The engine adopts the descriptor when it
    starts serving and closes it when done; a run that ended before (a
    failed startup, Ctrl+C during it, an argument refused) leaves it open,
    and it is closed here, so that the port is not held (and connections
    queued on it) after serve() has returned."""
    fd = sock.detach()
    try:
        run(fd)
    except (LifespanStartupFailed, KeyboardInterrupt, ValueError, TypeError):
        os.close(fd)
        raise


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quelm",
        description="Serve an ASGI application (FastAPI, Starlette, any ASGI callable) with Quelm.",
    )
    parser.add_argument("app", metavar="MODULE:ATTR", help='the application, e.g. "main:app"')
    add_options(parser)
    parser.add_argument("--version", action="version", version=f"quelm {package_version()}")
    return parser


def _serve_with_reload(app: str, config: Config) -> int:
    """Runs the server in a child process and starts it again whenever a
    Python file under the watched directories changes."""
    try:
        import watchfiles
    except ImportError:
        print("Error: --reload needs the watchfiles package (pip install watchfiles)", file=sys.stderr)
        return EXIT_ERROR
    command = [sys.executable, "-m", "quelm", app, *config.argv(leave_out=("reload", "reload_dir"))]
    dirs = config.reload_dir or ["."]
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
    return EXIT_OK


def _serve_here(app: str, config: Config) -> int:
    sys.path.insert(0, os.path.abspath(config.app_dir))
    try:
        serve_config(app, config)
    except LifespanStartupFailed:
        # The engine has logged why, at error level: the one report, as
        # uvicorn's (and hidden as uvicorn's at --log-level critical).
        return EXIT_STARTUP_FAILED
    except KeyboardInterrupt:
        # Ctrl+C before the server listened: a stop, as during serving.
        return EXIT_OK
    except (AppLoadError, OSError, ValueError, RuntimeError) as exc:
        print(f"Error: {exc}", file=sys.stderr)
        return EXIT_ERROR
    return EXIT_OK


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    config = from_namespace(args)
    try:
        config.check(flag_of)
    except ConfigError as exc:
        print(f"Error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    if config.reload:
        return _serve_with_reload(args.app, config)
    if config.workers > 1:
        from quelm._supervisor import serve_workers

        try:
            return serve_workers(args.app, config)
        except OSError as exc:
            print(f"Error: {exc}", file=sys.stderr)
            return EXIT_ERROR
    return _serve_here(args.app, config)
