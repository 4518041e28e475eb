#!/usr/bin/env python3
"""Slow clients: do other requests stay fast, and does memory come back?

    .venv/bin/python bench/http/slow_clients.py [--servers quelm,uvicorn,granian]
                                                [--quelm-baseline OTHER_PYTHON]

Each server serves `stream_app` of apps.py with one worker. Phases, one after
another on the same server process:

  idle       wrk on GET /json (8 connections), nothing else going on
  1 stalled  the same while 1 client has asked for GET /stream (50 MiB) and reads nothing
  50 stalled the same while 50 such clients hold their downloads unread
  uploads    the same while 10 clients push 50 MiB uploads at POST /upload, which the
             application reads slowly
  after      the same once every slow client has gone

Per phase: req/s, p50 and p99 latency, wrk's timeouts and errors, and the
server's resident memory (all its processes) at the end of the phase.
"""

from __future__ import annotations

import argparse
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import run as bench  # noqa: E402  (the HTTP benchmark's server and wrk helpers)

APP = "stream_app"
STALLED_FEW, STALLED_MANY, UPLOADERS = 1, 50, 10
UPLOAD_BYTES = 50 * 1024 * 1024


def rss_mib(root: int) -> float:
    total = 0
    for pid in bench.process_tree(root):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total / 1024


def open_stalled_download(port: int) -> socket.socket:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connect: a small window
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /stream HTTP/1.1\r\nHost: bench\r\n\r\n")
    return s


def open_upload(port: int) -> socket.socket:
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.sendall(
        b"POST /upload HTTP/1.1\r\nHost: bench\r\ncontent-type: application/octet-stream\r\n"
        + f"content-length: {UPLOAD_BYTES}\r\n\r\n".encode()
    )
    s.setblocking(False)
    return s


def push_uploads(sockets: list[socket.socket], seconds: float) -> int:
    """Sends as much of every upload as the server takes within `seconds`."""
    block = b"u" * 65536
    sent = [0] * len(sockets)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        progressed = False
        for i, s in enumerate(sockets):
            if sent[i] >= UPLOAD_BYTES:
                continue
            try:
                n = s.send(block[: min(len(block), UPLOAD_BYTES - sent[i])])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                sent[i] = UPLOAD_BYTES
                continue
            sent[i] += n
            progressed = True
        if not progressed:
            time.sleep(0.005)
    return sum(sent)


def measure(port: int, seconds: int) -> tuple[float, float, float, int, int]:
    """req/s, p50 ms, p99 ms, completed requests, errors (non-2xx, socket errors and timeouts)."""
    cmd = [bench.WRK, "-t1", "-c8", f"-d{seconds}s", "--latency", "--timeout", "2s", f"http://127.0.0.1:{port}/json"]
    text = bench.run_wrk(cmd, seconds)
    rps, p50, p99, total, non2xx, sock = bench.parse_wrk(text)
    return rps, p50, p99, total, non2xx + sock


def run_server(config: bench.ServerConfig, tmp: Path, seconds: int) -> list[tuple[str, tuple, float]]:
    rows = []
    with bench.Server(config, APP, tmp) as server:
        port, pid = server.port, server.proc.pid
        measure(port, 1)  # warm-up

        def phase(name: str) -> None:
            result = measure(port, seconds)
            rows.append((name, result, rss_mib(pid)))
            rps, p50, p99, total, errors = result
            print(f"  {config.label:<11} {name:<11} {rps:>9.0f} req/s  p50 {p50:8.2f} ms  p99 {p99:8.2f} ms"
                  f"  done {total:>6}  errors {errors:>4}  RSS {rows[-1][2]:7.1f} MiB", flush=True)

        time.sleep(0.5)
        phase("idle")
        few = [open_stalled_download(port) for _ in range(STALLED_FEW)]
        time.sleep(1.0)
        phase(f"{STALLED_FEW} stalled")
        many = [open_stalled_download(port) for _ in range(STALLED_MANY - STALLED_FEW)]
        time.sleep(1.0)
        phase(f"{STALLED_MANY} stalled")
        for s in few + many:
            s.close()
        uploads = [open_upload(port) for _ in range(UPLOADERS)]
        pusher = push_in_background(uploads, seconds + 2)
        phase("uploads")
        pusher()
        for s in uploads:
            s.close()
        time.sleep(2.0)
        phase("after")
    return rows


def push_in_background(sockets: list[socket.socket], seconds: float):
    """Pushes upload bytes from a thread while wrk measures; returns a joiner."""
    total = [0]
    thread = threading.Thread(target=lambda: total.__setitem__(0, push_uploads(sockets, seconds)), daemon=True)
    thread.start()

    def join() -> None:
        thread.join(seconds + 5)
        print(f"    (uploads: {total[0] / 2**20:.0f} MiB taken by the server in {seconds:.0f} s)", flush=True)

    return join


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--servers", default="quelm,uvicorn,granian", help="subset of quelm,uvicorn,granian")
    parser.add_argument("--quelm-baseline", metavar="PYTHON", help="also run the Quelm of this interpreter as quelm-base")
    parser.add_argument("--duration", type=int, default=3, help="seconds of wrk per phase (default 3)")
    args = parser.parse_args()

    configs = []
    for kind in [s.strip() for s in args.servers.split(",") if s.strip()]:
        if kind not in ("quelm", "uvicorn", "granian"):
            parser.error(f"unknown server {kind}")
        configs.append(bench.ServerConfig(kind, kind))
        if kind == "quelm" and args.quelm_baseline:
            configs.append(bench.ServerConfig(bench.BASELINE_LABEL, "quelm", 1, args.quelm_baseline))
    print(bench.tool_versions())
    results = {}
    with tempfile.TemporaryDirectory(prefix="quelm-slow-") as tmpdir:
        for config in configs:
            try:
                results[config.label] = run_server(config, Path(tmpdir), args.duration)
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                print(f"  {config.label}: FAILED: {e}", flush=True)

    print("\nSummary per phase: p99 ms / requests done / RSS MiB (a phase with nothing done stalled)")
    for label, rows in results.items():
        cells = "  ".join(f"{name}: {r[2]:.1f} / {r[3]} / {rss:.0f}" for name, r, rss in rows)
        print(f"  {label:<11} {cells}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
