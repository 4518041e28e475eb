"""The server's options, each declared once, as a field of ``Config``.

A field carries its option's name, default, help and how the command line
spells it. ``serve()``'s keywords, the command line's parser and the command
line handed to worker processes are all made from these fields, and the
options that cannot go together are checked in one place (``Config.check``).
"""

from __future__ import annotations

import argparse
import dataclasses
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import Any

LOG_LEVELS = ("critical", "error", "warning", "info", "debug", "trace")
LOOPS = ("auto", "asyncio", "uvloop")
ROUTINGS = ("app", "native")
MIB = 1024 * 1024
DEFAULT_BODY_LIMIT = 128 * MIB

# Option kinds: how the command line spells the value.
VALUE = "value"  # --name VALUE
SWITCH = "switch"  # --name / --no-name
FLAG = "flag"  # --name alone sets the opposite of the default
APPEND = "append"  # --name VALUE, repeatable


class ConfigError(ValueError):
    """Options that cannot be served as given."""


TRUE_WORDS = ("true", "1", "yes", "on")
FALSE_WORDS = ("false", "0", "no", "off")


def parse_bool(text: str) -> bool:
    """A yes or no given as a value (``--name false``)."""
    word = text.strip().lower()
    if word in TRUE_WORDS:
        return True
    if word in FALSE_WORDS:
        return False
    raise argparse.ArgumentTypeError(f"expected true or false (or 1/0, yes/no, on/off), not {text!r}")


def seconds_or_off(text: str) -> float | None:
    """Seconds, where 0 turns the feature off (None)."""
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, not {text!r}") from None
    return None if seconds == 0 else seconds


def spelled(value: Any) -> str:
    """A value as the command line writes it; None is 0, the spelling of
    "off" for the options whose default is on (those left at None by
    default are never written)."""
    if value is None:
        return "0"
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


@dataclass(frozen=True)
class Option:
    help: str
    kind: str = VALUE
    parse: Callable[[str], Any] = str
    metavar: str | None = None
    choices: tuple[str, ...] | None = None
    # The smallest value taken, for numbers.
    minimum: float | None = None
    # How --help shows the default, when the value itself does not read well.
    shown_default: str | None = None
    # The command line's spelling, when not --name-with-dashes.
    flag: str | None = None
    hidden: bool = False
    # An option of the command line only: not a keyword of serve(), which
    # runs one process in the caller's.
    command_line_only: bool = False


def option(default: Any, help: str, **spelling: Any) -> Any:
    return field(default=default, metadata={"option": Option(help, **spelling)})


@dataclass(frozen=True)
class Config:
    host: str = option("127.0.0.1", "address or host name to bind (IPv6 with or without brackets)")
    port: int = option(8000, "port to bind (0: any free port)", parse=int, minimum=0)
    uds: str | None = option(None, "serve on a Unix socket at PATH instead of host and port", metavar="PATH")
    fd: int | None = option(None, "serve on this already listening socket instead", parse=int, minimum=0)
    workers: int = option(
        1, "worker processes sharing the listening socket", parse=int, minimum=1, command_line_only=True
    )
    loops: int = option(1, "event loops (and native I/O threads) in each process", parse=int, minimum=1)
    loop: str = option(
        "auto", "event loop implementation (auto: the standard asyncio loop)", choices=LOOPS
    )
    routing: str = option(
        "app",
        "app: every request reaches the application; native: paths read from its routes are matched natively, "
        "others answered 404 and GET /api/v1/hello natively",
        choices=ROUTINGS,
    )
    factory: bool = option(False, "MODULE:ATTR is a callable returning the app", kind=FLAG)
    reload: bool = option(
        False, "restart the server when a Python file changes", kind=FLAG, command_line_only=True
    )
    reload_dir: list[str] | None = option(
        None,
        "directory to watch with --reload (repeatable)",
        kind=APPEND,
        metavar="DIR",
        shown_default=".",
        command_line_only=True,
    )
    app_dir: str = option(".", "directory added to sys.path first", command_line_only=True)
    log_level: str = option("info", "log level", choices=LOG_LEVELS)
    access_log: bool = option(True, "log one line per request at info level", kind=SWITCH)
    proxy_headers: bool = option(
        False, "take the client and scheme from X-Forwarded-For/-Proto of trusted peers", kind=SWITCH
    )
    forwarded_allow_ips: str = option(
        "127.0.0.1",
        'peers trusted with proxy headers: addresses and networks, comma separated, or "*"',
        metavar="LIST",
    )
    root_path: str = option("", "the ASGI root path, for an app mounted below a prefix", shown_default="empty")
    timeout_keep_alive: float = option(
        5.0, "close a connection idle this long between requests", parse=float, metavar="SECONDS", minimum=0
    )
    timeout_graceful_shutdown: float = option(
        30.0,
        "longest drain after SIGINT/SIGTERM; it ends sooner once no connection is open",
        parse=float,
        metavar="SECONDS",
        minimum=0,
    )
    timeout_response_start: float | None = option(
        None,
        "answer 500 when the application has not started its response this long after the request (0: no limit)",
        parse=float,
        metavar="SECONDS",
        minimum=0,
        shown_default="no limit",
    )
    limit_request_body: int = option(
        DEFAULT_BODY_LIMIT,
        "largest request body; a larger one is answered 413 (0: no limit)",
        parse=int,
        metavar="BYTES",
        minimum=0,
        shown_default="128 MiB",
    )
    limit_concurrency: int | None = option(
        None,
        "requests served at once in each process; one more is answered 503",
        parse=int,
        metavar="N",
        minimum=1,
        shown_default="no limit",
    )
    ws_max_size: int = option(
        16 * MIB,
        "largest incoming WebSocket message; a larger one closes the connection with 1009",
        parse=int,
        metavar="BYTES",
        minimum=1,
        shown_default="16 MiB",
    )
    ws_max_queue: int = option(
        32,
        "received WebSocket messages held for the application before the connection is no longer read",
        parse=int,
        metavar="N",
        minimum=1,
    )
    ws_ping_interval: float | None = option(
        20.0,
        "ping each WebSocket client this often (0: no pings)",
        parse=seconds_or_off,
        metavar="SECONDS",
        minimum=0,
    )
    ws_ping_timeout: float | None = option(
        20.0,
        "close with 1011 a WebSocket whose client has not answered a ping this long (0: never wait)",
        parse=seconds_or_off,
        metavar="SECONDS",
        minimum=0,
    )
    ws_per_message_deflate: bool = option(
        True,
        "compress WebSocket messages (permessage-deflate) for clients that offer it",
        parse=parse_bool,
        metavar="true|false",
    )
    ssl_certfile: str | None = option(None, "serve HTTPS with this PEM certificate (chain)", metavar="FILE")
    ssl_keyfile: str | None = option(
        None, "the PEM private key", metavar="FILE", shown_default="in --ssl-certfile"
    )
    # Set by the supervisor on its workers (--supervised): it prints the
    # start-up line for all of them.
    startup_line: bool = option(
        True, 'log "Quelm running on ..." once listening', kind=FLAG, flag="--supervised", hidden=True
    )

    # --- options that cannot go together ---

    EXCLUSIVE = (("uds", "fd"), ("uds", "ssl_certfile"), ("reload", "fd"), ("workers", "fd"))
    NEEDS = (("ssl_keyfile", "ssl_certfile"),)

    def is_set(self, name: str) -> bool:
        return getattr(self, name) != FIELDS[name].default

    def check(self, spell: Callable[[str], str]) -> None:
        """Raises ConfigError naming the options as ``spell`` writes them
        (flags on the command line, keywords for serve())."""
        for name, spec in OPTIONS.items():
            value = getattr(self, name)
            if spec.choices is not None and value not in spec.choices:
                raise ConfigError(f"{spell(name)} must be one of {', '.join(spec.choices)}, not {value!r}")
            # NaN is no number of seconds: refused with the negatives.
            if spec.minimum is not None and value is not None and not value >= spec.minimum:
                raise ConfigError(f"{spell(name)} must be at least {spec.minimum:g}, not {value}")
        for clash in self.EXCLUSIVE:
            if all(self.is_set(name) for name in clash):
                raise ConfigError(f"{' and '.join(map(spell, clash))} cannot be combined")
        for name, needed in self.NEEDS:
            if self.is_set(name) and not self.is_set(needed):
                raise ConfigError(f"{spell(name)} needs {spell(needed)}")

    # --- the command line ---

    def argv(self, leave_out: Iterable[str] = ()) -> list[str]:
        """The options of this config as a command line, which parses back
        to it: the options left at their defaults are not written."""
        left_out = set(leave_out)
        words: list[str] = []
        for name, spec in OPTIONS.items():
            if name in left_out or not self.is_set(name):
                continue
            value = getattr(self, name)
            if spec.kind == SWITCH:
                words.append(flag_of(name) if value else "--no-" + flag_of(name)[2:])
            elif spec.kind == FLAG:
                words.append(flag_of(name))
            elif spec.kind == APPEND:
                for item in value:
                    words += [flag_of(name), spelled(item)]
            else:
                words += [flag_of(name), spelled(value)]
        return words

    def replace(self, **changes: Any) -> Config:
        return dataclasses.replace(self, **changes)


FIELDS = {f.name: f for f in dataclasses.fields(Config)}
OPTIONS: dict[str, Option] = {name: f.metadata["option"] for name, f in FIELDS.items()}
# The keywords serve() takes, with their defaults.
SERVE_OPTIONS = {name: FIELDS[name].default for name, spec in OPTIONS.items() if not spec.command_line_only}


def flag_of(name: str) -> str:
    return OPTIONS[name].flag or "--" + name.replace("_", "-")


def keyword_of(name: str) -> str:
    return name


def _help(name: str, spec: Option) -> str:
    if spec.hidden:
        return argparse.SUPPRESS
    default = FIELDS[name].default
    if spec.shown_default is not None:
        shown = spec.shown_default
    elif spec.kind in (SWITCH, FLAG):
        shown = "on" if default else "off"
    elif default is None:
        return spec.help
    else:
        shown = f"{default:g}" if isinstance(default, float) else spelled(default)
    return f"{spec.help} (default {shown})"


def add_options(parser: argparse.ArgumentParser) -> None:
    """One command line option for each field of Config."""
    for name, spec in OPTIONS.items():
        default = FIELDS[name].default
        common: dict[str, Any] = {"dest": name, "default": default, "help": _help(name, spec)}
        if spec.kind == SWITCH:
            parser.add_argument(flag_of(name), action=argparse.BooleanOptionalAction, **common)
        elif spec.kind == FLAG:
            parser.add_argument(flag_of(name), action="store_false" if default else "store_true", **common)
        else:
            parser.add_argument(
                flag_of(name),
                action="append" if spec.kind == APPEND else "store",
                type=spec.parse,
                metavar=spec.metavar,
                choices=spec.choices,
                **common,
            )


def from_namespace(args: argparse.Namespace) -> Config:
    return Config(**{name: getattr(args, name) for name in FIELDS})
