#!/usr/bin/env python3
"""HTTP throughput and latency: Quelm against uvicorn, granian and nginx.

    .venv/bin/python bench/http/run.py [--quick] [--duration S] [--only a,b]
                                       [--quelm-workers 1,2] [--quelm-processes 1,2]
                                       [--servers ...] [--tls]

Every server serves the same applications (bench/http/apps.py) on 127.0.0.1,
one server process at a time, and is loaded by wrk with keep-alive
connections (over HTTPS with --tls). See bench/README.md for what is measured
and how to read it.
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
import ssl
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The marks shared by every benchmark live one folder up; appended, so that
# bench/queue.py never stands in for the standard library's queue.
sys.path.append(str(HERE.parent))

from certificate import make_self_signed, openssl_version  # noqa: E402
from figures import finish, mark, work_dir  # noqa: E402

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


@dataclasses.dataclass(frozen=True)
class Target:
    """Quelm's req/s against the better of `peers`, and the same on requests
    per server CPU-second when `per_cpu` (a gain that only burns a second
    core does not count)."""

    peers: tuple[str, ...]
    ratio: float
    per_cpu: bool = True
    goal: float | None = None  # printed beside the mark, never counted as a miss


# Plain HTTP: the application scenarios against the better of uvicorn and
# granian, the native paths against nginx's fixed answer.
TARGETS: dict[str, Target] = {
    "a": Target(BASELINES, 1.5),
    "b": Target(BASELINES, 1.3),
    "c": Target(BASELINES, 1.5),
    "d": Target(BASELINES, 1.5),
    "e": Target(("nginx",), 1.0),
    "f": Target(("nginx",), 1.0),
    "g": Target(BASELINES, 1.5),
}
# HTTPS (--tls): raw ASGI against granian, on req/s.
TLS_TARGETS: dict[str, Target] = {"a": Target(("granian",), 1.0, per_cpu=False, goal=1.2)}
WORKER_SCENARIOS = ("b", "c", "d")  # extra Quelm worker counts run these
QUELM_LOOP = "asyncio"  # the event loops Quelm's launcher asks for (--quelm-loop)
# With --tls: the certificate and key every server is given, and https for wrk.
TLS_FILES: tuple[Path, Path] | None = None


def scheme() -> str:
    return "https" if TLS_FILES else "http"


# --- servers --------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class ServerConfig:
    label: str
    kind: str  # quelm (the launcher) | quelm-cli (python -m quelm) | uvicorn | granian | nginx
    workers: int = 1  # Quelm's event loops (and I/O threads) in each process
    python: str = PYTHON  # another interpreter runs another build of Quelm (--quelm-baseline)
    processes: int = 1  # quelm-cli: its --workers, processes sharing one socket


def server_command(config: ServerConfig, app: str, port: int, tmp: Path) -> list[str]:
    if config.kind == "quelm":
        return [config.python, str(HERE / "serve_quelm.py"), app, "--port", str(port),
                "--workers", str(config.workers), "--loop", QUELM_LOOP]  # fmt: skip
    if config.kind == "quelm-cli":
        cmd = [
            config.python, "-m", "quelm", f"apps:{app}", "--app-dir", str(HERE),
            "--host", "127.0.0.1", "--port", str(port),
            "--workers", str(config.processes), "--loops", str(config.workers),
            "--no-access-log", "--log-level", "warning",
        ]  # fmt: skip
        if TLS_FILES:
            cmd += ["--ssl-certfile", str(TLS_FILES[0]), "--ssl-keyfile", str(TLS_FILES[1])]
        return cmd
    if config.kind == "uvicorn":
        cmd = [
            PYTHON, "-m", "uvicorn", f"apps:{app}", "--app-dir", str(HERE),
            "--host", "127.0.0.1", "--port", str(port),
            "--loop", "uvloop", "--http", "httptools", "--no-access-log", "--log-level", "warning",
        ]  # fmt: skip
        if TLS_FILES:
            cmd += ["--ssl-certfile", str(TLS_FILES[0]), "--ssl-keyfile", str(TLS_FILES[1])]
        return cmd
    if config.kind == "granian":
        granian = Path(PYTHON).parent / "granian"
        cmd = [
            str(granian), "--interface", "asgi", "--workers", "1",
            "--host", "127.0.0.1", "--port", str(port),
            "--no-access-log", "--log-level", "warning", "--working-dir", str(HERE),
        ]  # fmt: skip
        if TLS_FILES:
            cmd += ["--ssl-certificate", str(TLS_FILES[0]), "--ssl-keyfile", str(TLS_FILES[1])]
        return cmd + [f"apps:{app}"]
    if config.kind == "nginx":
        prefix = tmp / f"nginx-{port}"
        for sub in ("logs", "temp"):
            (prefix / sub).mkdir(parents=True, exist_ok=True)
        conf = prefix / "nginx.conf"
        body = HELLO_BODY.decode()
        tls_listen, tls_files = "", ""
        if TLS_FILES:
            tls_listen = " ssl"
            tls_files = f"\n        ssl_certificate {TLS_FILES[0]};\n        ssl_certificate_key {TLS_FILES[1]};"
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
        listen 127.0.0.1:{port}{tls_listen};{tls_files}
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


def tree_cpu_by_process(root: int) -> dict[int, float]:
    """utime + stime of every live process in the tree (all their threads), by pid."""
    out = {}
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        out[pid] = (int(fields[11]) + int(fields[12])) / CLK_TCK  # fields 14 and 15 of stat(5)
    return out


def serving_processes(root: int) -> int:
    """Processes of the tree that serve: those running Quelm's I/O threads,
    which start once the application's startup has finished."""
    count = 0
    for pid in process_tree(root):
        try:
            names = [(task / "comm").read_text() for task in Path(f"/proc/{pid}/task").iterdir()]
        except OSError:
            continue
        count += any(name.startswith("quelm-io") for name in names)
    return count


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
        self._launch(server_command(self.config, self.app, self.port, self.tmp))
        return self

    def _launch(self, cmd: list[str], cwd: Path = HERE) -> None:
        """Starts `cmd` in a session of its own, its output to the log, and
        waits until the server answers."""
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True
            )
        try:
            self._wait_ready(timeout=60.0)
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _wait_ready(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"exited with code {self.proc.returncode} before listening\n{self.log_tail()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    pass
            except OSError:
                time.sleep(0.05)
                continue
            # The supervisor's socket accepts before its workers serve: wait
            # for every one, or the first would take all of wrk's connections.
            if self.config.processes == 1 or serving_processes(self.proc.pid) >= self.config.processes:
                return
            time.sleep(0.05)
        raise RuntimeError(f"port {self.port} not accepting after {timeout:.0f} s\n{self.log_tail()}")

    def log_tail(self, lines: int = 15) -> str:
        try:
            text = self.log_path.read_text(errors="replace").splitlines()
        except OSError:
            return ""
        return "\n".join("    | " + line for line in text[-lines:])

    def cpu_by_process(self) -> dict[int, float]:
        return tree_cpu_by_process(self.proc.pid)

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
        if TLS_FILES:
            context = ssl.create_default_context()
            context.check_hostname, context.verify_mode = False, ssl.CERT_NONE  # self-signed
            conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
        else:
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
    return cmd + [f"{scheme()}://127.0.0.1:{port}{scenario.path}"]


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


def plan(
    keys: list[str],
    servers: list[str],
    quelm_workers: list[int],
    baseline: str | None = None,
    processes: list[int] | None = None,
) -> list[list[Job]]:
    """Jobs grouped by application; the jobs of a group alternate in each round."""
    # Only the command line takes a certificate, so with --tls every Quelm starts through it.
    quelm_kind = "quelm-cli" if TLS_FILES else "quelm"
    configs: list[ServerConfig] = []
    for kind in ("quelm", "uvicorn", "granian", "nginx"):
        if kind not in servers:
            continue
        if kind == "quelm":
            configs += [ServerConfig(quelm_label(w), quelm_kind, w) for w in quelm_workers]
            if baseline:
                configs.append(ServerConfig(BASELINE_LABEL, quelm_kind, quelm_workers[0], baseline))
        else:
            configs.append(ServerConfig(kind, kind))
    configs += [ServerConfig(process_label(n), "quelm-cli", processes=n) for n in processes or []]
    groups: dict[str, list[Job]] = {}
    loop_variants = {quelm_label(w) for w in quelm_workers[1:]}
    for config in configs:
        by_app: dict[str, list[Scenario]] = {}
        for key in keys:
            s = SCENARIOS[key]
            if config.kind == "nginx" and not s.nginx:
                continue
            if config.label in loop_variants and key not in WORKER_SCENARIOS:
                continue
            if config.label.startswith(PROCESS_PREFIX) and key not in PROCESS_SCENARIOS:
                continue
            by_app.setdefault(s.app, []).append(s)
        for app, scenarios in by_app.items():
            group = "fastapi_app" if config.kind == "nginx" else app
            groups.setdefault(group, []).append(Job(config, app if config.kind != "nginx" else "-", scenarios))
    order = ["raw_app", "starlette_app", "fastapi_app"]
    return [groups[g] for g in order if g in groups]


def quelm_label(workers: int) -> str:
    return "quelm" if workers == 1 else f"quelm-w{workers}"


# `python -m quelm --workers N` (--quelm-processes) serves the FastAPI scenarios.
PROCESS_PREFIX = "quelm-p"
PROCESS_SCENARIOS = tuple(k for k, s in SCENARIOS.items() if s.app == "fastapi_app")


def process_label(processes: int) -> str:
    return f"{PROCESS_PREFIX}{processes}"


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
                busy0, wrk0, cpu0, t0 = machine_busy_seconds(), children_cpu_seconds(), server.cpu_by_process(), time.monotonic()
                text = run_wrk(wrk_command(server.port, s, args.duration, threads, script), args.duration)
                busy1, wrk1, cpu1, t1 = machine_busy_seconds(), children_cpu_seconds(), server.cpu_by_process(), time.monotonic()
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                errors[(s.key, label)] = f"wrk failed: {e}"
                print(f"  ({s.key}) {label:<10} wrk failed: {e}", flush=True)
                continue
            if server.proc.poll() is not None:
                errors[(s.key, label)] = f"server exited with {server.proc.returncode}\n{server.log_tail()}"
                print(f"  ({s.key}) {label:<10} server died during the run\n{server.log_tail()}", flush=True)
                return
            rps, p50, p99, total, non2xx, sock = parse_wrk(text)
            by_process = {pid: cpu1[pid] - cpu0.get(pid, 0.0) for pid in cpu1}
            server_cpu, wrk_cpu = sum(by_process.values()), wrk1 - wrk0
            other = max(0.0, (busy1 - busy0) - server_cpu - wrk_cpu)
            m = Measurement(rps, p50, p99, total, server_cpu, non2xx, sock, wrk_cpu, other, t1 - t0)
            results.setdefault((s.key, label), []).append(m)
            note = ""
            expected_non2xx = total if (s.status != 200 and not nginx) else 0
            if non2xx != expected_non2xx or sock:
                note = f"  [non-2xx {non2xx}, socket errors {sock}]"
            if job.config.processes > 1:  # how evenly the kernel spread the connections
                root = server.proc.pid
                order = [root] + sorted(pid for pid in by_process if pid != root)
                split = "/".join(f"{by_process[pid]:.2f}" for pid in order if pid in by_process)
                note += f"  [CPU-s per process, supervisor first: {split}]"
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


def variant_table(title: str, keys: list[str], base: str, extra: list[str], results: dict) -> None:
    """req/s (req/CPU-s) of `base` and its variants side by side, with variant / base."""
    print(f"\n{title} on ({','.join(keys)}): req/s (req/CPU-s)")
    names = [base] + extra
    print("  " + f"{'scenario':<10}" + "".join(f"{n:>22}" for n in names) + "".join(f"{n + '/' + base:>18}" for n in extra))
    for key in keys:
        base_ms = results.get((key, base))
        base_rps = median_of(base_ms, "rps") if base_ms else None
        cells = []
        for n in names:
            ms = results.get((key, n))
            cells.append(f"{median_of(ms, 'rps'):>10.0f} ({median_of(ms, 'req_per_cpu'):>8.0f})" if ms else "n/a")
        ratios = []
        for n in extra:
            ms = results.get((key, n))
            ratios.append(fmt_ratio(median_of(ms, "rps") if ms else None, base_rps))
        print("  " + f"({key}){'':<7}" + "".join(f"{c:>22}" for c in cells) + "".join(f"{r:>18}" for r in ratios))


def peers_name(peers: list[str] | tuple[str, ...]) -> str:
    return peers[0] if len(peers) == 1 else f"best of {','.join(peers)}"


def target_lines(
    key: str, target: Target, primary: str, labels: list[str], results: dict, misses: list
) -> list[str]:
    """Quelm against the better peer of `target`, on req/s and on req/CPU-s,
    each with its mark; a target whose contenders were run but left no figure
    is a miss too."""
    asked = [p for p in target.peers if p in labels]
    if primary not in labels or not asked:
        absent = " or ".join(lb for lb in (primary, *target.peers) if lb not in labels)
        return [f"target {primary} / {peers_name(target.peers)}: not judged, no {absent} in this run"]
    against = peers_name(asked)
    lines = []
    for attr, unit, marked in (("rps", "req/s", True), ("req_per_cpu", "req/CPU-s", target.per_cpu)):
        what = f"({key}) {unit}, {primary} / {against}"
        ours = median_of(results[(key, primary)], attr) if results.get((key, primary)) else None
        theirs = {p: median_of(results[(key, p)], attr) for p in asked if results.get((key, p))}
        if not ours or not theirs:
            if marked:
                misses.append(f"{what}: no figure (a server failed)")
            lines.append(f"{unit:<9} {primary} / {against}: no figure")
            continue
        best = max(theirs, key=lambda p: theirs[p])
        ratio = ours / theirs[best]
        text = f"{unit:<9} {primary} / {best} = {ratio:.2f}x"
        if marked:
            named = what if best == against else f"{what} ({best})"
            text += " " + mark(ratio, target.ratio, misses, named)
            if target.goal is not None:
                text += f" (goal {target.goal:g}x: {'reached' if ratio >= target.goal else 'not reached'})"
        lines.append(text)
    return lines


def report(
    keys: list[str],
    labels: list[str],
    results: dict,
    errors: dict,
    quelm_workers: list[int],
    processes: list[int],
    targets: dict[str, Target],
    misses: list,
) -> None:
    primary = quelm_label(quelm_workers[0])
    process_labels = [process_label(n) for n in processes]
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
        for lb in process_labels[1:]:
            if lb in rps and process_labels[0] in rps:
                line.append(f"{lb} / {process_labels[0]} = {fmt_ratio(rps[lb], rps[process_labels[0]])}")
        if line:
            print("  -> " + "   ".join(line))
        if key in targets:
            for text in target_lines(key, targets[key], primary, labels, results, misses):
                print("  " + text)

    extra = [quelm_label(w) for w in quelm_workers[1:]]
    if extra:
        variant_table("Quelm worker counts", [k for k in WORKER_SCENARIOS if k in keys], primary, extra, results)
    if len(process_labels) > 1:
        variant_table(
            "Quelm worker processes (python -m quelm --workers N, one event loop each)",
            [k for k in PROCESS_SCENARIOS if k in keys],
            process_labels[0],
            process_labels[1:],
            results,
        )
        wrk_pct = [100 * m.wrk_cpu_s / m.seconds for lb in process_labels for k in keys for m in results.get((k, lb), [])]
        wrk_use = f" (it used {min(wrk_pct):.0f}-{max(wrk_pct):.0f}% of a core)" if wrk_pct else ""
        print(
            f"  wrk runs on the same {os.cpu_count()} cores as the server{wrk_use}, so more processes than"
            " the cores wrk leaves free compete with it: the ratio is the gain left on this machine, not how"
            " the processes scale on cores of their own."
        )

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
    parser.add_argument("--only", help="comma-separated scenarios, e.g. a,b (default: all, a-g; with --tls: a)")
    parser.add_argument(
        "--servers",
        help="comma-separated subset of quelm,uvicorn,granian,nginx (default: all; with --tls: quelm,uvicorn,granian);"
        " empty to run only --quelm-processes",
    )
    parser.add_argument(
        "--quelm-workers",
        "--workers",
        dest="quelm_workers",
        default="1",
        help="Quelm worker count(s), comma-separated; the first serves every scenario, the others (b)-(d) (default 1)",
    )
    parser.add_argument(
        "--quelm-processes",
        default="",
        metavar="N,M",
        help="also run `python -m quelm --workers N` for each count given (worker processes sharing one socket,"
        " one event loop each) as quelm-pN on the FastAPI scenarios (c)-(g), compared with the first count",
    )
    parser.add_argument(
        "--tls",
        action="store_true",
        help="serve and load over HTTPS with a self-signed certificate made by openssl; Quelm starts"
        " through its command line (--ssl-certfile/--ssl-keyfile)",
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
    began = time.monotonic()

    args.duration = args.duration or (1 if args.quick else 5)
    args.warmup = args.warmup if args.warmup is not None else (0.5 if args.quick else 2.0)
    if args.duration < 1 or args.rounds < 1:
        parser.error("--duration and --rounds must be at least 1 (wrk counts whole seconds)")
    if args.warmup <= 0:
        parser.error("--warmup must be positive")
    if args.only is None:
        args.only = "a" if args.tls else ",".join(SCENARIOS)
    if args.servers is None:
        args.servers = "quelm,uvicorn,granian" if args.tls else "quelm,uvicorn,granian,nginx"
    keys = [k.strip() for k in args.only.split(",") if k.strip()] or list(SCENARIOS)
    unknown = [k for k in keys if k not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario(s) {unknown}; choose from {','.join(SCENARIOS)}")
    servers = [s.strip() for s in args.servers.split(",") if s.strip()]
    if bad := [s for s in servers if s not in ("quelm", "uvicorn", "granian", "nginx")]:
        parser.error(f"unknown server(s) {bad}")
    global QUELM_LOOP, TLS_FILES
    QUELM_LOOP = args.quelm_loop
    quelm_workers = [int(w) for w in args.quelm_workers.split(",") if w.strip()]
    if not quelm_workers or min(quelm_workers) < 1:
        parser.error("--quelm-workers takes positive integers")
    processes = [int(n) for n in args.quelm_processes.split(",") if n.strip()]
    if processes and min(processes) < 1:
        parser.error("--quelm-processes takes positive integers")
    if not servers and not processes:
        parser.error("no server to run: give --servers or --quelm-processes")
    for tool in (WRK,) + ((NGINX,) if "nginx" in servers else ()):
        if not os.access(tool, os.X_OK):
            parser.error(f"{tool} not found (make setup installs them: apt-get install wrk nginx)")

    if args.quelm_baseline and not os.access(args.quelm_baseline, os.X_OK):
        parser.error(f"--quelm-baseline: {args.quelm_baseline} is not an executable interpreter")
    print(tool_versions() + (f"; {openssl_version()}" if args.tls else ""))

    results: dict[tuple[str, str], list[Measurement]] = {}
    errors: dict[tuple[str, str], str] = {}
    started = time.monotonic()
    with work_dir(args.log_dir, "quelm-bench-") as tmp:
        if args.tls:
            try:
                TLS_FILES = make_self_signed(tmp)
            except (OSError, RuntimeError, subprocess.TimeoutExpired) as e:
                print(f"error: cannot make a certificate for --tls: {e} (apt-get install openssl)", file=sys.stderr)
                return 2
        groups = plan(keys, servers, quelm_workers, args.quelm_baseline, processes)
        labels = list(dict.fromkeys(job.config.label for group in groups for job in group))
        n_meas = sum(len(job.scenarios) for group in groups for job in group) * args.rounds
        n_starts = sum(len(group) for group in groups) * args.rounds
        print(
            f"scenarios {','.join(keys)}; servers {', '.join(labels)}; {args.rounds} rounds x "
            f"({args.warmup:g} s warm-up + {args.duration} s); wrk -t{args.threads}, keep-alive"
            f"{' over HTTPS (self-signed P-256 certificate)' if args.tls else ''};"
            f" {n_meas} measurements, {n_starts} server starts,"
            f" about {n_meas * (args.warmup + args.duration + 0.3) + n_starts * 1.5:.0f} s"
        )
        load = os.getloadavg()
        print(f"load average before the run: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} ({os.cpu_count()} CPUs)")
        post_script = write_post_script(tmp)
        for rnd in range(args.rounds):
            print(f"\n--- round {rnd + 1}/{args.rounds} ---", flush=True)
            for group in groups:
                shift = rnd % len(group)
                for job in group[shift:] + group[:shift]:  # alternate who goes first
                    run_job(job, args, tmp, post_script, results, errors)
    load = os.getloadavg()
    print(f"\nmeasured in {time.monotonic() - started:.0f} s; load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")

    misses: list[str] = []
    report(keys, labels, results, errors, quelm_workers, processes, TLS_TARGETS if args.tls else TARGETS, misses)
    rows = [
        {"scenario": k, "server": lb, **dataclasses.asdict(m), "req_per_cpu": m.req_per_cpu}
        for (k, lb), ms in results.items()
        for m in ms
    ]
    return finish(misses, began, errors, args.json, vars(args), rows)

if __name__ == "__main__":
    sys.exit(main())
