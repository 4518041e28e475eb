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
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The marks shared by every benchmark live one folder up; appended, so that
# bench/queue.py never stands in for the standard library's queue.
sys.path.append(str(HERE.parent))

from figures import finish, work_dir  # noqa: E402
from measure import ORDER, Measurement, Scenario, measure_idle, measure_rate, scenarios, verify  # noqa: E402
from report import report  # noqa: E402
from servers import BASELINE_LABEL, REFERENCE, SERVER_KINDS, Server, ServerConfig  # noqa: E402

DEFAULT_CLIENT = HERE.parent.parent / "build" / "bench" / "bench" / "ws" / "ws_load"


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
    parser.add_argument(
        "--compression",
        action="store_true",
        help="the client offers permessage-deflate (Quelm is started with it on; uvicorn has it on by default)",
    )
    parser.add_argument("--json", type=Path, help="also write every measurement to this JSON file")
    parser.add_argument("--log-dir", type=Path, help="keep the servers' output in this directory")
    args = parser.parse_args()
    began = time.monotonic()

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
        f" compression {'offered by the client' if args.compression else 'off'};"
        f" about {per_server * len(configs) * args.rounds:.0f} s"
    )

    results: dict[tuple[str, str], list[Measurement]] = {}
    errors: dict[tuple[str, str], str] = {}
    started = time.monotonic()
    with work_dir(args.log_dir, "quelm-bench-ws-") as tmp:
        for rnd in range(args.rounds):
            print(f"\n--- round {rnd + 1}/{args.rounds} ---", flush=True)
            shift = rnd % len(configs)
            for config in configs[shift:] + configs[:shift]:  # alternate who goes first
                run_server(config, keys, table, args, tmp, results, errors)
    print(f"\nmeasured in {time.monotonic() - started:.0f} s")

    misses: list[str] = []
    report(keys, table, labels, results, errors, misses)
    rows = [
        {
            "scenario": k,
            "server": lb,
            "unit": table[k].unit,
            **dataclasses.asdict(m),
            "per_server_cpu": m.per_server_cpu,
        }
        for (k, lb), ms in results.items()
        for m in ms
    ]
    return finish(misses, began, errors, args.json, vars(args), rows)

if __name__ == "__main__":
    sys.exit(main())
