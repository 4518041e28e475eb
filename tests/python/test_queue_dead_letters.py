"""NativeQueue's dead-letter stores: retention, limits, per-queue stores,
re-queueing a dead job, and expiry."""

import time

import pytest

from quelm._quelm_engine import NativeQueue
from queue_jobs import Window, dead_letter, ids, push, take
from support import wait_for


@pytest.mark.parametrize(
    "retention, failed, limit, expected",
    [
        (2, 3, 50, ["j2", "j1"]),
        (0, 3, 50, []),
        (1, 1, 50, ["j0"]),
        (5000, 4, 50, ["j3", "j2", "j1", "j0"]),
        (5000, 4, 2, ["j3", "j2"]),
        (5000, 4, 0, []),
        (5000, 4, 4, ["j3", "j2", "j1", "j0"]),
        (3, 6, 10, ["j5", "j4", "j3"]),
    ],
)
def test_dead_letter_retention_and_limit(retention, failed, limit, expected):
    queue = NativeQueue(dlq_retention=retention)
    for index in range(failed):
        dead_letter(queue, f"j{index}", error=f"e{index}")
    entries = queue.get_dead_letter("q", limit)
    assert ids(entries) == expected
    assert [entry["error"] for entry in entries] == [f"e{name[1:]}" for name in expected]
    assert queue.stats()["dead_letter"] == min(failed, retention)


@pytest.mark.parametrize(
    "configure_first, kept",
    [(True, ["j2"]), (False, ["j2", "j1", "j0"])],
    ids=["store made after configuring", "store made before configuring"],
)
def test_store_keeps_the_retention_it_was_made_with(queue, configure_first, kept):
    if not configure_first:
        dead_letter(queue, "j0")
    queue.configure_queue("q", 100, dlq_retention=1)
    for index in range(0 if configure_first else 1, 3):
        dead_letter(queue, f"j{index}")
    assert ids(queue.get_dead_letter("q")) == kept


def test_dead_letter_stores_are_per_queue(queue):
    dead_letter(queue, "a1", "a")
    dead_letter(queue, "b1", "b")
    dead_letter(queue, "a2", "a")
    assert ids(queue.get_dead_letter("a")) == ["a2", "a1"]
    assert ids(queue.get_dead_letter("b")) == ["b1"]
    assert queue.stats()["dead_letter"] == 3


def test_retry_dead_letter_resets_the_job(queue):
    push(queue, "j", priority="high", retry_delay=0, max_attempts=2, trace_id="t", payload=b"p")
    first = take(queue, "j")
    queue.fail("j", "e1")
    take(queue, "j")
    queue.fail("j", "e2")
    [entry] = queue.get_dead_letter("q")
    assert queue.retry_dead_letter("j") is True
    assert (queue.stats()["dead_letter"], queue.get_dead_letter("q"), queue.size("q")) == (0, [], 1)
    with Window() as taken:
        job = take(queue, "j")
    assert "error" not in job and "run_at" not in job
    assert (job["status"], job["attempts"], job["max_attempts"]) == ("running", 0, 2)
    kept = ["scheduled_at", "failed_at", "priority", "payload", "trace_id", "retry_delay", "job_class"]
    assert {key: job[key] for key in kept} == {key: entry[key] for key in kept}
    assert job["scheduled_at"] == first["scheduled_at"]
    assert taken.holds(job["started_at"])
    # A fresh set of attempts.
    assert queue.fail("j", "again") is True
    assert queue.stats()["scheduled"] == 1


def test_retry_dead_letter_takes_the_oldest_of_equal_ids(queue):
    dead_letter(queue, "dup", payload=b"old")
    dead_letter(queue, "dup", payload=b"new")
    assert queue.retry_dead_letter("dup") is True
    assert take(queue, "dup")["payload"] == b"old"
    assert [entry["payload"] for entry in queue.get_dead_letter("q")] == [b"new"]
    # The old job runs under that id: the other dead letter waits for it.
    with pytest.raises(ValueError, match="^Duplicate job id 'dup'"):
        queue.retry_dead_letter("dup")
    assert queue.complete("dup") is True
    assert queue.retry_dead_letter("dup") is True
    assert queue.retry_dead_letter("dup") is False


def test_retry_dead_letter_into_a_full_fifo_keeps_the_entry(queue):
    queue.configure_queue("q", 1)
    dead_letter(queue, "dead")
    push(queue, "blocker")
    before = queue.get_dead_letter("q")
    assert queue.retry_dead_letter("dead") is False
    assert queue.get_dead_letter("q") == before
    assert (queue.stats()["dead_letter"], queue.size("q")) == (1, 1)
    take(queue, "blocker")
    assert queue.retry_dead_letter("dead") is True
    assert queue.stats()["dead_letter"] == 0
    assert take(queue, "dead")["attempts"] == 0


def test_expired_dead_letters_are_purged():
    # One wait covers every store: TTL 1 s (constructor and configure_queue)
    # against TTL 0, which never expires. The queue's clock is the wall
    # clock, and its hand-moved form is native only: the wait is for the wall
    # clock to pass the last entry's failure time plus the TTL.
    queue = NativeQueue(dlq_ttl_secs=1)
    queue.configure_queue("kept", 100, dlq_ttl_secs=0)
    queue.configure_queue("short", 100, dlq_ttl_secs=1)
    for name in ("q", "kept", "short"):
        dead_letter(queue, f"{name}-old", name)
    assert queue.purge_expired_dlq() == 0
    forever = NativeQueue(dlq_ttl_secs=0)
    dead_letter(forever, "old")
    last_failure = max(entry["failed_at"] for name in ("q", "short") for entry in queue.get_dead_letter(name))
    wait_for(lambda: time.time() > last_failure + 1, "the TTL to pass")
    dead_letter(queue, "q-new", "q")
    assert queue.purge_expired_dlq() == 2
    assert ids(queue.get_dead_letter("q")) == ["q-new"]
    assert ids(queue.get_dead_letter("kept")) == ["kept-old"]
    assert queue.get_dead_letter("short") == []
    assert queue.stats()["dead_letter"] == 2
    assert queue.purge_expired_dlq() == 0
    assert forever.purge_expired_dlq() == 0
    assert ids(forever.get_dead_letter("q")) == ["old"]
