"""What the WebSocket benchmark measures, and how: the scenarios, the
answer check, and the load client driven as a child process while the
server is sampled at the moments the client reports."""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import resource
import select
import subprocess
import time

from servers import Server, machine_busy_seconds

PUSH_SIZE = 64
ECHO_SIZE = 32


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
    if args.compression:
        cmd += ["--deflate", "on"]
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
