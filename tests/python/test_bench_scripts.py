"""Every benchmark script runs to its end, briefly, and prints its ratios
against their target marks, so that a benchmark broken by a change fails
here rather than in the hands of the next person who runs it.

Only the exit status and the shape of the marked lines are checked: the
runs are far too short, and the machine too shared, for any figure to mean
anything."""

import os
import re
import signal
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BENCH = ROOT / "bench"
BENCH_BUILD = ROOT / "build" / "bench"  # the Makefile's bench-tools folder
WS_CLIENT = BENCH_BUILD / "bench" / "ws" / "ws_load"
NATIVE_POOL = BENCH_BUILD / "bench" / "scheduler" / "native_pool"

BUILD_BOUND = 900.0  # seconds for make bench-tools from nothing (Beast is slow to compile)
RUN_BOUND = 120.0  # seconds any one brief benchmark run may take before it counts as hung
STOP_BOUND = 20.0  # seconds after Ctrl+C for a script to stop its servers and exit
OUTPUT_SHOWN = 6000  # characters of a failed run's output in the failure message

RATIO = r"\d+\.\d+x"
MARK = r"\[target (>=|<=)[\d.]+x: (met|MISSED)\]"
SUMMARY = r"^targets: \d+ missed"


@dataclass(frozen=True)
class Case:
    name: str
    script: str  # under bench/
    args: tuple[str, ...]
    lines: tuple[str, ...]  # patterns each of which must match a line of the output


CASES = [
    Case(
        "http",
        "http/run.py",
        ("--only", "a,e", "--servers", "quelm,uvicorn,nginx", "--rounds", "1", "--duration", "1", "--warmup", "0.1"),
        (
            rf"^  req/s +quelm / uvicorn = {RATIO} \[target >=1\.5x: (met|MISSED)\]$",
            rf"^  req/CPU-s quelm / uvicorn = {RATIO} \[target >=1\.5x: (met|MISSED)\]$",
            rf"^  req/s +quelm / nginx = {RATIO} \[target >=1x: (met|MISSED)\]$",
            rf"^  req/CPU-s quelm / nginx = {RATIO} \[target >=1x: (met|MISSED)\]$",
            SUMMARY,
        ),
    ),
    Case(
        "http --tls",
        "http/run.py",
        ("--tls", "--servers", "quelm,granian", "--rounds", "1", "--duration", "1", "--warmup", "0.1"),
        (
            rf"^  req/s +quelm / granian = {RATIO} \[target >=1x: (met|MISSED)\] \(goal 1\.2x: (reached|not reached)\)$",
            rf"^  req/CPU-s quelm / granian = {RATIO}$",
            SUMMARY,
        ),
    ),
    Case(
        "ws",
        "ws/run.py",
        ("--only", "idle,e1", "--servers", "quelm,uvicorn", "--rounds", "1", "--duration", "1", "--warmup", "0.2",
         "--idle-connections", "50", "--settle", "0.5", "--client", str(WS_CLIENT)),  # fmt: skip
        (
            rf"^  idle: RSS per idle WebSocket .*\[target <=0\.5x: (met|MISSED)\]$",
            rf"^  e1: echo round trips, 1 client .*\[target >=1\.5x: (met|MISSED)\]$",
            SUMMARY,
        ),
    ),
    Case(
        "serde",
        "serde.py",
        ("--repeat", "1", "--min-time", "0.005"),
        (
            rf"^json .* orjson .* {RATIO} \[target >=1x: (met|MISSED)\]",
            rf"^msgpack .* ormsgpack .* {RATIO} \[target >=1\.2x: (met|MISSED)\]",
            rf"^cbor .* cbor2 .* {RATIO} \[target >=5x: (met|MISSED)\]",
            SUMMARY,
        ),
    ),
    Case(
        "queue",
        "queue.py",
        ("--quick",),
        (
            rf"^ +\d+ +python .* {RATIO} {MARK} \(goal 10x: (reached|not reached)\)$",
            rf"^  quelm / python: {RATIO} \[target <=0\.5x: (met|MISSED)\]$",
            SUMMARY,
        ),
    ),
    Case(
        "scheduler",
        "scheduler.py",
        ("--quick", "--native-pool", str(NATIVE_POOL)),
        (
            rf"^ +2 +quelm .* {RATIO} \[target >=2x: (met|MISSED)\]$",
            rf"^ +4 +PoolExecutor .* {RATIO} \[target >=2x: (met|MISSED)\]$",
            rf"^  2 workers, native: ",
            rf"^  quelm .* {RATIO} \[target >=1x: (met|MISSED)\]$",
            SUMMARY,
        ),
    ),
]


@pytest.fixture(scope="module")
def bench_tools() -> None:
    """The load client and the pool's ceiling, as `make bench-ws` and
    `make bench-scheduler` build them (incremental once build/bench holds
    them)."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    out = subprocess.run(
        ["make", "--no-print-directory", "bench-tools"],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=BUILD_BOUND,
    )
    assert out.returncode == 0, f"make bench-tools failed:\n{out.stdout[-OUTPUT_SHOWN:]}\n{out.stderr[-OUTPUT_SHOWN:]}"


def run_to_end(argv: list[str]) -> tuple[int, str]:
    """The script's exit status and its output; one that overruns its bound
    gets Ctrl+C, on which the scripts stop the servers they started."""
    proc = subprocess.Popen(argv, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)  # fmt: skip
    try:
        out, _ = proc.communicate(timeout=RUN_BOUND)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGINT)
        try:
            out, _ = proc.communicate(timeout=STOP_BOUND)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        pytest.fail(f"{' '.join(argv[1:])} still running after {RUN_BOUND:.0f} s:\n{out[-OUTPUT_SHOWN:]}")
    return proc.returncode, out


# A skip here would hide a broken benchmark: the set-up installs wrk, nginx
# and openssl, and the fixture builds the native programs.
@pytest.mark.no_sanitizer  # the sanitizers' slowdown overruns the bounds of these timed runs
@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_bench_script_runs_and_marks_its_targets(case: Case, bench_tools: None) -> None:
    argv = [sys.executable, str(BENCH / case.script), *case.args]
    status, out = run_to_end(argv)
    assert status == 0, f"{' '.join(argv[1:])} exited with {status}:\n{out[-OUTPUT_SHOWN:]}"
    missing = [pattern for pattern in case.lines if not re.search(pattern, out, re.M)]
    assert not missing, f"{' '.join(argv[1:])} printed no line matching {missing}:\n{out[-OUTPUT_SHOWN:]}"
