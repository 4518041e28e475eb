#!/usr/bin/env python3
"""HTTP throughput and latency: Quelm against uvicorn, granian and nginx.

    .venv/bin/python bench/http/run.py [--quick] [--duration S] [--only a,b]
                                       [--quelm-workers 1,2] [--servers ...]

Every server serves the same applications (bench/http/apps.py) on 127.0.0.1,
one server process at a time, and is loaded by wrk with keep-alive
connections. See bench/README.md for what is measured and how to read it.
"""

from __future__ import annotations

import argparse
import dataclasses
import http.client
import json
import math
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
PYTHON = sys.executable
WRK = shutil.which("wrk") or "/usr/bin/wrk"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
CLK_TCK = os.sysconf("SC_CLK_TCK")

HELLO_BODY = b'{"message": "Welcome to Quelm!"}'
RAW_BODY = b"Hello, World!"
BASELINES = ("uvicorn", "granian")


# --- scenarios ----------------------------------------------------------------


def make_payload(size: int = 1024) -> bytes:
    """A JSON object for the Item model of apps.py, exactly `size` bytes."""
    item = {
        "name": "benchmark item",
        "description": "",
        "price": 19.99,
        "quantity": 3,
        "tags": [f"tag-{i}" for i in range(8)],
        "attributes": {f"key{i}": f"value-{i}" for i in range(8)},
    }
    base = len(json.dumps(item, separators=(",", ":")).encode())
    item["description"] = "x" * (size - base)
    body = json.dumps(item, separators=(",", ":")).encode()
    assert len(body) == size, len(body)
    return body


PAYLOAD = make_payload()


@dataclasses.dataclass(frozen=True)
class Scenario:
    key: str
    title: str
    app: str  # attribute of apps.py
    path: str
    connections: int = 64
    method: str = "GET"
    body: bytes | None = None
    status: int = 200
    # Checks the response body; returns an error text or None.
    check: Callable[[bytes], str | None] = lambda body: None
    nginx: bool = False  # nginx's fixed 200 is measured as the ceiling


def expect_bytes(expected: bytes) -> Callable[[bytes], str | None]:
    def check(body: bytes) -> str | None:
        return None if body == expected else f"body {body[:120]!r}, expected {expected[:120]!r}"

    return check


def expect_json(expected: object) -> Callable[[bytes], str | None]:
    def check(body: bytes) -> str | None:
        try:
            got = json.loads(body)
        except ValueError:
            return f"body is not JSON: {body[:120]!r}"
        return None if got == expected else f"JSON {got!r:.120}, expected {expected!r:.120}"

    return check


SCENARIOS: dict[str, Scenario] = {
    s.key: s
    for s in [
        Scenario("a", "raw ASGI hello (no framework)", "raw_app", "/", check=expect_bytes(RAW_BODY)),
        Scenario("b", "Starlette JSONResponse", "starlette_app", "/json", check=expect_json({"hello": "world"})),
        Scenario(
            "c",
            "FastAPI GET /items/{item_id}",
            "fastapi_app",
            "/items/42",
            check=expect_json({"item_id": 42, "name": "widget", "price": 9.99, "in_stock": True}),
        ),
        Scenario(
            "d",
            "FastAPI POST 1 KiB JSON -> pydantic -> echo",
            "fastapi_app",
            "/items",
            method="POST",
            body=PAYLOAD,
            check=expect_json(json.loads(PAYLOAD)),
        ),
        Scenario("e", "GET /api/v1/hello", "fastapi_app", "/api/v1/hello", check=expect_bytes(HELLO_BODY), nginx=True),
        Scenario(
            "f",
            "unrouted path (404)",
            "fastapi_app",
            "/no/such/path",
            status=404,
            check=expect_json({"detail": "Not Found"}),
            nginx=True,
        ),
        Scenario(
            "g",
            "handler awaiting asyncio.sleep(0.01)",
            "fastapi_app",
            "/sleep",
            connections=256,
            check=expect_json({"slept": 0.01}),
        ),
    ]
}
WORKER_SCENARIOS = ("b", "c", "d")  # extra Quelm worker counts run these
QUELM_LOOP = "asyncio"  # the event loops Quelm's launcher asks for (--quelm-loop)


# --- servers --------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class ServerConfig:
    label: str
    kind: str  # quelm | uvicorn | granian | nginx
    workers: int = 1
    python: str = PYTHON  # another interpreter runs another build of Quelm (--quelm-baseline)


def server_command(config: ServerConfig, app: str, port: int, tmp: Path) -> list[str]:
    if config.kind == "quelm":
        cmd = [config.python, str(HERE / "serve_quelm.py"), app, "--port", str(port), "--workers", str(config.workers),
               "--loop", QUELM_LOOP]
        if app == "raw_app":  # a bare ASGI callable has no routes to read
            cmd += ["--route", "GET:/"]
        return cmd
    if config.kind == "uvicorn":
        return [
            PYTHON, "-m", "uvicorn", f"apps:{app}", "--app-dir", str(HERE),
            "--host", "127.0.0.1", "--port", str(port),
            "--loop", "uvloop", "--http", "httptools", "--no-access-log", "--log-level", "warning",
        ]  # fmt: skip
    if config.kind == "granian":
        granian = Path(PYTHON).parent / "granian"
        return [
            str(granian), "--interface", "asgi", "--workers", "1",
            "--host", "127.0.0.1", "--port", str(port),
            "--no-access-log", "--log-level", "warning", "--working-dir", str(HERE), f"apps:{app}",
        ]  # fmt: skip
    if config.kind == "nginx":
        prefix = tmp / f"nginx-{port}"
        for sub in ("logs", "temp"):
            (prefix / sub).mkdir(parents=True, exist_ok=True)
        conf = prefix / "nginx.conf"
        body = HELLO_BODY.decode()
        conf.write_text(
            f"""worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/temp/body;
    proxy_temp_path {prefix}/temp/proxy;
    fastcgi_temp_path {prefix}/temp/fastcgi;
    uwsgi_temp_path {prefix}/temp/uwsgi;
    scgi_temp_path {prefix}/temp/scgi;
    keepalive_requests 10000000;
    keepalive_timeout 120s;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            default_type application/json;
            return 200 '{body}';
        }}
    }}
}}
"""
        )
        return [NGINX, "-p", str(prefix), "-c", str(conf), "-e", str(prefix / "logs/error.log"), "-g", "daemon off;"]
    raise ValueError(config.kind)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_map() -> dict[int, list[int]]:
    kids: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        kids.setdefault(int(fields[1]), []).append(int(entry))
    return kids


def process_tree(root: int) -> list[int]:
    kids = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def tree_cpu_seconds(root: int) -> float:
    """utime + stime of every live process in the tree (all their threads)."""
    ticks = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)
    return ticks / CLK_TCK


def machine_busy_seconds() -> float:
    """CPU time the machine spent in processes (all cores), plus time the
    hypervisor took away (steal). Interrupt time is left out: on loopback it
    is mostly the benchmark's own traffic."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    user, nice, system, steal = fields[0], fields[1], fields[2], fields[7]
    return (user + nice + system + steal) / CLK_TCK


def children_cpu_seconds() -> float:
    """CPU time of this script's finished children (wrk; servers are reaped later)."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


class Server:
    """One server process serving one application; ended with SIGKILL."""

    def __init__(self, config: ServerConfig, app: str, tmp: Path):
        self.config, self.app, self.tmp = config, app, tmp
        self.port = free_port()
        self.log_path = tmp / f"{config.label}-{app}-{self.port}.log"
        self.proc: subprocess.Popen | None = None

    def __enter__(self) -> Server:
        cmd = server_command(self.config, self.app, self.port, self.tmp)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                cmd, cwd=HERE, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True
            )
        try:
            self._wait_ready(timeout=60.0)
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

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

    def stop(self) -> None:
        if self.proc is None or self.proc.poll() is not None:
            return
        tree = process_tree(self.proc.pid)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the session this process leads
        except ProcessLookupError:
            pass
        for pid in tree:  # descendants that left the process group, if any
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=10)


def verify(port: int, scenario: Scenario, nginx: bool) -> str | None:
    """One request; returns an error text, or None when status and body are right."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        headers = {"content-type": "application/json"} if scenario.body is not None else {}
        conn.request(scenario.method, scenario.path, body=scenario.body, headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
    except (OSError, http.client.HTTPException) as e:
        return f"request failed: {type(e).__name__}: {e}"
    if nginx:
        status, check = 200, expect_bytes(HELLO_BODY)
    else:
        status, check = scenario.status, scenario.check
    if resp.status != status:
        return f"status {resp.status}, expected {status}; body {body[:120]!r}"
    return check(body)


# --- wrk ------------------------------------------------------------------------


@dataclasses.dataclass
class Measurement:
    rps: float
    p50_ms: float
    p99_ms: float
    requests: int
    cpu_s: float
    non2xx: int
    socket_errors: int
    wrk_cpu_s: float  # the load generator's own CPU time
    other_cpu_s: float  # everything else the machine ran meanwhile
    seconds: float

    @property
    def req_per_cpu(self) -> float:
        return self.requests / self.cpu_s if self.cpu_s > 0 else float("nan")


_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}


def _latency_ms(text: str, pct: str) -> float:
    m = re.search(rf"^\s*{pct}%\s+([\d.]+)(us|ms|s|m|h)\s*$", text, re.M)
    return float(m.group(1)) * _UNITS[m.group(2)] if m else float("nan")


def parse_wrk(text: str) -> tuple[float, float, float, int, int, int]:
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    total = re.search(r"(\d+) requests in", text)
    if not rps or not total:
        raise RuntimeError(f"unexpected wrk output:\n{text}")
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    return (
        float(rps.group(1)),
        _latency_ms(text, "50"),
        _latency_ms(text, "99"),
        int(total.group(1)),
        int(non2xx.group(1)) if non2xx else 0,
        sum(int(x) for x in sock.groups()) if sock else 0,
    )


def wrk_command(port: int, scenario: Scenario, duration: int, threads: int, script: Path | None) -> list[str]:
    cmd = [WRK, f"-t{threads}", f"-c{scenario.connections}", f"-d{duration}s", "--timeout", "5s", "--latency"]
    if script is not None:
        cmd += ["-s", str(script)]
    return cmd + [f"http://127.0.0.1:{port}{scenario.path}"]


def warm_up(port: int, scenario: Scenario, seconds: float, threads: int, script: Path | None) -> None:
    """Load the server for `seconds`; wrk counts whole seconds, so a shorter
    warm-up stops wrk early (its counts are not used)."""
    whole = math.ceil(seconds)
    if whole == seconds:
        run_wrk(wrk_command(port, scenario, whole, threads, script), whole)
        return
    proc = subprocess.Popen(
        wrk_command(port, scenario, whole, threads, script), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_wrk(cmd: list[str], duration: int) -> str:
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30)
    if out.returncode != 0:
        raise RuntimeError(f"wrk exited with {out.returncode}: {out.stderr.strip()}")
    return out.stdout


def write_post_script(tmp: Path) -> Path:
    script = tmp / "post_items.lua"
    assert b"]==]" not in PAYLOAD
    script.write_text(
        'wrk.method = "POST"\n'
        f"wrk.body = [==[{PAYLOAD.decode()}]==]\n"
        'wrk.headers["Content-Type"] = "application/json"\n'
    )
    return script


# --- the run ----------------------------------------------------------------------


@dataclasses.dataclass
class Job:
    """One server process and the scenarios measured while it runs."""

    config: ServerConfig
    app: str
    scenarios: list[Scenario]


BASELINE_LABEL = "quelm-base"


def plan(keys: list[str], servers: list[str], quelm_workers: list[int], baseline: str | None = None) -> list[list[Job]]:
    """Jobs grouped by application; the jobs of a group alternate in each round."""
    configs: list[ServerConfig] = []
    for kind in ("quelm", "uvicorn", "granian", "nginx"):
        if kind not in servers:
            continue
        if kind == "quelm":
            configs += [ServerConfig(quelm_label(w), "quelm", w) for w in quelm_workers]
            if baseline:
                configs.append(ServerConfig(BASELINE_LABEL, "quelm", quelm_workers[0], baseline))
        else:
            configs.append(ServerConfig(kind, kind))
    groups: dict[str, list[Job]] = {}
    primary_quelm = quelm_label(quelm_workers[0])
    for config in configs:
        by_app: dict[str, list[Scenario]] = {}
        for key in keys:
            s = SCENARIOS[key]
            if config.kind == "nginx" and not s.nginx:
                continue
            if config.label not in (primary_quelm, BASELINE_LABEL) and config.kind == "quelm" and key not in WORKER_SCENARIOS:
                continue
            by_app.setdefault(s.app, []).append(s)
        for app, scenarios in by_app.items():
            group = "fastapi_app" if config.kind == "nginx" else app
            groups.setdefault(group, []).append(Job(config, app if config.kind != "nginx" else "-", scenarios))
    order = ["raw_app", "starlette_app", "fastapi_app"]
    return [groups[g] for g in order if g in groups]


def quelm_label(workers: int) -> str:
    return "quelm" if workers == 1 else f"quelm-w{workers}"


def run_job(job: Job, args: argparse.Namespace, tmp: Path, post_script: Path, results: dict, errors: dict) -> None:
    label = job.config.label
    nginx = job.config.kind == "nginx"
    try:
        server = Server(job.config, job.app, tmp)
        server.__enter__()
    except RuntimeError as e:
        for s in job.scenarios:
            errors.setdefault((s.key, label), f"did not start: {e}")
        print(f"  {label:<10} FAILED to start: {e}", flush=True)
        return
    try:
        for s in job.scenarios:
            if (s.key, label) in errors:
                continue
            problem = verify(server.port, s, nginx)
            if problem:
                errors[(s.key, label)] = f"wrong answer: {problem}"
                print(f"  ({s.key}) {label:<10} WRONG ANSWER: {problem}", flush=True)
                continue
            script = post_script if s.body is not None else None
            threads = min(args.threads, s.connections)
            try:
                warm_up(server.port, s, args.warmup, threads, script)
                busy0, wrk0, cpu0, t0 = machine_busy_seconds(), children_cpu_seconds(), server.cpu_seconds(), time.monotonic()
                text = run_wrk(wrk_command(server.port, s, args.duration, threads, script), args.duration)
                busy1, wrk1, cpu1, t1 = machine_busy_seconds(), children_cpu_seconds(), server.cpu_seconds(), time.monotonic()
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                errors[(s.key, label)] = f"wrk failed: {e}"
                print(f"  ({s.key}) {label:<10} wrk failed: {e}", flush=True)
                continue
            if server.proc.poll() is not None:
                errors[(s.key, label)] = f"server exited with {server.proc.returncode}\n{server.log_tail()}"
                print(f"  ({s.key}) {label:<10} server died during the run\n{server.log_tail()}", flush=True)
                return
            rps, p50, p99, total, non2xx, sock = parse_wrk(text)
            server_cpu, wrk_cpu = cpu1 - cpu0, wrk1 - wrk0
            other = max(0.0, (busy1 - busy0) - server_cpu - wrk_cpu)
            m = Measurement(rps, p50, p99, total, server_cpu, non2xx, sock, wrk_cpu, other, t1 - t0)
            results.setdefault((s.key, label), []).append(m)
            note = ""
            expected_non2xx = total if (s.status != 200 and not nginx) else 0
            if non2xx != expected_non2xx or sock:
                note = f"  [non-2xx {non2xx}, socket errors {sock}]"
            print(
                f"  ({s.key}) {label:<10} {rps:>10.0f} req/s  p50 {p50:7.2f} ms  p99 {p99:7.2f} ms"
                f"  {m.req_per_cpu:>8.0f} req/CPU-s  (server {server_cpu:.2f}, wrk {wrk_cpu:.2f},"
                f" other {other:.2f} CPU-s){note}",
                flush=True,
            )
    finally:
        server.stop()


def median_of(ms: list[Measurement], attr: str) -> float:
    return statistics.median(getattr(m, attr) for m in ms)


def fmt_ratio(a: float | None, b: float | None) -> str:
    if not a or not b:
        return "n/a"
    return f"{a / b:.2f}x"


def report(keys: list[str], labels: list[str], results: dict, errors: dict, quelm_workers: list[int]) -> None:
    primary = quelm_label(quelm_workers[0])
    print("\n" + "=" * 96)
    print("Results: median of the rounds (req/s, p50, p99 and req/CPU-s each taken separately)")
    print("=" * 96)
    header = (
        f"  {'server':<10} {'req/s':>10} {'p50 ms':>9} {'p99 ms':>9} {'req/CPU-s':>10} {'CPU s':>7}"
        f" {'wrk CPU s':>9} {'other%':>7} {'runs':>5}  notes"
    )
    busiest = 0.0
    for key in keys:
        s = SCENARIOS[key]
        rows = [lb for lb in labels if (key, lb) in results or (key, lb) in errors]
        if not rows:
            continue
        print(f"\n({key}) {s.title}   [{s.method} {s.path}, {s.connections} connections]")
        print(header)
        rps: dict[str, float] = {}
        for lb in rows:
            ms = results.get((key, lb), [])
            if not ms:
                dash = f"  {lb:<10} {'-':>10} {'-':>9} {'-':>9} {'-':>10} {'-':>7} {'-':>9} {'-':>7} {0:>5}"
                print(f"{dash}  ERROR: {errors.get((key, lb), '')}")
                continue
            rps[lb] = median_of(ms, "rps")
            notes = []
            non_ok = sum(m.non2xx for m in ms)
            expected = sum(m.requests for m in ms) if (s.status != 200 and lb != "nginx") else 0
            if non_ok != expected:
                notes.append(f"non-2xx {non_ok}")
            if sum(m.socket_errors for m in ms):
                notes.append(f"socket errors {sum(m.socket_errors for m in ms)}")
            if (key, lb) in errors:
                notes.append(errors[(key, lb)].splitlines()[0])
            if lb == "nginx":
                notes.append("fixed 200 (ceiling)")
            other_pct = statistics.median(100 * m.other_cpu_s / m.seconds for m in ms)
            busiest = max(busiest, max(100 * m.other_cpu_s / m.seconds for m in ms))
            print(
                f"  {lb:<10} {rps[lb]:>10.0f} {median_of(ms, 'p50_ms'):>9.2f} {median_of(ms, 'p99_ms'):>9.2f}"
                f" {median_of(ms, 'req_per_cpu'):>10.0f} {median_of(ms, 'cpu_s'):>7.2f}"
                f" {median_of(ms, 'wrk_cpu_s'):>9.2f} {other_pct:>7.0f} {len(ms):>5}  {'; '.join(notes)}"
            )
        best = max((b for b in BASELINES if b in rps), key=lambda b: rps[b], default=None)
        line = []
        if primary in rps and best:
            line.append(f"{primary} / best of uvicorn,granian ({best}) = {fmt_ratio(rps[primary], rps[best])}")
        if primary in rps and BASELINE_LABEL in rps:
            line.append(f"{primary} / {BASELINE_LABEL} = {fmt_ratio(rps[primary], rps[BASELINE_LABEL])}")
        if s.nginx and primary in rps and "nginx" in rps:
            line.append(f"{primary} / nginx = {fmt_ratio(rps[primary], rps['nginx'])}")
        if line:
            print("  -> " + "   ".join(line))

    extra = [quelm_label(w) for w in quelm_workers[1:]]
    if extra:
        print(f"\nQuelm worker counts on ({','.join(k for k in WORKER_SCENARIOS if k in keys)}): req/s (req/CPU-s)")
        names = [primary] + extra
        print("  " + f"{'scenario':<10}" + "".join(f"{n:>22}" for n in names) + "".join(f"{n + '/' + primary:>18}" for n in extra))
        for key in WORKER_SCENARIOS:
            if key not in keys:
                continue
            base_ms = results.get((key, primary))
            base = median_of(base_ms, "rps") if base_ms else None
            cells = []
            for n in names:
                ms = results.get((key, n))
                cells.append(f"{median_of(ms, 'rps'):>10.0f} ({median_of(ms, 'req_per_cpu'):>8.0f})" if ms else "n/a")
            ratios = []
            for n in extra:
                ms = results.get((key, n))
                ratios.append(fmt_ratio(median_of(ms, "rps") if ms else None, base))
            print("  " + f"({key}){'':<7}" + "".join(f"{c:>22}" for c in cells) + "".join(f"{r:>18}" for r in ratios))

    print(
        "\nCPU s: the server's process tree during one measurement; other%: CPU used meanwhile by anything"
        " but the server and wrk (other processes, hypervisor steal), in % of one core."
    )
    if busiest > 15:
        print(
            f"WARNING: other processes used up to {busiest:.0f}% of a core during a measurement;"
            " the machine was not quiet, so these numbers understate every server."
        )

    # One compact matrix: req/s per scenario and server.
    print("\nSummary req/s:")
    print("  " + f"{'':<4}" + "".join(f"{lb:>12}" for lb in labels))
    for key in keys:
        cells = []
        for lb in labels:
            ms = results.get((key, lb))
            cells.append(f"{median_of(ms, 'rps'):>12.0f}" if ms else f"{('ERR' if (key, lb) in errors else '-'):>12}")
        print(f"  ({key}) " + "".join(cells))


def tool_versions() -> str:
    def first_line(cmd: list[str]) -> str:
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
            return (out.stdout + out.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"

    from importlib import metadata

    def ver(name: str) -> str:
        try:
            return metadata.version(name)
        except metadata.PackageNotFoundError:
            return "missing"

    return (
        f"python {sys.version.split()[0]}; quelm {ver('quelm')}; uvicorn {ver('uvicorn')}; granian {ver('granian')};"
        f" fastapi {ver('fastapi')}; starlette {ver('starlette')}; pydantic {ver('pydantic')}\n"
        f"{first_line([WRK, '-v'])}; {first_line([NGINX, '-v'])}; {os.cpu_count()} CPUs"
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="1 s measurements, 0.5 s warm-ups (about 2-3 minutes)")
    parser.add_argument("--duration", type=int, help="seconds per measurement (default 5; --quick: 1)")
    parser.add_argument("--warmup", type=float, help="seconds of warm-up before each measurement (default 2; --quick: 0.5)")
    parser.add_argument("--rounds", type=int, default=3, help="measurements per scenario and server; the median is kept")
    parser.add_argument("--only", default="", help="comma-separated scenarios, e.g. a,b (default: all, a-g)")
    parser.add_argument(
        "--servers", default="quelm,uvicorn,granian,nginx", help="comma-separated subset of quelm,uvicorn,granian,nginx"
    )
    parser.add_argument(
        "--quelm-workers",
        "--workers",
        dest="quelm_workers",
        default="1",
        help="Quelm worker count(s), comma-separated; the first serves every scenario, the others (b)-(d) (default 1)",
    )
    parser.add_argument("--threads", type=int, default=2, help="wrk threads (default 2)")
    parser.add_argument(
        "--quelm-loop",
        choices=["auto", "uvloop", "asyncio"],
        default="asyncio",
        help="event loops Quelm runs the apps on (default asyncio, the engine's own default; auto: uvloop when installed)",
    )
    parser.add_argument(
        "--quelm-baseline",
        metavar="PYTHON",
        help="also run the Quelm installed for this interpreter (an earlier build, e.g. another tree's"
        " .venv/bin/python) as 'quelm-base', for a before/after comparison in the same run",
    )
    parser.add_argument("--json", type=Path, help="also write every measurement to this JSON file")
    parser.add_argument("--log-dir", type=Path, help="keep the servers' output (and nginx's files) in this directory")
    args = parser.parse_args()

    args.duration = args.duration or (1 if args.quick else 5)
    args.warmup = args.warmup if args.warmup is not None else (0.5 if args.quick else 2.0)
    if args.duration < 1 or args.rounds < 1:
        parser.error("--duration and --rounds must be at least 1 (wrk counts whole seconds)")
    if args.warmup <= 0:
        parser.error("--warmup must be positive")
    keys = [k.strip() for k in args.only.split(",") if k.strip()] or list(SCENARIOS)
    unknown = [k for k in keys if k not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario(s) {unknown}; choose from {','.join(SCENARIOS)}")
    servers = [s.strip() for s in args.servers.split(",") if s.strip()]
    if bad := [s for s in servers if s not in ("quelm", "uvicorn", "granian", "nginx")]:
        parser.error(f"unknown server(s) {bad}")
    global QUELM_LOOP
    QUELM_LOOP = args.quelm_loop
    quelm_workers = [int(w) for w in args.quelm_workers.split(",") if w.strip()]
    if not quelm_workers or min(quelm_workers) < 1:
        parser.error("--quelm-workers takes positive integers")
    for tool in (WRK,) + ((NGINX,) if "nginx" in servers else ()):
        if not os.access(tool, os.X_OK):
            parser.error(f"{tool} not found (apt-get install wrk nginx-light)")

    if args.quelm_baseline and not os.access(args.quelm_baseline, os.X_OK):
        parser.error(f"--quelm-baseline: {args.quelm_baseline} is not an executable interpreter")
    groups = plan(keys, servers, quelm_workers, args.quelm_baseline)
    labels = list(dict.fromkeys(job.config.label for group in groups for job in group))
    n_meas = sum(len(job.scenarios) for group in groups for job in group) * args.rounds
    n_starts = sum(len(group) for group in groups) * args.rounds
    print(tool_versions())
    print(
        f"scenarios {','.join(keys)}; servers {', '.join(labels)}; {args.rounds} rounds x "
        f"({args.warmup:g} s warm-up + {args.duration} s); wrk -t{args.threads}, keep-alive;"
        f" {n_meas} measurements, {n_starts} server starts,"
        f" about {n_meas * (args.warmup + args.duration + 0.3) + n_starts * 1.5:.0f} s"
    )

    results: dict[tuple[str, str], list[Measurement]] = {}
    errors: dict[tuple[str, str], str] = {}
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="quelm-bench-") as tmpdir:
        tmp = Path(tmpdir)
        if args.log_dir:
            args.log_dir.mkdir(parents=True, exist_ok=True)
            tmp = args.log_dir.resolve()
        post_script = write_post_script(tmp)
        for rnd in range(args.rounds):
            print(f"\n--- round {rnd + 1}/{args.rounds} ---", flush=True)
            for group in groups:
                shift = rnd % len(group)
                for job in group[shift:] + group[:shift]:  # alternate who goes first
                    run_job(job, args, tmp, post_script, results, errors)
    print(f"\nmeasured in {time.monotonic() - started:.0f} s")

    report(keys, labels, results, errors, quelm_workers)
    if args.json:
        args.json.write_text(
            json.dumps(
                {
                    "settings": {k: (str(v) if isinstance(v, Path) else v) for k, v in vars(args).items()},
                    "results": [
                        {"scenario": k, "server": lb, **dataclasses.asdict(m), "req_per_cpu": m.req_per_cpu}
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
