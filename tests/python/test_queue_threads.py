"""NativeQueue shared by Python threads: every job is handed out exactly as
often as its story says, none is lost or duplicated; a dequeue that waits
for work lets the other threads run."""

import collections
import math
import signal
import threading
import time

import pytest

from quelm._quelm_engine import NativeQueue

TIMEOUT = 60.0


def run_threads(*targets):
    """Run each target on its own thread; re-raise the first failure."""
    failures = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # reported to the test below
            failures.append(error)

    threads = [threading.Thread(target=guarded, args=(target,), daemon=True) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "threads still running"
    if failures:
        raise failures[0]


def test_producer_and_consumer_with_retries_and_dead_letters():
    queue = NativeQueue()
    # "ok" completes at once, "flaky" fails once then completes, "doomed"
    # fails until it is dead-lettered.
    stories = {f"j{index}": ("ok", "flaky", "doomed")[index % 3] for index in range(600)}
    priorities = ["low", "normal", "high", "critical"]
    deliveries = collections.Counter()

    def produce():
        for index, (job_id, story) in enumerate(stories.items()):
            outcome = queue.enqueue(job_id, "work", story, priority=priorities[index % 4], max_attempts=2, retry_delay=0)
            assert outcome == {"status": "ok", "id": job_id}

    def consume():
        settled = 0
        deadline = time.monotonic() + TIMEOUT
        while settled < len(stories):
            assert time.monotonic() < deadline, f"only {settled} jobs settled"
            jobs = queue.dequeue(["work"], 16)
            if not jobs:
                time.sleep(0.001)
            for job in jobs:
                deliveries[job["id"]] += 1
                assert job["status"] == "running"
                story, attempts = job["job_class"], job["attempts"]
                if story == "ok" or (story == "flaky" and attempts == 1):
                    assert queue.complete(job["id"]) is True
                    settled += 1
                else:
                    assert queue.fail(job["id"], f"attempt {attempts}") is True
                    settled += story == "doomed" and attempts == 1

    run_threads(produce, consume)
    expected = {job_id: 1 if story == "ok" else 2 for job_id, story in stories.items()}
    assert dict(deliveries) == expected
    doomed = {job_id for job_id, story in stories.items() if story == "doomed"}
    entries = queue.get_dead_letter("work", 1000)
    assert {entry["id"] for entry in entries} == doomed and len(entries) == len(doomed)
    assert all((entry["attempts"], entry["error"]) == (2, "attempt 1") for entry in entries)
    assert queue.stats() == {
        "queues": {"work": 0},
        "processing": 0,
        "dead_letter": len(doomed),
        "completed": len(stories) - len(doomed),
        "scheduled": 0,
        "watermarks": {"work": "normal"},
    }


def test_two_producers_two_consumers_through_a_small_queue():
    # A small FIFO makes producers meet "full" answers and try again.
    queue = NativeQueue(capacity=32)
    per_producer = 500
    deliveries = collections.Counter()
    outcomes = collections.Counter()
    lock = threading.Lock()

    def producer(name):
        def produce():
            deadline = time.monotonic() + TIMEOUT
            for index in range(per_producer):
                job_id = f"{name}-{index}"
                while True:
                    status = queue.enqueue(job_id, ("a", "b")[index % 2], "Job")["status"]
                    with lock:
                        outcomes[status] += 1
                    if status != "full":
                        break
                    assert time.monotonic() < deadline, "producer never got room"
                    time.sleep(0.0005)

        return produce

    def consume():
        deadline = time.monotonic() + TIMEOUT
        while True:
            with lock:
                if sum(deliveries.values()) >= 2 * per_producer:
                    return
            assert time.monotonic() < deadline, "consumer timed out"
            jobs = queue.dequeue(["a", "b"], 8)
            if not jobs:
                time.sleep(0.0005)
            for job in jobs:
                with lock:
                    deliveries[job["id"]] += 1
                assert queue.complete(job["id"]) is True

    run_threads(producer("p1"), producer("p2"), consume, consume)
    assert sorted(deliveries) == sorted(f"{name}-{index}" for name in ("p1", "p2") for index in range(per_producer))
    assert set(deliveries.values()) == {1}
    assert outcomes["ok"] + outcomes["backpressure"] == 2 * per_producer
    stats = queue.stats()
    assert (stats["processing"], stats["completed"], stats["scheduled"]) == (0, 2 * per_producer, 0)
    assert stats["queues"] == {"a": 0, "b": 0}


def test_many_producers_and_waiting_consumers_count_every_job():
    # Consumers wait inside dequeue (the GIL released) instead of polling;
    # a third of the jobs fail once and come back through the retry path.
    capacity, producers, consumers, per_producer = 64, 8, 8, 400
    queue = NativeQueue(capacity=capacity)
    total = producers * per_producer
    deliveries = collections.Counter()
    settled = []
    largest = [0]
    lock = threading.Lock()
    priorities = ["low", "normal", "high", "critical"]

    def producer(p):
        def produce():
            deadline = time.monotonic() + TIMEOUT
            for index in range(per_producer):
                job_id = f"p{p}-{index}"
                flaky = index % 3 == 0
                while queue.enqueue(job_id, f"q{index % 2}", "flaky" if flaky else "ok",
                                    priority=priorities[index % 4], retry_delay=0)["status"] == "full":
                    assert time.monotonic() < deadline, "producer never got room"
                    time.sleep(0.0005)
                waiting = queue.size(f"q{index % 2}")
                with lock:
                    largest[0] = max(largest[0], waiting)

        return produce

    def consume():
        deadline = time.monotonic() + TIMEOUT
        while True:
            with lock:
                if len(settled) >= total:
                    return
            assert time.monotonic() < deadline, "consumer timed out"
            for job in queue.dequeue(["q0", "q1"], 4, timeout=0.05):
                with lock:
                    deliveries[job["id"]] += 1
                if job["job_class"] == "flaky" and job["attempts"] == 0:
                    assert queue.fail(job["id"], "once") is True
                else:
                    assert queue.complete(job["id"]) is True
                    with lock:
                        settled.append(job["id"])

    run_threads(*(producer(p) for p in range(producers)), *(consume for _ in range(consumers)))
    expected = {f"p{p}-{i}": 2 if i % 3 == 0 else 1 for p in range(producers) for i in range(per_producer)}
    assert dict(deliveries) == expected
    assert sorted(settled) == sorted(expected)
    assert largest[0] <= capacity
    stats = queue.stats()
    assert (stats["processing"], stats["scheduled"], stats["dead_letter"]) == (0, 0, 0)
    assert stats["queues"] == {"q0": 0, "q1": 0}


# --- dequeue that waits ------------------------------------------------------------


def test_waiting_dequeue_wakes_for_a_job_from_another_thread():
    queue = NativeQueue()
    entered = threading.Event()
    got = []

    def wait_for_job():
        entered.set()
        got.extend(queue.dequeue(["q"], 1, timeout=TIMEOUT))

    waiter = threading.Thread(target=wait_for_job, daemon=True)
    waiter.start()
    assert entered.wait(TIMEOUT)
    start = time.monotonic()
    assert queue.enqueue("j", "q", "Job")["status"] == "ok"
    waiter.join(TIMEOUT)
    assert not waiter.is_alive()
    assert [job["id"] for job in got] == ["j"] and got[0]["status"] == "running"
    assert time.monotonic() - start < TIMEOUT / 2


def test_waiting_dequeue_lets_other_python_threads_run():
    queue = NativeQueue()
    window = []
    ticks = []
    done = threading.Event()

    def wait_empty():
        try:
            window.append(time.monotonic())
            window.append(queue.dequeue(["q"], 1, timeout=0.6))
            window.append(time.monotonic())
        finally:
            done.set()

    waiter = threading.Thread(target=wait_empty, daemon=True)
    waiter.start()
    deadline = time.monotonic() + TIMEOUT
    while not done.is_set() and time.monotonic() < deadline:
        ticks.append(time.monotonic())
        time.sleep(0.01)
    waiter.join(TIMEOUT)
    start, taken, end = window
    assert taken == []
    assert end - start >= 0.6
    # This thread kept running while the other one waited inside dequeue.
    assert any(start + 0.2 < tick < end - 0.2 for tick in ticks)


@pytest.mark.parametrize("timeout", [0.05, 0.3])
def test_waiting_dequeue_gives_up_after_its_timeout(timeout):
    queue = NativeQueue()
    start = time.monotonic()
    assert queue.dequeue(["q", "other"], 3, timeout=timeout) == []
    assert time.monotonic() - start >= timeout


def test_waiting_dequeue_wakes_when_a_delayed_job_comes_due():
    queue = NativeQueue()
    run_at = time.time() + 0.2
    queue.enqueue("soon", "q", "Job", run_at=run_at)
    [job] = queue.dequeue(["q"], 1, timeout=TIMEOUT)
    assert job["id"] == "soon" and time.time() >= run_at


@pytest.mark.parametrize("timeout", [None, 0, 0.0])
def test_dequeue_without_a_timeout_returns_at_once(timeout):
    queue = NativeQueue()
    assert queue.dequeue(["q"], 1, timeout=timeout) == []
    queue.enqueue("j", "q", "Job")
    assert [job["id"] for job in queue.dequeue(["q"], 5, timeout=timeout)] == ["j"]


@pytest.mark.parametrize(
    "timeout, error", [(-1, ValueError), (math.nan, ValueError), (-math.inf, ValueError), ("1", TypeError)]
)
def test_dequeue_refuses_a_bad_timeout(timeout, error):
    with pytest.raises(error, match="^argument 'timeout': "):
        NativeQueue().dequeue(["q"], 1, timeout=timeout)


class Interrupted(Exception):
    pass


def test_waiting_dequeue_is_interrupted_by_a_signal():
    def interrupt(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        start = time.monotonic()
        with pytest.raises(Interrupted):
            NativeQueue().dequeue(["q"], 1, timeout=math.inf)
        assert time.monotonic() - start < TIMEOUT / 2
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
