"""The servers of the WebSocket benchmark: how each is started, its
process tree's CPU time and resident memory, and its end."""

from __future__ import annotations

import argparse
import dataclasses
import importlib.util
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
PYTHON = sys.executable

# Process helpers shared with the HTTP benchmark, whose modules import
# their neighbours.
sys.path.insert(0, str(HERE.parent / "http"))
_spec = importlib.util.spec_from_file_location("http_bench_run", HERE.parent / "http" / "run.py")
_http = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = _http
_spec.loader.exec_module(_http)
free_port = _http.free_port
process_tree = _http.process_tree
machine_busy_seconds = _http.machine_busy_seconds

PEERS = ("uvicorn", "granian")
# The client binary's own one-thread server, no application behind it: the
# ceiling of the machine and of the client (not a peer).
REFERENCE = "native"
SERVER_KINDS = ("quelm", *PEERS, REFERENCE)
BASELINE_LABEL = "quelm-base"


@dataclasses.dataclass(frozen=True)
class ServerConfig:
    label: str
    kind: str  # quelm | uvicorn | granian | native
    python: str = PYTHON  # another interpreter runs another build of Quelm (--quelm-baseline)
    processes: int = 1  # one server process, as the shared start-up wait expects to be told


def server_command(config: ServerConfig, port: int, args: argparse.Namespace) -> list[str]:
    if config.kind == REFERENCE:
        return [str(args.client), "serve", "--port", str(port)]
    if config.kind == "quelm":
        command = [config.python, str(HERE / "serve_quelm.py"), "--port", str(port), "--loop", args.quelm_loop]
        return command + (["--deflate"] if args.compression else [])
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


class Server(_http.Server):
    """One server process, started at once; ended with SIGKILL to its
    session. Waiting for the port, the log tail, CPU time and the stop are
    the HTTP benchmark's."""

    def __init__(self, config: ServerConfig, tmp: Path, args: argparse.Namespace):
        self.config = config
        self.port = free_port()
        self.log_path = tmp / f"{config.label}-{self.port}.log"
        self._launch(server_command(config, self.port, args), cwd=HERE)

    def rss_bytes(self) -> int:
        return tree_rss_bytes(self.proc.pid)

    def cpu_seconds(self) -> float:
        return sum(self.cpu_by_process().values())

    def alive(self) -> bool:
        return self.proc.poll() is None
