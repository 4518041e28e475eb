"""NativeQueue against a plain-Python job queue and queue.PriorityQueue.

Three measurements, each on 100,000 jobs (10,000 with --quick) spread over
four queues and four priorities with 64-byte payloads:

- single thread: enqueue every job, then dequeue (one at a time, and in
  batches of 64) and complete each, best of the repeats, contenders in turns;
- memory held by the jobs while they wait, as RSS growth of a fresh process
  per contender (and tracemalloc's count for the Python queue);
- threads: two producers and two consumers on one queue, with a plain
  Python loop in a fifth thread to show what is left for other Python code.

Before timing, the Python queue must answer a set of scripted cases exactly
as NativeQueue does, and every contender must hand out every job exactly
once, highest priority first.

    .venv/bin/python bench/queue.py            # under a minute
    .venv/bin/python bench/queue.py --quick    # a few seconds
"""

import os
import sys

# Run as a script, this file's folder comes first on the path and its name
# hides the standard library's queue module: look there last instead.
HERE = os.path.dirname(os.path.realpath(__file__))
sys.path[:] = [p for p in sys.path if os.path.realpath(p or ".") != HERE] + [HERE]

import argparse
import gc
import itertools
import json
import queue
import statistics
import subprocess
import threading
import time
import tracemalloc
from collections import deque

from figures import human, mark, print_targets
from queue_reference import PRIORITIES, PyQueue

from quelm._quelm_engine import NativeQueue

QUEUE_NAMES = ["q0", "q1", "q2", "q3"]
LEVELS = ["low", "normal", "high", "critical"]
JOB_CLASS = "bench.Job"
PAYLOAD_BYTES = 64
BATCH_SIZES = (1, 64)
THREAD_BATCH = 64
THREAD_TIME_BOUND = 3.0  # seconds a threaded run may take; its rate counts the jobs done by then

SPEED_TARGET, SPEED_GOAL = 5.0, 10.0  # quelm / python, single thread
MEMORY_TARGET = 0.5  # quelm / python, RSS growth


# --- the standard library's nearest ------------------------------------------------


class StdlibQueue:
    """What a user builds from queue.PriorityQueue: (priority, seq, job)
    tuples, a dict for the jobs handed out, a capped history. It has one
    heap for every queue name, and hands out its own dicts, not copies."""

    def __init__(self):
        self._waiting = queue.PriorityQueue()
        self._seq = itertools.count()
        self._processing = {}
        self._completed = deque(maxlen=1000)

    def enqueue(self, id, queue_name, job_class, payload=b"", priority="normal"):
        level = PRIORITIES[priority.lower()]
        job = {
            "id": id,
            "queue": queue_name,
            "job_class": job_class,
            "payload": bytes(payload),
            "priority": level,
            "status": "pending",
            "attempts": 0,
            "max_attempts": 3,
            "retry_delay": 30.0,
            "scheduled_at": time.time(),
        }
        self._waiting.put((-level, next(self._seq), job))
        return {"status": "ok", "id": id}

    def dequeue(self, queues, count=1):
        taken = []
        for _ in range(count):
            try:
                job = self._waiting.get_nowait()[2]
            except queue.Empty:
                break
            job["status"] = "running"
            job["started_at"] = time.time()
            self._processing[job["id"]] = job
            taken.append(job)
        return taken

    def complete(self, job_id):
        job = self._processing.pop(job_id, None)
        if job is None:
            return False
        job["status"] = "completed"
        job["completed_at"] = time.time()
        self._completed.append(job)
        return True


CONTENDERS = {"quelm": NativeQueue, "python": PyQueue, "PriorityQueue": StdlibQueue}


# --- workload -------------------------------------------------------------------------


def payload(i: int) -> bytes:
    return (f"{i:016x}" * (PAYLOAD_BYTES // 16)).encode()


def job_args(i: int) -> tuple:
    """(id, queue, priority, payload) of job i: every queue gets every priority."""
    return f"job-{i}", QUEUE_NAMES[i % 4], LEVELS[(i // 4) % 4], payload(i)


def workload(n: int) -> list:
    return [job_args(i) for i in range(n)]


# --- correctness guards --------------------------------------------------------------------

TIME_KEYS = ("scheduled_at", "started_at", "completed_at", "failed_at", "run_at")


def without_times(value):
    """Job dicts with their clock readings replaced by whether they are set."""
    if isinstance(value, (list, tuple)):
        return [without_times(v) for v in value]
    if isinstance(value, dict) and "scheduled_at" in value:
        return [(k, type(v).__name__ if k in TIME_KEYS else without_times(v)) for k, v in value.items()]
    return value


def scripted_cases(make) -> list:
    """What one queue class answers to a few cases of every method; compared
    between ours and the Python queue so that both do the same work."""
    seen = []
    q = make(capacity=10)
    seen.append([q.enqueue(f"w{i}", "w", "C")["status"] for i in range(11)])
    seen.append((q.size("w"), q.queue_backpressure("w"), q.watermark_state()))
    # Jobs handed out free their slots; the waiting ones keep theirs.
    seen.append(([job["id"] for job in q.dequeue(["w"], 2)], q.size("w"), q.stats()["queues"]))
    seen.append([q.enqueue(f"v{i}", "w", "C")["status"] for i in range(3)])
    q.enqueue("a", "o", "C", b"ab")
    q.enqueue("b", "o", "C", [1, 2])
    q.enqueue("c", "o", "C", priority="CRITICAL", trace_id="t")
    seen.append(q.dequeue(["o"], 3))
    q.enqueue("h1", "q1", "C", priority="high")
    q.enqueue("h2", "q2", "C", priority="high")
    seen.append([job["id"] for job in q.dequeue(["q1", "q2"], 1)])
    seen.append([job["id"] for job in q.dequeue(["q2", "q1", "nothing"], 5)])
    seen.append((q.complete("a"), q.complete("a"), q.complete("never"), q.fail("b", "boom"), q.fail("c", "x")))
    q.enqueue("d", "o", "C", max_attempts=3, attempts=2)
    q.dequeue(["o"], 1)
    seen.append((q.fail("d", "last"), q.get_dead_letter("o"), q.get_dead_letter("none")))
    seen.append((q.retry_dead_letter("d"), q.retry_dead_letter("d"), q.dequeue(["o"], 1)))
    q.enqueue("later", "o", "C", run_at=time.time() + 3600)
    seen.append((q.promote_scheduled(), q.purge_expired_dlq(), q.stats()))
    for job_id, bad in (("x", {"payload": "text"}), ("x", {"priority": "urgent"}), ("later", {}), ("w9", {})):
        try:
            q.enqueue(job_id, "o", "C", **bad)
            seen.append("accepted")
        except (TypeError, ValueError) as e:
            seen.append((type(e).__name__, str(e) if isinstance(e, ValueError) else ""))
    return without_times(seen)


def check_reference() -> list[str]:
    ours, theirs = scripted_cases(NativeQueue), scripted_cases(PyQueue)
    return [
        f"case {i}: quelm {a!r} / python {b!r}"
        for i, (a, b) in enumerate(itertools.zip_longest(ours, theirs))
        if a != b
    ]


def check_hand_out(name: str, jobs: list, batch: int) -> list[str]:
    """Every job handed out once; with all jobs waiting, no job comes
    before one of higher priority."""
    q = CONTENDERS[name]()
    statuses = {q.enqueue(job_id, queue_name, JOB_CLASS, data, level)["status"] for job_id, queue_name, level, data in jobs}
    handed, problems = [], []
    while taken := q.dequeue(QUEUE_NAMES, batch):
        for job in taken:
            handed.append((job["id"], job["priority"]))
            if not q.complete(job["id"]):
                problems.append(f"{name}: complete({job['id']}) found nothing")
    if not statuses <= {"ok", "backpressure"}:
        problems.append(f"{name}: enqueue answered {sorted(statuses)}")
    ids = [job_id for job_id, _ in handed]
    if len(ids) != len(jobs) or set(ids) != {job[0] for job in jobs}:
        problems.append(f"{name}, batch {batch}: {len(ids)} hand-outs, {len(set(ids))} distinct, of {len(jobs)} jobs")
    priorities = [level for _, level in handed]
    if priorities != sorted(priorities, reverse=True):
        problems.append(f"{name}, batch {batch}: a job came before one of higher priority")
    return problems


# --- single thread --------------------------------------------------------------------------


def cycle(make, jobs: list, batch: int) -> tuple[float, float]:
    """Seconds to enqueue every job, and to dequeue and complete them all."""
    q = make()
    enqueue, dequeue, complete = q.enqueue, q.dequeue, q.complete
    start = time.perf_counter()
    for job_id, queue_name, level, data in jobs:
        enqueue(job_id, queue_name, JOB_CLASS, data, level)
    enqueued = time.perf_counter()
    while taken := dequeue(QUEUE_NAMES, batch):
        for job in taken:
            complete(job["id"])
    drained = time.perf_counter()
    return enqueued - start, drained - enqueued


def single_thread(jobs: list, batch: int, repeat: int) -> dict:
    """name -> (best enqueue s, best drain s, best cycle s), contenders in turns."""
    names = list(CONTENDERS)
    best = {name: [float("inf")] * 3 for name in names}
    for r in range(repeat):
        for name in names[r % len(names):] + names[: r % len(names)]:
            gc.collect()
            enqueue_s, drain_s = cycle(CONTENDERS[name], jobs, batch)
            row = best[name]
            row[:] = [min(row[0], enqueue_s), min(row[1], drain_s), min(row[2], enqueue_s + drain_s)]
    return best


# --- memory (child processes) ------------------------------------------------------------------


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(name: str, n: int, traced: bool) -> dict:
    """Runs in a fresh process: growth while n jobs wait. Ids and payloads
    are made inside the loop, so what stays is what the queue keeps."""
    q = CONTENDERS[name]()
    if traced:
        tracemalloc.start()
    gc.collect()
    base_rss, base_traced = rss_bytes(), tracemalloc.get_traced_memory()[0]
    jobs = (job_args(i) for i in range(n))
    for job_id, queue_name, level, data in itertools.islice(jobs, 4):  # one per queue: the queues' own cost
        q.enqueue(job_id, queue_name, JOB_CLASS, data, level)
    empty_rss = rss_bytes()
    for job_id, queue_name, level, data in jobs:
        q.enqueue(job_id, queue_name, JOB_CLASS, data, level)
    gc.collect()
    waiting = sum(q.stats()["queues"].values())
    return {
        "rss": rss_bytes() - base_rss,
        "queues_rss": empty_rss - base_rss,
        "traced": tracemalloc.get_traced_memory()[0] - base_traced if traced else None,
        "waiting": waiting,
    }


def memory(n: int, traced: bool) -> dict:
    """name -> memory_child's answer, each from its own interpreter."""
    runs = {"quelm": ("quelm", False), "python": ("python", False)}
    if traced:
        runs["python traced"] = ("python", True)
    results = {}
    for label, (name, trace) in runs.items():
        argv = [sys.executable, os.path.realpath(__file__), "--memory-child", name, "--jobs", str(n)]
        if trace:
            argv.append("--traced")
        done = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError(f"memory run of {label} failed: {done.stderr.strip()[-500:]}")
        results[label] = json.loads(done.stdout)
    return results


# --- threads -----------------------------------------------------------------------------------


def python_loop(stop: threading.Event, counts: list) -> None:
    """Plain Python work, counted: how much of the interpreter other code gets."""
    n = 0
    while not stop.is_set():
        for _ in range(1000):
            n += 1
    counts.append(n)


def solo_loop_rate(seconds: float) -> float:
    stop, counts = threading.Event(), []
    worker = threading.Thread(target=python_loop, args=(stop, counts))
    start = time.perf_counter()
    worker.start()
    time.sleep(seconds)
    stop.set()
    worker.join()
    return counts[0] / (time.perf_counter() - start)


def threaded(make, jobs: list, with_loop: bool) -> dict:
    """Two producers, two consumers (batches, then complete each), and
    with_loop a Python loop beside them. Every thread stops at the time bound."""
    q = make()
    deadline = time.monotonic() + THREAD_TIME_BOUND
    produced, stop_loop = threading.Event(), threading.Event()
    completed, loop_counts = [], []

    def produce(share: list) -> None:
        enqueue = q.enqueue
        for first in range(0, len(share), 256):
            if time.monotonic() >= deadline:
                return
            for job_id, queue_name, level, data in share[first:first + 256]:
                enqueue(job_id, queue_name, JOB_CLASS, data, level)

    def consume() -> None:
        dequeue, complete, done = q.dequeue, q.complete, 0
        while time.monotonic() < deadline:
            finished = produced.is_set()
            taken = dequeue(QUEUE_NAMES, THREAD_BATCH)
            if not taken:
                if finished:
                    break
                time.sleep(0.0005)
            for job in taken:
                done += complete(job["id"])
        completed.append(done)

    producers = [threading.Thread(target=produce, args=(jobs[k::2],)) for k in range(2)]
    consumers = [threading.Thread(target=consume) for _ in range(2)]
    loop = threading.Thread(target=python_loop, args=(stop_loop, loop_counts))
    gc.collect()
    if with_loop:
        loop.start()
    start = time.perf_counter()
    for t in producers + consumers:
        t.start()
    for t in producers:
        t.join(max(0.0, deadline - time.monotonic()) + 1.0)
    produced.set()
    for t in consumers:
        t.join(max(0.0, deadline - time.monotonic()) + 1.0)
    elapsed = time.perf_counter() - start
    if with_loop:
        stop_loop.set()
        loop.join(5.0)
    return {
        "seconds": elapsed,
        "completed": sum(completed),
        "loop_rate": loop_counts[0] / elapsed if loop_counts else None,
        "bounded": any(t.is_alive() for t in producers + consumers) or sum(completed) != len(jobs),
    }


def threads(jobs: list, repeat: int) -> dict:
    """name -> {"alone": runs, "beside loop": runs}, contenders in turns."""
    names = list(CONTENDERS)
    runs = {name: {"alone": [], "beside loop": []} for name in names}
    for r in range(repeat):
        for name in names[r % len(names):] + names[: r % len(names)]:
            for setting, with_loop in (("alone", False), ("beside loop", True)):
                runs[name][setting].append(threaded(CONTENDERS[name], jobs, with_loop))
    return runs


# --- report -------------------------------------------------------------------------------------


def mib(n: int) -> str:
    return f"{n / 2**20:.1f} MiB"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="10,000 jobs, 2 repeats")
    parser.add_argument("--jobs", type=int, default=100_000, help="jobs per measurement")
    parser.add_argument("--repeat", type=int, default=5, help="single-thread repeats per contender (best is kept)")
    parser.add_argument("--thread-repeat", type=int, default=5, help="threaded repeats per contender (best is kept)")
    parser.add_argument("--memory-child", choices=list(CONTENDERS), help=argparse.SUPPRESS)
    parser.add_argument("--traced", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        print(json.dumps(memory_child(args.memory_child, args.jobs, args.traced)))
        return 0
    if args.quick:
        args.jobs, args.repeat, args.thread_repeat = 10_000, 2, 1

    jobs = workload(args.jobs)
    problems = check_reference()
    problems += [p for name in CONTENDERS for batch in BATCH_SIZES for p in check_hand_out(name, jobs, batch)]
    if problems:
        print("contenders disagree or lose jobs; nothing timed:", *problems, sep="\n  ")
        return 1

    began = time.monotonic()
    single = {}
    for batch in BATCH_SIZES:
        single[batch] = single_thread(jobs, batch, args.repeat)
        print(f"  measured single thread, batch {batch}", file=sys.stderr, flush=True)
    held = memory(args.jobs, traced=True)
    print("  measured memory", file=sys.stderr, flush=True)
    solo = solo_loop_rate(0.5)
    parallel = threads(jobs, args.thread_repeat)
    print("  measured threads", file=sys.stderr, flush=True)

    n, misses = args.jobs, []
    print()
    print(f"{n:,} jobs, 4 queues x 4 priorities, {PAYLOAD_BYTES}-byte payloads")
    print()
    print(f"single thread: enqueue all, then dequeue + complete; best of {args.repeat}; jobs/s")
    header = f"{'batch':>5}  {'contender':14} {'enqueue':>9} {'deq+compl':>10} {'cycle':>9}   quelm / this"
    print(header)
    print("-" * len(header))
    for batch, rows in single.items():
        ours = n / rows["quelm"][2]
        for name, (enqueue_s, drain_s, cycle_s) in rows.items():
            rate = n / cycle_s
            cell = ""
            if name != "quelm":
                ratio = ours / rate
                cell = f"{ratio:.2f}x"
                if name == "python":
                    cell += " " + mark(ratio, SPEED_TARGET, misses, f"single thread, batch {batch}, quelm / python")
                    cell += f" (goal {SPEED_GOAL:g}x: {'reached' if ratio >= SPEED_GOAL else 'not reached'})"
            print(f"{batch:>5}  {name:14} {human(n / enqueue_s):>9} {human(n / drain_s):>10} {human(rate):>9}   {cell}")
    print()

    print(f"memory held by {n:,} waiting jobs: RSS growth of a fresh process each")
    ours_rss, theirs_rss = held["quelm"]["rss"], held["python"]["rss"]
    for label in ("quelm", "python"):
        run = held[label]
        per_job = (run["rss"] - run["queues_rss"]) / max(n - 4, 1)
        print(f"  {label:14} {mib(run['rss']):>10}  ({per_job:.0f} B/job beyond the 4 queues' {mib(run['queues_rss'])})"
              f"  waiting {run['waiting']:,}")
    for label, run in held.items():
        if run["waiting"] != n:
            misses.append(f"memory, {label}: {run['waiting']:,} of {n:,} jobs waiting")
    if held.get("python traced"):
        print(f"  {'python, tracemalloc':20} {mib(held['python traced']['traced']):>10}  (Python objects only)")
    ratio = ours_rss / theirs_rss
    print(f"  quelm / python: {ratio:.2f}x " + mark(ratio, MEMORY_TARGET, misses, "memory, quelm / python", at_most=True))
    print()

    print(f"threads: 2 producers, 2 consumers (batch {THREAD_BATCH}, complete each); jobs/s, median (lowest-highest)"
          f" over {args.thread_repeat} run(s)")
    print(f"  alone, and beside a fifth thread running a Python loop (its rate alone: {human(solo)}/s)")
    header = f"  {'contender':14} {'alone':>24} {'quelm/this':>10}   {'beside the loop':>24} {'quelm/this':>10}   loop rate"
    print(header)
    print("  " + "-" * (len(header) - 2))
    rates, bounded = {}, 0
    for name, settings in parallel.items():
        for setting, runs in settings.items():
            rates[name, setting] = [run["completed"] / run["seconds"] for run in runs]
            bounded += sum(run["bounded"] for run in runs)
    for name, settings in parallel.items():
        cells = []
        for setting in ("alone", "beside loop"):
            rate = statistics.median(rates[name, setting])
            spread = f"{human(rate)} ({human(min(rates[name, setting]))}-{human(max(rates[name, setting]))})"
            ratio = "" if name == "quelm" else f"{statistics.median(rates['quelm', setting]) / rate:.2f}x"
            cells.append(f"{spread:>24} {ratio:>10}")
        loop_share = statistics.median([run["loop_rate"] for run in settings["beside loop"]]) / solo
        print(f"  {name:14} {cells[0]}   {cells[1]}   {100 * loop_share:>8.0f}%")
    single_rate = n / single[THREAD_BATCH]["quelm"][2]
    print(f"  quelm alone runs at {100 * statistics.median(rates['quelm', 'alone']) / single_rate:.0f}% of its single-thread"
          f" rate with batch {THREAD_BATCH}")
    if bounded:
        print(f"  {bounded} run(s) stopped at the {THREAD_TIME_BOUND:g} s bound; their rates count the jobs done by then")
    print()
    print_targets(misses, began)
    return 0


if __name__ == "__main__":
    sys.exit(main())
