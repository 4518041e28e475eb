"""NativeQueue shared by Python threads: every job is handed out exactly as
often as its story says, none is lost or duplicated."""

import collections
import threading
import time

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
