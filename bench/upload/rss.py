"""Server memory under concurrent uploads: peak RSS of a Quelm server while
N clients each upload M MiB to an application that reads slowly (or, with
--no-pause, as fast as it can).

    .venv/bin/python bench/upload/rss.py [--clients 10] [--mib 50] [--no-pause] [--package DIR]

--package puts DIR first on the server's import path (another build of the
quelm package, to compare two builds).
"""

import argparse
import os
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, ROOT)

from tests.python.conftest import free_port, wait_for_port  # noqa: E402


def memory_kib(pid: int) -> dict[str, int]:
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def upload(port: int, path: str, payload: bytes, results: list, index: int) -> None:
    with socket.create_connection(("127.0.0.1", port), timeout=300) as sock:
        sock.sendall(b"POST %s HTTP/1.1" % path.encode() + b"\r\nHost: b\r\nContent-Length: %d\r\n\r\n" % len(payload))
        sock.sendall(payload)
        reply = b""
        while b"}" not in reply:
            data = sock.recv(65536)
            if not data:
                break
            reply += data
    status = reply.split(b"\r\n", 1)[0].decode()
    results[index] = f"{status} {reply[reply.find(b'{'):reply.find(b'}') + 1].decode()}"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=10)
    parser.add_argument("--mib", type=int, default=50)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--package")
    parser.add_argument("--no-pause", action="store_true", help="the application reads as fast as it can")
    args = parser.parse_args()

    port = free_port()
    path = [p for p in (args.package, ROOT) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    cmd = [sys.executable, os.path.join(ROOT, "tests", "python", "serve_app.py"), "bench.upload.slow_reader:app",
           "--port", str(port), "--workers", str(args.workers), "--route", "POST:/upload", "--route", "POST:/fast"]
    server = subprocess.Popen(cmd, env=env, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port("127.0.0.1", port, server)
        idle = memory_kib(server.pid)
        payload = os.urandom(args.mib * 1024 * 1024)
        results = [None] * args.clients
        path_ = "/fast" if args.no_pause else "/upload"
        threads = [threading.Thread(target=upload, args=(port, path_, payload, results, i)) for i in range(args.clients)]
        peak_rss = 0
        started = time.monotonic()
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak_rss = max(peak_rss, memory_kib(server.pid)["VmRSS"])
            time.sleep(0.02)
        elapsed = time.monotonic() - started
        end = memory_kib(server.pid)
        print(f"clients={args.clients} body={args.mib} MiB answers={sorted(set(results))}")
        print(f"idle RSS {idle['VmRSS'] / 1024:.1f} MiB, sampled peak RSS {peak_rss / 1024:.1f} MiB, "
              f"VmHWM {end['VmHWM'] / 1024:.1f} MiB, {elapsed:.1f} s")
    finally:
        server.kill()
        server.wait(10)


if __name__ == "__main__":
    main()
