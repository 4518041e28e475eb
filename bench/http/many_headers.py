#!/usr/bin/env python3
"""Requests with thousands of header fields: is reading them linear?

    .venv/bin/python bench/http/many_headers.py [--fields 7000] [--requests 20] [--rounds 5]

Quelm (serve_quelm.py) and uvicorn (httptools) serve `raw_app` of apps.py,
one after the other, each afresh per round, the order alternating. Each is
sent one warm-up request, then `--requests` requests on one kept-alive
connection, each `GET /` carrying `--fields` fields of distinct names (the
worst case for grouping equal names). The time is from the first byte sent
to the last byte of the last answer; the table shows the median over the
rounds and Quelm's time over uvicorn's.

The fields are as short as names go (`abc:v`), so that 7,000 of them fit
within Quelm's 64 KiB limit on a request head (a longer head is answered
431).
"""

from __future__ import annotations

import argparse
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import run as bench  # noqa: E402  (the HTTP benchmark's server helpers)

APP = "raw_app"
DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz"
# Quelm's limit on a request head (request line and fields).
MAX_HEAD_BYTES = 64 * 1024


def field_name(i: int) -> str:
    name = ""
    while True:
        name = DIGITS[i % 36] + name
        i //= 36
        if i == 0:
            return "x" + name


def request_bytes(fields: int) -> bytes:
    head = "GET / HTTP/1.1\r\nHost: bench\r\n" + "".join(f"{field_name(i)}:v\r\n" for i in range(fields)) + "\r\n"
    data = head.encode()
    if len(data) > MAX_HEAD_BYTES:
        raise SystemExit(f"{fields} fields make a {len(data)}-byte head, over the {MAX_HEAD_BYTES}-byte limit")
    return data


def read_response(sock: socket.socket, buffer: bytearray) -> int:
    """Reads one Content-Length answer off `buffer`/`sock`; its status."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before an answer")
        buffer += chunk
    end = buffer.index(b"\r\n\r\n") + 4
    head = bytes(buffer[:end]).decode("latin-1").split("\r\n")
    length = 0
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(buffer) < end + length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed within an answer")
        buffer += chunk
    del buffer[: end + length]
    return int(head[0].split(" ")[1])


def timed_requests(port: int, data: bytes, count: int) -> float:
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        buffer = bytearray()
        sock.sendall(data)
        if (status := read_response(sock, buffer)) != 200:
            raise RuntimeError(f"warm-up answered {status}")
        started = time.perf_counter()
        for _ in range(count):
            sock.sendall(data)
            if (status := read_response(sock, buffer)) != 200:
                raise RuntimeError(f"answered {status}")
        return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fields", type=int, default=7000)
    parser.add_argument("--requests", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    data = request_bytes(args.fields)
    configs = [bench.ServerConfig("quelm", "quelm"), bench.ServerConfig("uvicorn", "uvicorn")]
    times: dict[str, list[float]] = {c.label: [] for c in configs}
    print(f"{args.requests} requests of {args.fields} fields ({len(data)} bytes each), {args.rounds} rounds")
    with tempfile.TemporaryDirectory() as tmp:
        for round_no in range(args.rounds):
            order = configs if round_no % 2 == 0 else configs[::-1]
            for config in order:
                with bench.Server(config, APP, Path(tmp)) as server:
                    seconds = timed_requests(server.port, data, args.requests)
                times[config.label].append(seconds)
                print(f"  round {round_no + 1}: {config.label:8} {seconds * 1000:8.1f} ms")

    quelm, uvicorn = (statistics.median(times[c.label]) for c in configs)
    print()
    print(f"{'server':8} {'median':>10} {'per request':>12}")
    for label, seconds in (("quelm", quelm), ("uvicorn", uvicorn)):
        print(f"{label:8} {seconds * 1000:8.1f} ms {seconds * 1000 / args.requests:9.2f} ms")
    print(f"quelm / uvicorn: {quelm / uvicorn:.2f}x the time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
