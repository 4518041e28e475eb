#!/usr/bin/env python3
"""WebSocket throughput and memory: Quelm against uvicorn and granian.

    .venv/bin/python bench/ws/run.py [--quick] [--duration S] [--only e1,e100,...]
                                     [--servers quelm,uvicorn] [--client PATH]

Every server serves the same Starlette application (bench/ws/app.py) on
127.0.0.1 with one worker, one server process at a time, and is loaded by
the C++ client bench/ws/client (built by `make bench-ws`). See
bench/README.md for what is measured and how to read it.
"""

from __future__ import annotations

import argparse
import dataclasses
import importlib.util
import json
import os
import resource
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PYTHON = sys.executable
DEFAULT_CLIENT = ROOT / "build" / "bench" / "bench" / "ws" / "ws_load"

# Process helpers shared with the HTTP benchmark.
_spec = importlib.util.spec_from_file_location("http_bench_run", HERE.parent / "http" / "run.py")
_http = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = _http
_spec.loader.exec_module(_http)
free_port = _http.free_port
process_tree = _http.process_tree
tree_cpu_seconds = _http.tree_cpu_seconds
machine_busy_seconds = _http.machine_busy_seconds

PEERS = ("uvicorn", "granian")
# The client binary's own one-thread server, no application behind it: the
# ceiling of the machine and of the client (not a peer).
REFERENCE = "native"
SERVER_KINDS = ("quelm", *PEERS, REFERENCE)
BASELINE_LABEL = "quelm-base"
ECHO_TARGET = 1.5  # quelm / better peer, round trips/s
IDLE_TARGET = 0.5  # quelm / uvicorn, bytes per idle connection
PUSH_SIZE = 64
ECHO_SIZE = 32


# --- what is measured ---------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Scenario:
    key: str
    title: str
    mode: str  # echo | push | idle (the client's mode)
    connections: int
    unit: str
    higher_is_better: bool = True


def scenarios(idle_connections: int) -> dict[str, Scenario]:
    return {
        s.key: s
        for s in [
            Scenario("e1", "echo round trips, 1 client", "echo", 1, "rt/s"),
            Scenario("e100", "echo round trips, 100 clients", "echo", 100, "rt/s"),
            Scenario("e1000", "echo round trips, 1000 clients", "echo", 1000, "rt/s"),
            Scenario("p1", f"server push of {PUSH_SIZE}-byte texts, 1 client", "push", 1, "msg/s"),
            Scenario("p100", f"server push of {PUSH_SIZE}-byte texts, 100 clients", "push", 100, "msg/s"),
            Scenario(
                "idle",
                f"RSS per idle WebSocket ({idle_connections} open)",
                "idle",
                idle_connections,
                "B/conn",
                higher_is_better=False,
            ),
        ]
    }


# Memory first, on a server that has not yet been loaded: connections that
# earlier scenarios opened and closed would leave memory behind that the
# idle connections then reuse unseen.
ORDER = ("idle", "e1", "e100", "e1000", "p1", "p100")


@dataclasses.dataclass
class Measurement:
    value: float  # rt/s, msg/s or bytes per connection
    count: int  # round trips or messages (idle: connections held)
    seconds: float  # the window: measured (rates), or opening and holding the connections (idle)
    server_cpu_s: float  # the server's process tree in the window
    client_cpu_s: float  # the client in the window
    other_cpu_s: float  # what the rest of the machine ran in the window

    @property
    def per_server_cpu(self) -> float:
        return self.count / self.server_cpu_s if self.server_cpu_s > 0 else float("nan")

    @staticmethod
    def between(start: Sample, end: Sample, value: float, result: dict) -> Measurement:
        server_cpu = end.server_cpu - start.server_cpu
        # The client is still running: its time is what it reports itself.
        client_cpu = result["client_cpu_s"]
        other = (end.busy - start.busy) - server_cpu - client_cpu - (end.children_cpu - start.children_cpu)
        seconds = result["seconds"] if result["seconds"] > 0 else end.t - start.t
        return Measurement(value, result["count"] or result["connected"], seconds, server_cpu, client_cpu, max(0.0, other))


# --- servers --------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class ServerConfig:
    label: str
    kind: str  # quelm | uvicorn | granian | native
    python: str = PYTHON  # another interpreter runs another build of Quelm (--quelm-baseline)


def server_command(config: ServerConfig, port: int, args: argparse.Namespace) -> list[str]:
    if config.kind == REFERENCE:
        return [str(args.client), "serve", "--port", str(port)]
    if config.kind == "quelm":
        return [config.python, str(HERE / "serve_quelm.py"), "--port", str(port), "--loop", args.quelm_loop]
    if config.kind == "uvicorn":
        # Its default WebSocket implementation (--ws auto).
        return [
            PYTHON, "-m", "uvicorn", "app:app", "--app-dir", str(HERE),
            "--host", "127.0.0.1", "--port", str(port),
            "--loop", "uvloop", "--http", "httptools", "--no-access-log", "--log-level", "warning",
        ]  # fmt: skip
    if config.kind == "granian":
        return [
            PYTHON, "-m", "granian", "--interface", "asgi", "--workers", "1",
            "--host", "127.0.0.1", "--port", str(port),
            "--no-access-log", "--log-level", "warning", "--working-dir", str(HERE), "app:app",
        ]  # fmt: skip
    raise ValueError(config.kind)


def tree_rss_bytes(root: int) -> int:
    """Resident memory of every live process in the tree."""
    total = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
                        break
        except OSError:
            continue
    return total


class Server:
    """One server process; ended with SIGKILL to its session."""

    def __init__(self, config: ServerConfig, tmp: Path, args: argparse.Namespace):
        self.config = config
        self.port = free_port()
        self.log_path = tmp / f"{config.label}-{self.port}.log"
        cmd = server_command(config, self.port, args)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                cmd, cwd=HERE, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True
            )
        try:
            self._wait_ready(timeout=60.0)
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"exited with code {self.proc.returncode} before listening\n{self.log_tail()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"port {self.port} not accepting after {timeout:.0f} s\n{self.log_tail()}")

    def log_tail(self, lines: int = 15) -> str:
        try:
            text = self.log_path.read_text(errors="replace").splitlines()
        except OSError:
            return ""
        return "\n".join("    | " + line for line in text[-lines:])

    def cpu_seconds(self) -> float:
        return tree_cpu_seconds(self.proc.pid)

    def rss_bytes(self) -> int:
        return tree_rss_bytes(self.proc.pid)

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> None:
        if self.proc.poll() is not None:
            return
        tree = process_tree(self.proc.pid)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for pid in tree:  # descendants that left the session, if any
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=10)


# --- answer check ---------------------------------------------------------------


def verify(port: int) -> str | None:
    """One echo of a text and of a binary message, and one short push; returns
    an error text, or None when every answer is the expected one."""
    from websockets.exceptions import ConnectionClosed, InvalidStatus, WebSocketException
    from websockets.sync.client import connect

    base = f"ws://127.0.0.1:{port}"
    try:
        with connect(f"{base}/ws/echo", open_timeout=10, close_timeout=5) as ws:
            for message in ("héllo, échø", b"\x00\x01binary\xff"):
                ws.send(message)
                got = ws.recv(timeout=10)
                if got != message:
                    return f"/ws/echo answered {got!r:.80} to {message!r:.80}"
        count = 3
        with connect(f"{base}/ws/push?n={count}&size={PUSH_SIZE}", open_timeout=10, close_timeout=5) as ws:
            got = []
            try:
                while len(got) <= count:
                    got.append(ws.recv(timeout=10))
            except ConnectionClosed:
                pass
            if got != ["x" * PUSH_SIZE] * count:
                return f"/ws/push?n={count} sent {len(got)} messages: {[m[:16] for m in got]!r:.120}"
            if ws.close_code != 1000:
                return f"/ws/push closed with code {ws.close_code}, expected 1000"
    except InvalidStatus as e:
        return f"handshake refused: HTTP {e.response.status_code}"
    except (OSError, TimeoutError, WebSocketException) as e:
        return f"{type(e).__name__}: {e}"
    return None


# --- the load client ----------------------------------------------------------


def client_command(args: argparse.Namespace, mode: str, port: int, connections: int) -> list[str]:
    cmd = [str(args.client), mode, "--port", str(port), "--connections", str(connections)]
    if mode != "idle":
        cmd += ["--warmup", f"{args.warmup:g}", "--duration", f"{args.duration:g}"]
        cmd += ["--size", str(PUSH_SIZE if mode == "push" else ECHO_SIZE)]
    return cmd


class Client:
    """The load client as a child process whose JSON lines are read as they
    come, so that the server can be sampled at the moments it reports."""

    def __init__(self, cmd: list[str]):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._buffer = b""

    def next_event(self, deadline: float) -> dict:
        """The next JSON line; RuntimeError when none comes before `deadline`
        (time.monotonic()) or the client ends first."""
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("the client did not report in time")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                err = self.proc.stderr.read().decode(errors="replace").strip()
                raise RuntimeError(f"the client ended without a result (exit {self.proc.wait()}): {err[-300:]}")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def expect(self, event: str, deadline: float) -> dict:
        got = self.next_event(deadline)
        if got.get("event") == "result" and event != "result":
            raise RuntimeError(client_errors(got) or f"the client ended before '{event}'")
        if got.get("event") != event:
            raise RuntimeError(f"the client reported {got.get('event')!r}, expected {event!r}")
        return got

    def release(self) -> None:
        """Idle mode: a line on standard input closes the connections."""
        self.proc.stdin.write(b"close\n")
        self.proc.stdin.flush()

    def end(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


def client_errors(result: dict) -> str | None:
    if result["errors"] or result["connected"] != result["connections"]:
        return (
            f"{result['errors']} client errors, {result['connected']}/{result['connections']} connected;"
            f" first: {result['first_error']}"
        )
    return None


@dataclasses.dataclass
class Sample:
    """The server and the machine at one moment."""

    t: float
    server_cpu: float
    busy: float
    children_cpu: float

    @staticmethod
    def take(server: Server) -> Sample:
        r = resource.getrusage(resource.RUSAGE_CHILDREN)
        return Sample(time.monotonic(), server.cpu_seconds(), machine_busy_seconds(), r.ru_utime + r.ru_stime)


def measure_rate(server: Server, s: Scenario, args: argparse.Namespace) -> Measurement:
    # The push client sizes its measured batch from warm-up batches; a slow
    # server may take a few times the duration before the client cuts it.
    deadline = time.monotonic() + 30 + args.warmup + 4 * args.duration + 30
    client = Client(client_command(args, s.mode, server.port, s.connections))
    try:
        client.expect("window_start", deadline)
        start = Sample.take(server)
        client.expect("window_end", deadline)
        end = Sample.take(server)
        result = client.expect("result", deadline)
    finally:
        client.end()
    if problem := client_errors(result):
        raise RuntimeError(problem)
    if result["seconds"] <= 0 or result["count"] <= 0:
        raise RuntimeError(f"nothing measured: {result}")
    return Measurement.between(start, end, result["count"] / result["seconds"], result)


def settle_rss(server: Server, seconds: float) -> int:
    """The server's RSS once it has stopped moving (two reads 100 ms apart
    within 64 KiB), or after `seconds`."""
    deadline = time.monotonic() + seconds
    last = server.rss_bytes()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = server.rss_bytes()
        if abs(now - last) < 64 * 1024:
            return now
        last = now
    return last


def measure_idle(server: Server, s: Scenario, args: argparse.Namespace) -> Measurement:
    before = settle_rss(server, args.settle)
    start = Sample.take(server)
    deadline = time.monotonic() + 60
    client = Client(client_command(args, "idle", server.port, s.connections))
    try:
        opened = client.expect("ready", deadline)
        if problem := client_errors(opened):
            raise RuntimeError(problem)
        with_idle = settle_rss(server, args.settle)
        end = Sample.take(server)
        if not server.alive():
            raise RuntimeError("the server died while holding the idle connections")
        client.release()
        result = client.expect("result", time.monotonic() + 30)
    finally:
        client.end()
    if problem := client_errors(result):
        raise RuntimeError(problem)
    return Measurement.between(start, end, (with_idle - before) / result["connected"], result)


# --- the run ----------------------------------------------------------------------


def run_server(config: ServerConfig, keys: list[str], table: dict[str, Scenario], args: argparse.Namespace,
               tmp: Path, results: dict, errors: dict) -> None:  # fmt: skip
    label = config.label
    todo = [k for k in ORDER if k in keys and (k, label) not in errors]
    if not todo:
        return
    try:
        server = Server(config, tmp, args)
    except RuntimeError as e:
        for k in todo:
            errors.setdefault((k, label), f"did not start: {e}")
        print(f"  {label:<10} FAILED to start: {e}", flush=True)
        return
    try:
        if problem := verify(server.port):
            for k in todo:
                errors[(k, label)] = f"wrong answer: {problem}"
            print(f"  {label:<10} WRONG ANSWER: {problem}", flush=True)
            return
        for key in todo:
            s = table[key]
            try:
                m = measure_idle(server, s, args) if s.mode == "idle" else measure_rate(server, s, args)
            except (RuntimeError, subprocess.TimeoutExpired, ValueError) as e:
                errors[(key, label)] = str(e).splitlines()[0] if str(e) else type(e).__name__
                print(f"  {key:<6} {label:<10} FAILED: {errors[(key, label)]}", flush=True)
                if not server.alive():
                    print(f"  {label:<10} server died\n{server.log_tail()}", flush=True)
                    for k in todo:
                        errors.setdefault((k, label), "server died")
                    return
                continue
            results.setdefault((key, label), []).append(m)
            if s.mode == "idle":
                detail = f"{m.count} connections held"
            else:
                detail = f"{m.per_server_cpu:>9,.0f} per server CPU-s; client {100 * m.client_cpu_s / m.seconds:3.0f}%"
            print(
                f"  {key:<6} {label:<10} {m.value:>12,.0f} {s.unit:<7} server {100 * m.server_cpu_s / m.seconds:3.0f}%,"
                f" other {100 * m.other_cpu_s / m.seconds:3.0f}% of a core; {detail}",
                flush=True,
            )
    finally:
        server.stop()


def fmt_ratio(a: float | None, b: float | None) -> str:
    return f"{a / b:.2f}x" if a and b else "n/a"


def report(keys: list[str], table: dict[str, Scenario], labels: list[str], results: dict, errors: dict) -> None:
    peers = [p for p in PEERS if p in labels]
    extra = [BASELINE_LABEL] if BASELINE_LABEL in labels else []
    shown = [k for k in ORDER if k in keys]

    def medians(attr: str) -> dict[tuple[str, str], float]:
        return {
            (k, lb): statistics.median(getattr(m, attr) for m in ms) for (k, lb), ms in results.items() if ms
        }

    def print_table(title: str, rows: list[str], values: dict, unit_of, targets: bool) -> None:
        print(f"\n{title}")
        head = f"  {'scenario':<46} {'unit':<10}" + "".join(f"{lb:>13}" for lb in labels)
        head += f"{'q/best':>9}{'q/uvicorn':>11}" + "".join(f"{'q/' + lb:>14}" for lb in extra)
        print(head + ("  target" if targets else ""))
        for key in rows:
            s = table[key]
            row = {lb: values.get((key, lb)) for lb in labels}
            cells = [
                f"{v:>13,.0f}" if v is not None else f"{('ERR' if (key, lb) in errors else '-'):>13}"
                for lb, v in row.items()
            ]
            peer_values = [row[p] for p in peers if row.get(p)]
            best = (max if s.higher_is_better else min)(peer_values) if peer_values else None
            q = row.get("quelm")
            line = f"  {key + ': ' + s.title:<46} {unit_of(s):<10}" + "".join(cells)
            line += f"{fmt_ratio(q, best):>9}{fmt_ratio(q, row.get('uvicorn')):>11}"
            line += "".join(f"{fmt_ratio(q, row.get(lb)):>14}" for lb in extra)
            if targets and s.mode == "echo" and q and best:
                line += f"  >= {ECHO_TARGET}x best: {'met' if q / best >= ECHO_TARGET else 'NOT met'}"
            elif targets and s.mode == "idle" and q and row.get("uvicorn"):
                line += f"  <= {IDLE_TARGET}x uvicorn: {'met' if q / row['uvicorn'] <= IDLE_TARGET else 'NOT met'}"
            print(line)

    print("\n" + "=" * 110)
    print("Median of the rounds. q/best: quelm against the better of the peers (the higher rate, the fewer bytes).")
    if REFERENCE in labels:
        print(f"{REFERENCE}: the load client's own one-thread Beast server, no application: the ceiling, not a peer.")
    print("=" * 110)
    print_table("Figures", shown, medians("value"), lambda s: s.unit, True)
    rates = [k for k in shown if table[k].mode != "idle"]
    if rates:
        print_table(
            "Work per CPU-second of the server's processes (less sensitive to a busy machine)",
            rates,
            medians("per_server_cpu"),
            lambda s: s.unit.split("/")[0] + "/CPU-s",
            False,
        )
    if errors:
        print("\nErrors:")
        for (key, lb), text in sorted(errors.items()):
            print(f"  {key:<6} {lb:<10} {text.splitlines()[0]}")
    busiest = max(
        (100 * m.other_cpu_s / m.seconds for (k, _), ms in results.items() if table[k].mode != "idle" for m in ms),
        default=0.0,
    )
    if busiest > 15:
        print(
            f"\nWARNING: other processes used up to {busiest:.0f}% of a core during a measurement;"
            " the machine was not quiet, so these figures understate every server, and not evenly."
        )


def tool_versions() -> str:
    from importlib import metadata

    def ver(name: str) -> str:
        try:
            return metadata.version(name)
        except metadata.PackageNotFoundError:
            return "missing"

    return (
        f"python {sys.version.split()[0]}; quelm {ver('quelm')}; uvicorn {ver('uvicorn')} (--ws auto);"
        f" websockets {ver('websockets')}; granian {ver('granian')}; starlette {ver('starlette')}; {os.cpu_count()} CPUs"
    )


def raise_open_file_limit(need: int) -> None:
    """Servers and clients inherit the limit: every connection is a descriptor on each side."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        sys.exit(f"RLIMIT_NOFILE hard limit {hard} is below the {need} descriptors needed")
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need if hard == resource.RLIM_INFINITY else hard, hard))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="1 s measurements, 0.5 s warm-ups (about 2 minutes)")
    parser.add_argument("--duration", type=float, help="seconds per measurement (default 5; --quick: 1)")
    parser.add_argument("--warmup", type=float, help="seconds of warm-up before each measurement (default 1; --quick: 0.5)")
    parser.add_argument("--rounds", type=int, default=3, help="measurements per scenario and server; the median is kept")
    parser.add_argument("--only", default="", help=f"comma-separated scenarios out of {','.join(ORDER)} (default: all)")
    parser.add_argument(
        "--servers",
        default=",".join(SERVER_KINDS),
        help=f"comma-separated subset of {','.join(SERVER_KINDS)} ({REFERENCE}: the client's own server, the ceiling)",
    )
    parser.add_argument("--idle-connections", type=int, default=1000, help="idle WebSockets held open for the RSS figure")
    parser.add_argument("--settle", type=float, help="longest wait for the RSS to stop moving (default 2; --quick: 1)")
    parser.add_argument("--client", type=Path, default=DEFAULT_CLIENT, help="the load client (make bench-ws builds it)")
    parser.add_argument(
        "--quelm-loop", choices=["uvloop", "asyncio"], default="asyncio", help="event loop Quelm runs the app on"
    )
    parser.add_argument(
        "--quelm-baseline",
        metavar="PYTHON",
        help="also run the Quelm installed for this interpreter (an earlier build) as 'quelm-base'",
    )
    parser.add_argument("--json", type=Path, help="also write every measurement to this JSON file")
    parser.add_argument("--log-dir", type=Path, help="keep the servers' output in this directory")
    args = parser.parse_args()

    args.duration = args.duration or (1.0 if args.quick else 5.0)
    args.warmup = args.warmup if args.warmup is not None else (0.5 if args.quick else 1.0)
    args.settle = args.settle if args.settle is not None else (1.0 if args.quick else 2.0)
    if args.duration <= 0 or args.warmup < 0 or args.rounds < 1 or args.idle_connections < 1:
        parser.error("--duration and --idle-connections must be positive, --warmup not negative, --rounds at least 1")
    table = scenarios(args.idle_connections)
    keys = [k.strip() for k in args.only.split(",") if k.strip()] or list(ORDER)
    if unknown := [k for k in keys if k not in table]:
        parser.error(f"unknown scenario(s) {unknown}; choose from {','.join(ORDER)}")
    servers = [s.strip() for s in args.servers.split(",") if s.strip()]
    if bad := [s for s in servers if s not in SERVER_KINDS]:
        parser.error(f"unknown server(s) {bad}")
    args.client = args.client.absolute()
    if not os.access(args.client, os.X_OK):
        parser.error(f"load client {args.client} not found: build it with `make bench-ws` (or pass --client)")
    if args.quelm_baseline:
        # Not resolved: a virtual environment's interpreter is a link to the base one.
        args.quelm_baseline = os.path.abspath(args.quelm_baseline)
        if not os.access(args.quelm_baseline, os.X_OK):
            parser.error(f"--quelm-baseline: {args.quelm_baseline} is not an executable interpreter")
    raise_open_file_limit(2 * max(1000, args.idle_connections) + 256)

    configs = [ServerConfig(kind, kind) for kind in SERVER_KINDS if kind in servers]
    if args.quelm_baseline:
        configs.append(ServerConfig(BASELINE_LABEL, "quelm", args.quelm_baseline))
    labels = [c.label for c in configs]
    rate_keys = [k for k in keys if table[k].mode != "idle"]
    per_server = 1.5 + len(rate_keys) * (args.warmup + args.duration + 0.5) + (2 + args.settle if "idle" in keys else 0)
    print(tool_versions())
    print(
        f"scenarios {','.join(k for k in ORDER if k in keys)}; servers {', '.join(labels)}; {args.rounds} rounds x"
        f" ({args.warmup:g} s warm-up + {args.duration:g} s); client {args.client};"
        f" about {per_server * len(configs) * args.rounds:.0f} s"
    )

    results: dict[tuple[str, str], list[Measurement]] = {}
    errors: dict[tuple[str, str], str] = {}
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="quelm-bench-ws-") as tmpdir:
        tmp = Path(tmpdir)
        if args.log_dir:
            args.log_dir.mkdir(parents=True, exist_ok=True)
            tmp = args.log_dir.resolve()
        for rnd in range(args.rounds):
            print(f"\n--- round {rnd + 1}/{args.rounds} ---", flush=True)
            shift = rnd % len(configs)
            for config in configs[shift:] + configs[:shift]:  # alternate who goes first
                run_server(config, keys, table, args, tmp, results, errors)
    print(f"\nmeasured in {time.monotonic() - started:.0f} s")

    report(keys, table, labels, results, errors)
    if args.json:
        args.json.write_text(
            json.dumps(
                {
                    "settings": {k: (str(v) if isinstance(v, Path) else v) for k, v in vars(args).items()},
                    "results": [
                        {
                            "scenario": k,
                            "server": lb,
                            "unit": table[k].unit,
                            **dataclasses.asdict(m),
                            "per_server_cpu": m.per_server_cpu,
                        }
                        for (k, lb), ms in results.items()
                        for m in ms
                    ],
                    "errors": [{"scenario": k, "server": lb, "error": e} for (k, lb), e in errors.items()],
                },
                indent=2,
            )
        )
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
