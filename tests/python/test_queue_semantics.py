"""NativeQueue behaviour seen through Python: delivery order, watermarks and
enqueue outcomes, retries and their back-off, delayed jobs, completed
history and duplicate ids."""

import math
import time

import pytest

from quelm._quelm_engine import NativeQueue
from queue_jobs import Window, ids, next_tick, push, take
from support import wait_for


# --- delivery order -------------------------------------------------------------


@pytest.mark.parametrize(
    "priorities",
    [
        ["normal", "normal", "critical"],
        ["low", "normal", "high", "critical"],
        ["critical", "high", "normal", "low"],
        ["low", "critical", "low", "high", "critical", "normal", "high"],
        ["high"] * 5,
    ],
    ids=lambda p: ",".join(p),
)
def test_one_queue_hands_out_by_priority_then_creation(queue, priorities):
    rank = {"low": 0, "normal": 1, "high": 2, "critical": 3}
    for index, priority in enumerate(priorities):
        push(queue, f"j{index}", priority=priority)
        next_tick()
    expected = sorted(range(len(priorities)), key=lambda i: (-rank[priorities[i]], i))
    jobs = queue.dequeue(["q"], len(priorities) + 3)
    assert ids(jobs) == [f"j{i}" for i in expected]
    assert [job["priority"] for job in jobs] == sorted((rank[p] for p in priorities), reverse=True)


@pytest.mark.parametrize(
    "jobs, listed, expected",
    [
        ({"q1": "high", "q2": "high"}, ["q1", "q2"], "q2"),
        ({"q1": "high", "q2": "high"}, ["q2", "q1"], "q1"),
        ({"q1": "critical", "q2": "high"}, ["q1", "q2"], "q1"),
        ({"q1": "low", "q2": "normal"}, ["q2", "q1"], "q2"),
        ({"q1": "high", "q2": "high"}, ["q1", "q2", "q1"], "q1"),
        ({"q1": "high", "q2": "high"}, ["q2", "nowhere", "q1", "gone"], "q1"),
        ({"q1": "high", "q2": "high"}, ["q2"], "q2"),
    ],
    ids=["last listed wins", "reversed list", "priority beats position", "priority beats position 2",
         "name listed twice", "unknown names skipped", "unlisted queue untouched"],
)
def test_across_queues_priority_then_last_listed(queue, jobs, listed, expected):
    # The first queue's job is older: creation times are never compared across queues.
    for name, priority in jobs.items():
        push(queue, name, name, priority=priority)
        next_tick()
    assert ids(queue.dequeue(listed, 1)) == [expected]


def test_name_listed_twice_hands_each_job_out_once(queue):
    for index in range(4):
        push(queue, f"a{index}", "a")
    push(queue, "b0", "b")
    jobs = queue.dequeue(["a", "b", "a"], 10)
    assert sorted(ids(jobs)) == ["a0", "a1", "a2", "a3", "b0"]
    assert queue.stats()["processing"] == 5


def test_size_counts_every_waiting_job(queue):
    for index in range(10):
        push(queue, f"j{index}")
        next_tick()
    assert queue.size("q") == 10
    assert ids(queue.dequeue(["q"], 1)) == ["j0"]
    assert queue.size("q") == 9
    assert queue.stats()["queues"] == {"q": 9}
    assert ids(queue.dequeue(["q"], 20)) == [f"j{i}" for i in range(1, 10)]
    assert (queue.size("q"), queue.stats()["queues"]) == (0, {"q": 0})


# --- watermarks and enqueue outcomes -------------------------------------------

OK, BP, FULL = "ok", "backpressure", "full"


# An accepted job answers "backpressure" exactly when it leaves the queue
# other than "normal": the job that fills the queue asks for a slower pace.
@pytest.mark.parametrize(
    "capacity, hwm_ratio, outcomes, states",
    [
        (10, 0.8, [OK] * 7 + [BP] * 3 + [FULL], ["normal"] * 7 + ["high"] * 2 + ["full"] * 2),
        (10, 0.0, [BP] * 10 + [FULL], ["high"] * 9 + ["full"] * 2),
        (10, -0.5, [BP] * 10 + [FULL], ["high"] * 9 + ["full"] * 2),
        (10, 1.0, [OK] * 9 + [BP, FULL], ["normal"] * 9 + ["full"] * 2),
        (10, 1.5, [OK] * 9 + [BP, FULL], ["normal"] * 9 + ["full"] * 2),
        (10, 1, [OK] * 9 + [BP, FULL], ["normal"] * 9 + ["full"] * 2),
        (5, 0.8, [OK] * 3 + [BP, BP, FULL], ["normal"] * 3 + ["high"] + ["full"] * 2),
        (4, 0.99, [OK, OK, BP, BP, FULL], ["normal"] * 2 + ["high"] + ["full"] * 2),
        (1, 0.8, [BP, FULL], ["full", "full"]),
        (0, 0.8, [FULL, FULL], ["full", "full"]),
    ],
    ids=["default ratio", "ratio 0", "negative ratio", "ratio 1", "ratio 1.5", "int ratio",
         "capacity 5", "ratio truncates", "capacity 1", "capacity 0"],
)
@pytest.mark.parametrize("configured_by", ["constructor", "configure_queue"])
def test_enqueue_outcomes_follow_the_watermarks(capacity, hwm_ratio, outcomes, states, configured_by):
    if configured_by == "constructor":
        queue = NativeQueue(capacity=capacity, hwm_ratio=hwm_ratio)
    else:
        queue = NativeQueue()
        queue.configure_queue("q", capacity, hwm_ratio=hwm_ratio)
    seen_outcomes, seen_states = [], []
    for index in range(len(outcomes)):
        outcome = queue.enqueue(f"j{index}", "q", "Job")
        assert outcome["id"] == f"j{index}"
        seen_outcomes.append(outcome["status"])
        seen_states.append(queue.queue_backpressure("q"))
    assert (seen_outcomes, seen_states) == (outcomes, states)
    assert [o == OK for o in seen_outcomes if o != FULL] == [s == "normal" for s, o in zip(seen_states, seen_outcomes) if o != FULL]
    assert queue.size("q") == min(capacity, len(outcomes))
    assert queue.watermark_state() == {"q": states[-1]}


def test_capacity_zero_queue_is_full_from_the_start(queue):
    queue.configure_queue("z", 0)
    assert queue.queue_backpressure("z") == "full"
    assert queue.stats()["queues"] == {"z": 0}
    assert queue.watermark_state() == {"z": "full"}
    assert push(queue, "j", "z") == FULL
    assert queue.dequeue(["z"], 5) == []


@pytest.mark.parametrize("taken_per_round", [1, 4, 10])
def test_capacity_holds_across_dequeues(taken_per_round):
    queue = NativeQueue(capacity=10)
    waiting = 0
    for round_ in range(3):
        outcomes = [push(queue, f"r{round_}-{index}") for index in range(11)]
        accepted = 10 - waiting
        assert outcomes[accepted - 1:] == [BP] + [FULL] * (11 - accepted), f"round {round_}"
        assert (queue.size("q"), queue.stats()["queues"], queue.queue_backpressure("q")) == (10, {"q": 10}, "full")
        assert len(queue.dequeue(["q"], taken_per_round)) == taken_per_round
        waiting = 10 - taken_per_round
        assert (queue.size("q"), queue.stats()["queues"]) == (waiting, {"q": waiting})
    assert len(queue.dequeue(["q"], 100)) == waiting


@pytest.mark.parametrize(
    "created, reconfigured, outcomes, state",
    [
        (3, 10, [OK] * 3 + [FULL], "normal"),
        (10, 3, [OK] + [BP] * 9 + [FULL], "full"),
        (10, 10, [OK] * 7 + [BP] * 3 + [FULL], "full"),
    ],
    ids=["larger capacity admits no more", "smaller capacity is full sooner", "same capacity"],
)
def test_reconfiguring_keeps_the_fifo_size(queue, created, reconfigured, outcomes, state):
    queue.configure_queue("q", created)
    queue.configure_queue("q", reconfigured)
    assert [push(queue, f"j{index}") for index in range(len(outcomes))] == outcomes
    assert queue.size("q") == created
    assert queue.queue_backpressure("q") == state


def test_reconfiguring_an_implicit_queue(queue):
    for index in range(3):
        push(queue, f"j{index}")
    queue.configure_queue("q", 3)
    assert queue.queue_backpressure("q") == "full"
    assert push(queue, "more") == BP
    assert queue.size("q") == 4


def test_watermark_falls_back_when_jobs_leave():
    queue = NativeQueue(capacity=10)
    for index in range(10):
        push(queue, f"j{index}")
    assert queue.queue_backpressure("q") == "full"
    states = []
    for _ in range(10):
        queue.dequeue(["q"], 1)
        states.append(queue.queue_backpressure("q"))
    assert states == ["high", "high", "normal", "normal", "normal", "normal", "normal", "normal", "normal", "normal"]


# --- delayed jobs -------------------------------------------------------------------


def test_job_with_future_run_at_waits_in_the_scheduled_map(queue):
    queue.configure_queue("zero", 0)
    run_at = time.time() + 3600
    assert queue.enqueue("later", "fresh", "Job", run_at=run_at) == {"status": "ok", "id": "later"}
    # No capacity check: a queue that accepts nothing still schedules.
    assert push(queue, "later-too", "zero", run_at=run_at) == OK
    stats = queue.stats()
    assert (stats["scheduled"], stats["queues"], queue.size("fresh")) == (2, {"zero": 0}, 0)
    assert "fresh" not in queue.watermark_state()
    assert queue.promote_scheduled() == 0
    assert queue.dequeue(["fresh", "zero"], 5) == []
    assert queue.stats()["scheduled"] == 2


@pytest.mark.parametrize("run_at_offset", [-3600.0, -0.5, -1e9])
def test_job_with_past_run_at_is_pending_and_keeps_it(queue, run_at_offset):
    run_at = time.time() + run_at_offset
    assert push(queue, "j", run_at=run_at) == OK
    assert (queue.size("q"), queue.stats()["scheduled"]) == (1, 0)
    job = take(queue, "j")
    assert job["run_at"] == run_at


@pytest.mark.parametrize(
    "run_at, scheduled",
    [(math.nan, False), (-math.inf, False), (math.inf, True)],
    ids=["nan", "-inf", "inf"],
)
def test_run_at_that_is_not_finite(queue, run_at, scheduled):
    assert push(queue, "j", run_at=run_at) == OK
    assert queue.stats()["scheduled"] == int(scheduled)
    assert ids(queue.dequeue(["q"])) == ([] if scheduled else ["j"])


def test_delayed_job_is_delivered_once_due(queue):
    run_at = time.time() + 0.2
    push(queue, "soon", run_at=run_at)
    push(queue, "now")
    assert ids(queue.dequeue(["q"], 5)) == ["now"]
    wait_for(lambda: time.time() > run_at + 0.05, "the run time to pass")
    [job] = queue.dequeue(["q"], 5)
    assert (job["id"], job["status"], job["run_at"]) == ("soon", "running", run_at)
    assert queue.stats()["scheduled"] == 0


def test_count_zero_still_promotes(queue):
    push(queue, "j", retry_delay=0)
    take(queue, "j")
    queue.fail("j", "again")
    assert queue.stats()["scheduled"] == 1
    assert queue.dequeue(["q"], 0) == []
    assert (queue.stats()["scheduled"], queue.size("q")) == (0, 1)
    assert take(queue, "j")["attempts"] == 1


@pytest.mark.parametrize("how", ["retry", "run_at"])
def test_due_job_stays_scheduled_while_its_fifo_is_full(queue, how):
    queue.configure_queue("q", 1)
    if how == "retry":
        push(queue, "late", retry_delay=0)
        take(queue, "late")
        push(queue, "blocker")
        assert queue.fail("late", "e") is True
    else:
        run_at = time.time() + 0.2
        push(queue, "late", run_at=run_at)
        push(queue, "blocker")
        wait_for(lambda: time.time() > run_at + 0.05, "the run time to pass")
    assert queue.promote_scheduled() == 0
    assert (queue.stats()["scheduled"], queue.size("q")) == (1, 1)
    # This dequeue promotes first (still full), then frees the slot.
    assert ids(queue.dequeue(["q"], 1)) == ["blocker"]
    assert queue.stats()["scheduled"] == 1
    assert queue.promote_scheduled() == 1
    assert (queue.stats()["scheduled"], queue.size("q")) == (0, 1)
    assert take(queue, "late")["status"] == "running"


def test_promotion_counts_only_jobs_pushed(queue):
    queue.configure_queue("q", 2)
    for name in ("a", "b", "c"):
        push(queue, name, retry_delay=0)
        take(queue, name)
    for name in ("a", "b", "c"):
        assert queue.fail(name, "e") is True
    assert queue.promote_scheduled() == 2
    assert (queue.stats()["scheduled"], queue.size("q")) == (1, 2)
    assert queue.promote_scheduled() == 0
    # A dequeue promotes before it frees FIFO slots, so the third job needs a second one.
    assert len(queue.dequeue(["q"], 5)) == 2
    assert queue.stats()["scheduled"] == 1
    assert ids(queue.dequeue(["q"], 5)) == ["c"]
    assert queue.stats()["scheduled"] == 0


# --- retries and back-off --------------------------------------------------------


@pytest.mark.parametrize("retry_delay", [0, 0.0, -5.0, math.nan])
def test_failures_retry_then_dead_letter(queue, retry_delay):
    push(queue, "j", retry_delay=retry_delay, max_attempts=3, payload=b"p")
    first = take(queue, "j")
    for attempt, error in enumerate(["e1", "e2"], start=1):
        assert queue.fail("j", error) is True
        job = take(queue, "j")
        assert (job["status"], job["attempts"], job["error"]) == ("running", attempt, error)
        assert job["scheduled_at"] == first["scheduled_at"]
    with Window() as failed:
        assert queue.fail("j", "e3") is True
    assert queue.dequeue(["q"], 5) == []
    [entry] = queue.get_dead_letter("q")
    assert (entry["status"], entry["attempts"], entry["error"], entry["payload"]) == ("failed", 3, "e3", b"p")
    assert failed.holds(entry["failed_at"])
    stats = queue.stats()
    assert (stats["dead_letter"], stats["scheduled"], stats["processing"]) == (1, 0, 0)


@pytest.mark.parametrize("retry_delay", [3600.0, math.inf])
def test_retry_waits_for_its_delay(queue, retry_delay):
    push(queue, "j", retry_delay=retry_delay)
    take(queue, "j")
    assert queue.fail("j", "later") is True
    assert queue.promote_scheduled() == 0
    assert queue.dequeue(["q"], 5) == []
    stats = queue.stats()
    assert (stats["scheduled"], stats["processing"], stats["dead_letter"]) == (1, 0, 0)


def test_back_off_doubles_per_attempt(queue):
    # A negative base delay puts every retry in the past, so the retried job
    # comes back at once and shows the run_at its back-off gave it.
    base = -100.0
    push(queue, "j", retry_delay=base, max_attempts=5)
    take(queue, "j")
    for attempt in range(1, 5):
        with Window() as failed:
            assert queue.fail("j", f"e{attempt}") is True
        job = take(queue, "j")
        assert job["attempts"] == attempt
        assert failed.holds(job["run_at"], base * 2 ** (attempt - 1)), (attempt, job["run_at"], failed.before)
    assert queue.fail("j", "last") is True
    [entry] = queue.get_dead_letter("q")
    assert (entry["status"], entry["attempts"]) == ("failed", 5)
    assert failed.holds(entry["run_at"], base * 8)


def test_positive_back_off_is_measured_from_the_failure(queue):
    push(queue, "j", retry_delay=0.1)
    take(queue, "j")
    with Window() as failed:
        assert queue.fail("j", "e") is True
    jobs = []
    wait_for(lambda: jobs.extend(queue.dequeue(["q"])) or jobs, "a job to be handed out")
    assert failed.holds(jobs[0]["run_at"], 0.1)


@pytest.mark.parametrize(
    "attempts, max_attempts, after_fail",
    [
        (0, 0, "failed"),
        (0, 1, "failed"),
        (0, 2, "retry"),
        (1, 2, "failed"),
        (2, 3, "failed"),
        (1, 3, "retry"),
        (7, 3, "failed"),
    ],
)
def test_attempts_left_decide_retry_or_dead_letter(queue, attempts, max_attempts, after_fail):
    push(queue, "j", attempts=attempts, max_attempts=max_attempts, retry_delay=0)
    assert take(queue, "j")["attempts"] == attempts
    assert queue.fail("j", "e") is True
    stats = queue.stats()
    assert (stats["scheduled"], stats["dead_letter"]) == ((1, 0) if after_fail == "retry" else (0, 1))
    if after_fail == "retry":
        assert take(queue, "j")["attempts"] == attempts + 1
    else:
        [entry] = queue.get_dead_letter("q")
        assert (entry["status"], entry["attempts"]) == ("failed", attempts + 1)


def test_retried_job_keeps_its_place_among_equal_priorities(queue):
    push(queue, "old", retry_delay=0)
    take(queue, "old")
    next_tick()
    push(queue, "new")
    queue.fail("old", "e")
    assert ids(queue.dequeue(["q"], 2)) == ["old", "new"]


# --- completion and ids -----------------------------------------------------------


def test_complete_once_only(queue):
    push(queue, "j")
    assert queue.complete("j") is False
    take(queue, "j")
    assert queue.complete("j") is True
    assert queue.complete("j") is False
    assert queue.fail("j", "late") is False
    stats = queue.stats()
    assert (stats["processing"], stats["completed"], stats["dead_letter"]) == (0, 1, 0)


def test_completed_history_keeps_the_latest_thousand(queue):
    for index in range(1001):
        push(queue, f"a{index}", "a")
    for index in range(5):
        push(queue, f"b{index}", "b")
    for job in queue.dequeue(["a", "b"], 2000):
        assert queue.complete(job["id"]) is True
    assert queue.stats()["completed"] == 1005


def duplicate_waiting(queue):
    push(queue, "dup", payload=b"first")


def duplicate_delayed(queue):
    push(queue, "dup", payload=b"first", run_at=time.time() + 3600)


def duplicate_running(queue):
    push(queue, "dup", payload=b"first")
    take(queue, "dup")


def duplicate_retrying(queue):
    push(queue, "dup", payload=b"first", retry_delay=3600)
    take(queue, "dup")
    assert queue.fail("dup", "e") is True


@pytest.mark.parametrize(
    "first", [duplicate_waiting, duplicate_delayed, duplicate_running, duplicate_retrying],
    ids=["waiting", "delayed", "running", "retrying"],
)
def test_duplicate_id_of_an_unfinished_job_is_refused(queue, first):
    first(queue)
    before = (queue.stats(), queue.size("q"))
    for payload in (b"second", b"third"):
        with pytest.raises(ValueError, match="^Duplicate job id 'dup'"):
            queue.enqueue("dup", "q", "Job", payload=payload)
    assert (queue.stats(), queue.size("q")) == before
    # The first job is still the one tracked: it can be finished.
    for job in queue.dequeue(["q"], 5):
        assert job["payload"] == b"first"
    if before[0]["processing"] == 1:
        assert queue.complete("dup") is True
        assert queue.complete("dup") is False


@pytest.mark.parametrize("finish", ["complete", "fail"])
def test_an_id_is_free_again_once_its_job_finished(queue, finish):
    push(queue, "dup", payload=b"first", max_attempts=1)
    take(queue, "dup")
    assert (queue.fail("dup", "e") if finish == "fail" else queue.complete("dup")) is True
    assert push(queue, "dup", payload=b"second") == OK
    assert take(queue, "dup")["payload"] == b"second"
    assert queue.complete("dup") is True
    assert queue.complete("dup") is False
    stats = queue.stats()
    assert (stats["processing"], stats["completed"], stats["dead_letter"]) == (
        (0, 1, 1) if finish == "fail" else (0, 2, 0)
    )


def test_dead_letter_retry_waits_while_its_id_is_taken(queue):
    push(queue, "dup", max_attempts=1, payload=b"dead")
    take(queue, "dup")
    assert queue.fail("dup", "e") is True
    push(queue, "dup", payload=b"live")
    with pytest.raises(ValueError, match="^Duplicate job id 'dup'"):
        queue.retry_dead_letter("dup")
    assert [job["payload"] for job in queue.get_dead_letter("q")] == [b"dead"]
    assert take(queue, "dup")["payload"] == b"live"
    assert queue.complete("dup") is True
    assert queue.retry_dead_letter("dup") is True
    assert take(queue, "dup")["payload"] == b"dead"
