"""TaskScheduler and PoolExecutor against concurrent.futures.ThreadPoolExecutor.

Four measurements, the contenders taken in turns, median of the repeats:

- tiny callables: 100,000 submissions (10,000 with --quick) of a function
  that bumps its own slot of a bytearray, from the first submit until the
  last one has run, with 2 and 4 workers;
- submission alone: the same 100,000 submits while every worker is held
  busy, so that nothing runs until the clock has stopped; then the held
  tasks are let go and the time to run them all is the drain rate;
- empty native tasks, the pool's own ceiling, from the native_pool program
  given with --native-pool (make bench-scheduler builds it), and the
  nearest Python stand-in, `int` submitted with no arguments (TaskScheduler
  only);
- GIL-releasing work: sha256 of 400 1 MiB blocks (40 with --quick) with 2
  workers, beside the same loop on one thread.

Every run checks that each callable ran exactly once (and TaskScheduler's
counters agree) and that every digest equals the one-thread digest; if a
check fails, the benchmark says so and exits with status 1.

    .venv/bin/python bench/scheduler.py            # under a minute
    .venv/bin/python bench/scheduler.py --quick    # a few seconds
"""

import os
import sys

# Run as a script, this file's folder comes first on the path, and bench/queue.py
# there would hide the standard library's queue module that concurrent.futures
# imports: the folder goes to the end of the path instead.
HERE = os.path.dirname(os.path.realpath(__file__))
sys.path[:] = [p for p in sys.path if os.path.realpath(p or ".") != HERE] + [HERE]

import argparse
import gc
import hashlib
import itertools
import statistics
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, NamedTuple

import figures
from figures import human
from quelm import PoolExecutor
from quelm._quelm_engine import TaskScheduler

WORKER_COUNTS = (2, 4)
HASH_WORKERS = 2
BLOCK_BYTES = 1 << 20
DISTINCT_BLOCKS = 16  # blocks are reused round-robin so the data stays small
WAIT_BOUND = 60.0  # seconds any one run may wait for its tasks before the benchmark gives up
POLL_SECONDS = 0.001
NATIVE_TASKS_PER_PYTHON_TASK = 10  # the native program runs this many times --tasks

TINY_TARGET = 2.0  # quelm or PoolExecutor / ThreadPoolExecutor, tiny callables, submit to all done
HASH_TARGET = 1.0  # quelm or PoolExecutor / ThreadPoolExecutor, sha256 blocks


class RunFailed(Exception):
    """A run lost, repeated or miscounted tasks, or did not finish in time."""


# --- contenders ---------------------------------------------------------------------------
#
# Each contender is driven with the code a user would write: TaskScheduler
# takes the positional arguments as a tuple and returns None; the two
# executors take them spread out and return a Future per task, which is
# dropped here.


def submit_all_quelm(pool, func, argument_list) -> None:
    submit = pool.submit
    for args in argument_list:
        submit(func, args)


def submit_all_futures(pool, func, argument_list) -> None:
    submit = pool.submit
    for args in argument_list:
        submit(func, *args)


def settle_quelm(pool, expected_completed: int) -> None:
    """Waits until the scheduler has counted every task as completed, none failed."""
    deadline = time.monotonic() + WAIT_BOUND
    while True:
        stats = pool.stats()
        if stats["tasks_completed"] >= expected_completed or time.monotonic() >= deadline:
            break
        time.sleep(POLL_SECONDS)
    if stats["tasks_completed"] != expected_completed or stats["tasks_submitted"] != expected_completed:
        raise RunFailed(f"quelm counted {stats['tasks_submitted']} submitted, {stats['tasks_completed']}"
                        f" completed, {expected_completed} expected")
    if stats["tasks_failed"]:
        raise RunFailed(f"quelm counted {stats['tasks_failed']} failed tasks")


def close_quelm(pool) -> None:
    pool.shutdown()


def close_futures(pool) -> None:
    pool.shutdown(wait=True)


class Contender(NamedTuple):
    name: str
    make: Callable
    submit_all: Callable
    settle: Callable  # (pool, tasks submitted in all): waits for the pool's own count, if it keeps one
    close: Callable


CONTENDERS = [
    Contender("quelm", lambda workers: TaskScheduler(workers=workers), submit_all_quelm, settle_quelm, close_quelm),
    Contender("PoolExecutor", lambda workers: PoolExecutor(max_workers=workers), submit_all_futures,
              lambda pool, expected: None, close_futures),
    Contender("ThreadPoolExecutor", lambda workers: ThreadPoolExecutor(max_workers=workers), submit_all_futures,
              lambda pool, expected: None, close_futures),
]
QUELM, POOL, PEER = CONTENDERS
OURS = (QUELM, POOL)  # each measured against PEER


def in_turns(repeat: int):
    """(repeat index, contender) pairs, the starting contender rotating."""
    for r in range(repeat):
        shift = r % len(CONTENDERS)
        for contender in CONTENDERS[shift:] + CONTENDERS[:shift]:
            yield r, contender


# --- the pool under test ---------------------------------------------------------------------


class Pool:
    """A fresh pool whose workers have each run one Python call (so threads
    exist and are known to the interpreter) and, while held, are all blocked
    in that call with the interpreter lock released."""

    def __init__(self, contender: Contender, workers: int, hold: bool):
        self.contender, self.workers = contender, workers
        self.pool = contender.make(workers)
        self.tasks = 0
        self.gate = threading.Event()
        arrived = threading.Barrier(workers + 1, timeout=WAIT_BOUND)

        def occupy():
            arrived.wait()
            self.gate.wait(WAIT_BOUND)

        for _ in range(workers):
            self.submit_bare(occupy)
        try:
            arrived.wait()
        except threading.BrokenBarrierError:
            self.gate.set()
            self.close()
            raise RunFailed(f"{contender.name}: {workers} workers did not all start") from None
        if not hold:
            self.release()

    def submit_bare(self, func) -> None:
        self.pool.submit(func)  # the same call on both
        self.tasks += 1

    def submit_all(self, func, argument_list) -> None:
        self.contender.submit_all(self.pool, func, argument_list)
        self.tasks += len(argument_list)

    def release(self) -> None:
        self.gate.set()

    def settle(self) -> None:
        self.contender.settle(self.pool, self.tasks)

    def close(self) -> None:
        self.gate.set()
        self.contender.close(self.pool)


class Tally:
    """Tasks that mark their own slot, and an event set by whichever finishes last."""

    def __init__(self, n: int):
        self.n = n
        self.hits = bytearray(n)
        self.ticket = itertools.count(1)
        self.done = threading.Event()

    def finished(self) -> None:
        if next(self.ticket) == self.n:
            self.done.set()

    def wait(self, what: str) -> None:
        if not self.done.wait(WAIT_BOUND):
            raise RunFailed(f"{what}: not done after {WAIT_BOUND:g} s")

    def check(self, what: str) -> None:
        if self.hits.count(1) != self.n:
            missing, repeated = self.hits.count(0), self.n - self.hits.count(0) - self.hits.count(1)
            raise RunFailed(f"{what}: {missing} callables never ran, {repeated} ran more than once")


# --- runs ---------------------------------------------------------------------------------------


def tiny_run(contender: Contender, workers: int, argument_list: list, hold: bool) -> dict:
    """Submits len(argument_list) tiny tasks. With hold, every worker is busy
    until the submissions are done, and the drain is timed from the release."""
    n = len(argument_list)
    tally = Tally(n)
    hits, finished = tally.hits, tally.finished

    def tiny(i):
        hits[i] += 1
        finished()

    what = f"tiny, {contender.name}, {workers} workers{', held' if hold else ''}"
    pool = Pool(contender, workers, hold)
    try:
        gc.collect()
        start = time.perf_counter()
        pool.submit_all(tiny, argument_list)
        submitted = time.perf_counter()
        pool.release()
        tally.wait(what)
        end = time.perf_counter()
        pool.settle()
    finally:
        pool.close()
    tally.check(what)
    return {"total": end - start, "submit": submitted - start, "drain": end - submitted}


def bare_run(workers: int, n: int) -> dict:
    """`int` submitted n times with no arguments while the workers are held;
    then the drain, watched through the scheduler's own counters."""
    pool = Pool(QUELM, workers, hold=True)
    try:
        gc.collect()
        submit = pool.pool.submit
        start = time.perf_counter()
        for _ in itertools.repeat(None, n):
            submit(int)
        submitted = time.perf_counter()
        pool.tasks += n
        pool.release()
        pool.settle()
        end = time.perf_counter()
    finally:
        pool.close()
    return {"submit": submitted - start, "drain": end - submitted}


def make_blocks() -> list:
    return [os.urandom(BLOCK_BYTES) for _ in range(DISTINCT_BLOCKS)]


def hash_one_thread(blocks: list, n: int) -> tuple:
    sha256, count = hashlib.sha256, len(blocks)
    start = time.perf_counter()
    digests = [sha256(blocks[i % count]).digest() for i in range(n)]
    return time.perf_counter() - start, digests


def hash_run(contender: Contender, blocks: list, expected: list) -> float:
    n, count, sha256 = len(expected), len(blocks), hashlib.sha256
    tally = Tally(n)
    digests, hits, finished = [None] * n, tally.hits, tally.finished

    def hash_block(i):
        digests[i] = sha256(blocks[i % count]).digest()
        hits[i] += 1
        finished()

    what = f"sha256, {contender.name}"
    argument_list = [(i,) for i in range(n)]
    pool = Pool(contender, HASH_WORKERS, hold=False)
    try:
        gc.collect()
        start = time.perf_counter()
        pool.submit_all(hash_block, argument_list)
        tally.wait(what)
        end = time.perf_counter()
        pool.settle()
    finally:
        pool.close()
    tally.check(what)
    if digests != expected:
        wrong = sum(a != b for a, b in zip(digests, expected))
        raise RunFailed(f"{what}: {wrong} digests differ from the one-thread digests")
    return end - start


def native_run(program: str, tasks: int) -> dict:
    """workers -> seconds for `tasks` empty native tasks, from one run of the
    native program, which prints "<workers> <tasks> <seconds> <tasks/s>"."""
    command = [program, str(tasks), *map(str, WORKER_COUNTS)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=WAIT_BOUND, check=False)
    except (OSError, subprocess.TimeoutExpired) as failure:
        raise RunFailed(f"native pool: {failure}") from None
    seconds = {}
    for line in done.stdout.splitlines():
        fields = line.split()
        if len(fields) == 4 and int(fields[1]) == tasks:
            seconds[int(fields[0])] = float(fields[2])
    if done.returncode != 0 or sorted(seconds) != sorted(WORKER_COUNTS):
        raise RunFailed(f"native pool: exit status {done.returncode}, output {done.stdout.strip()!r}"
                        f" {done.stderr.strip()!r}")
    return seconds


# --- report -------------------------------------------------------------------------------------


def rate_cell(n: int, seconds: list, show=human) -> str:
    """Median rate and, in brackets, the lowest and highest."""
    rates = [n / s for s in seconds]
    return f"{show(statistics.median(rates))} ({show(min(rates))}-{show(max(rates))})"


def whole(value: float) -> str:
    return f"{value:.0f}"


def mark(ratio: float, target: float, misses: list, what: str) -> str:
    # Three decimals: the sha256 ratio sits close to 1 by nature.
    return figures.mark(ratio, target, misses, what, digits=3)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="10,000 tasks, 40 blocks, 2 repeats")
    parser.add_argument("--tasks", type=int, default=100_000, help="tiny tasks per run")
    parser.add_argument("--blocks", type=int, default=400, help="1 MiB blocks hashed per run")
    parser.add_argument("--repeat", type=int, default=5, help="runs per contender and setting (median shown)")
    parser.add_argument("--native-pool", metavar="PROGRAM",
                        help="the native_pool program (build/bench/bench/scheduler/native_pool)")
    parser.add_argument("--hash-repeat", type=int, default=11, help="sha256 runs per contender (median shown)")
    args = parser.parse_args()
    if args.quick:
        args.tasks, args.blocks, args.repeat, args.hash_repeat = 10_000, 40, 2, 2

    n = args.tasks
    argument_list = [(i,) for i in range(n)]
    blocks = make_blocks()
    began = time.monotonic()
    tiny = {(w, c.name, hold): [] for w in WORKER_COUNTS for c in CONTENDERS for hold in (False, True)}
    bare, one_thread, hashed = {w: [] for w in WORKER_COUNTS}, [], {c.name: [] for c in CONTENDERS}
    try:
        for workers in WORKER_COUNTS:
            for hold in (False, True):
                for _, contender in in_turns(args.repeat):
                    tiny[workers, contender.name, hold].append(tiny_run(contender, workers, argument_list, hold))
            for _ in range(args.repeat):
                bare[workers].append(bare_run(workers, n))
            print(f"  measured {workers} workers", file=sys.stderr, flush=True)
        native_tasks = NATIVE_TASKS_PER_PYTHON_TASK * n
        native = [native_run(args.native_pool, native_tasks) for _ in range(args.repeat)] if args.native_pool else []
        expected = hash_one_thread(blocks, args.blocks)[1]
        for _, contender in in_turns(args.hash_repeat):
            if contender is CONTENDERS[0]:
                seconds, digests = hash_one_thread(blocks, args.blocks)
                if digests != expected:
                    raise RunFailed("sha256, one thread: digests differ between runs")
                one_thread.append(seconds)
            hashed[contender.name].append(hash_run(contender, blocks, expected))
        print("  measured sha256", file=sys.stderr, flush=True)
    except RunFailed as failure:
        print(f"a run failed its check; no figures: {failure}")
        return 1

    misses = []
    print()
    print(f"tiny callables: {n:,} submissions, from the first submit until the last task has run;"
          f" tasks/s, median (lowest-highest) of {args.repeat}")
    header = f"{'workers':>7}  {'contender':19} {'submit to done':>26}  {'this / ThreadPoolExecutor'}"
    print(header)
    print("-" * len(header))
    for workers in WORKER_COUNTS:
        peer = statistics.median([run["total"] for run in tiny[workers, PEER.name, False]])
        for contender in CONTENDERS:
            totals = [run["total"] for run in tiny[workers, contender.name, False]]
            cell = ""
            if contender in OURS:
                ratio = peer / statistics.median(totals)
                cell = f"{ratio:.2f}x " + mark(ratio, TINY_TARGET, misses,
                                               f"tiny callables, {contender.name}, {workers} workers")
            print(f"{workers:>7}  {contender.name:19} {rate_cell(n, totals):>26}  {cell}")
    print()

    print(f"submission alone: {n:,} submits while every worker is held busy, then the drain once they are let go;"
          " tasks/s, median (lowest-highest)")
    print("  (the submit phase of the runs above, workers free, for comparison)")
    header = f"{'workers':>7}  {'contender':19} {'submit, held':>26} {'quelm/this':>10}  {'drain':>26} {'quelm/this':>10}" \
             f"  {'submit, free':>26}"
    print(header)
    print("-" * len(header))
    for workers in WORKER_COUNTS:
        ours = {key: statistics.median([run[key] for run in tiny[workers, QUELM.name, True]]) for key in ("submit", "drain")}
        for contender in CONTENDERS:
            runs = tiny[workers, contender.name, True]
            cells = []
            for key in ("submit", "drain"):
                seconds = [run[key] for run in runs]
                ratio = "" if contender is QUELM else f"{statistics.median(seconds) / ours[key]:.2f}x"
                cells.append(f"{rate_cell(n, seconds):>26} {ratio:>10}")
            free = rate_cell(n, [run["submit"] for run in tiny[workers, contender.name, False]])
            print(f"{workers:>7}  {contender.name:19} {cells[0]}  {cells[1]}  {free:>26}")
    print()

    print("empty native tasks; tasks/s, median (lowest-highest)")
    if native:
        for workers in WORKER_COUNTS:
            print(f"  {workers} workers, native: {rate_cell(native_tasks, [run[workers] for run in native])}"
                  f" ({native_tasks:,} submitted from one native thread while the workers run, to the last done)")
    else:
        print("  native: not run (--native-pool PROGRAM; make bench-scheduler builds and passes it)")
    print(f"  Python stand-in, submit(int) with no arguments, {n:,} while the workers are held, then the drain:")
    for workers in WORKER_COUNTS:
        print(f"  {workers} workers, stand-in: submit {rate_cell(n, [run['submit'] for run in bare[workers]])},"
              f" drain {rate_cell(n, [run['drain'] for run in bare[workers]])}")
    print("  (each stand-in task still needs the interpreter lock to call int())")
    print()

    blocks_n = args.blocks
    print(f"sha256 of {blocks_n} blocks of 1 MiB, {HASH_WORKERS} workers (hashlib lets go of the interpreter lock);"
          f" MiB/s, median (lowest-highest) of {args.hash_repeat}")
    header = f"  {'contender':19} {'MiB/s':>26} {'vs one thread':>14}  this / ThreadPoolExecutor"
    print(header)
    print("  " + "-" * (len(header) - 2))
    base = statistics.median(one_thread)
    print(f"  {'one thread':19} {rate_cell(blocks_n, one_thread, whole):>26} {'1.00x':>14}")
    peer = statistics.median(hashed[PEER.name])
    for contender in CONTENDERS:
        seconds = hashed[contender.name]
        cell = ""
        if contender in OURS:
            ratio = peer / statistics.median(seconds)
            # near 1 by nature
            cell = f"{ratio:.3f}x " + mark(ratio, HASH_TARGET, misses, f"sha256 blocks, {contender.name}")
        print(f"  {contender.name:19} {rate_cell(blocks_n, seconds, whole):>26} {base / statistics.median(seconds):>13.2f}x  {cell}")
    print()
    figures.print_targets(misses, began, f" on {os.cpu_count()} processors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
