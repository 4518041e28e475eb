"""TaskScheduler at work: tasks and their arguments, priority order,
counters, shutdown, concurrent submitters, cancellation tokens, and the log
lines of failing tasks."""

import collections
import threading
import weakref

import pytest

from quelm._quelm_engine import NativeExecutor, PyCancellationToken, TaskScheduler
from scheduler_support import WAIT, hold_workers, split_output
from support import run_python, wait_until


def settled(scheduler, total: int) -> bool:
    stats = scheduler.stats()
    return stats["tasks_completed"] == total and stats["active_workers"] == 0


@pytest.fixture
def scheduler():
    scheduler = TaskScheduler(2)
    yield scheduler
    scheduler.shutdown()


class HeldWorker:
    """A one-worker scheduler whose only worker is kept busy by a first task
    until `release`, so everything submitted meanwhile waits in the queues."""

    def __init__(self):
        self.scheduler = TaskScheduler(1)
        self.released = hold_workers(self.scheduler, 1)

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.scheduler.shutdown()


@pytest.fixture
def held():
    held = HeldWorker()
    yield held
    held.close()


# --- tasks and their arguments ---------------------------------------------


def test_a_task_runs_on_a_worker_thread_and_is_counted(scheduler):
    seen = []
    scheduler.submit(lambda value: seen.append((value, threading.get_ident())), ("v",))
    assert wait_until(lambda: settled(scheduler, 1))
    assert [value for value, _ in seen] == ["v"]
    assert seen[0][1] != threading.get_ident()
    assert scheduler.stats() == {
        "tasks_submitted": 1,
        "tasks_completed": 1,
        "tasks_failed": 0,
        "active_workers": 0,
        "queue_depth": 0,
        "queue_depth_high": 0,
        "queue_depth_normal": 0,
        "queue_depth_low": 0,
    }


class Tuple2(tuple):
    pass


class Dict2(dict):
    pass


class List2(list):
    pass


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (None, None, ((), {})),
        ((), None, ((), {})),
        ((1, "two"), None, ((1, "two"), {})),
        (None, {"a": 1}, ((), {"a": 1})),
        ((1,), {"b": [2]}, ((1,), {"b": [2]})),
        ((), {}, ((), {})),
        (Tuple2((3, 4)), Dict2(c=5), ((3, 4), {"c": 5})),
        (collections.namedtuple("Pair", "x y")(6, 7), collections.OrderedDict(d=8), ((6, 7), {"d": 8})),
        # A list is taken as the arguments, as a tuple is.
        ([1, 2], None, ((1, 2), {})),
        ([], None, ((), {})),
        ([1], {"a": 1}, ((1,), {"a": 1})),
        (List2([9, "ten"]), None, ((9, "ten"), {})),
    ],
)
def test_arguments_reach_the_callable(scheduler, args, kwargs, expected):
    calls = []
    scheduler.submit(lambda *a, **k: calls.append((a, k)), args, kwargs)
    assert wait_until(lambda: settled(scheduler, 1))
    assert calls == [expected]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ("ab", None),
        ({1: 2}, None),
        (1, None),
        (None, [("a", 1)]),
        ((1,), "a=1"),
        ((1,), (("a", 1),)),
        ([1], [("a", 1)]),
    ],
)
def test_arguments_of_the_wrong_type_skip_the_call_but_count_it(scheduler, args, kwargs):
    calls = []
    scheduler.submit(lambda *a, **k: calls.append((a, k)), args, kwargs)
    scheduler.submit(calls.append, ("after",))
    assert wait_until(lambda: settled(scheduler, 2))
    assert calls == ["after"]
    stats = scheduler.stats()
    assert (stats["tasks_submitted"], stats["tasks_failed"]) == (2, 0)


@pytest.mark.parametrize(
    "func, args",
    [
        (42, None),
        (None, (1,)),
        (lambda: 1 / 0, None),
        (lambda x: x, (1, 2)),
        (int, ("not a number",)),
    ],
)
def test_failing_and_non_callable_tasks_are_accepted_and_completed(scheduler, func, args):
    assert scheduler.submit(func, args) is None
    done = []
    scheduler.submit(done.append, (1,))
    assert wait_until(lambda: settled(scheduler, 2))
    assert done == [1]
    stats = scheduler.stats()
    assert (stats["tasks_completed"], stats["tasks_failed"]) == (2, 0)


def test_arguments_are_read_when_the_task_runs(held):
    # Stored as given, not copied: what the objects hold at run time counts.
    calls = []
    kwargs = {}
    held.scheduler.submit(lambda **k: calls.append(k), None, kwargs)
    kwargs["late"] = 1
    held.release()
    assert wait_until(lambda: settled(held.scheduler, 2))
    assert calls == [{"late": 1}]


def test_a_list_of_arguments_is_read_when_the_task_runs(held):
    calls = []
    args = [1]
    held.scheduler.submit(lambda *a: calls.append(a), args)
    args.append(2)
    held.release()
    assert wait_until(lambda: settled(held.scheduler, 2))
    assert calls == [(1, 2)]


def test_the_return_value_is_discarded(scheduler):
    returned = []

    class Result:
        def __del__(self):
            returned.append("released")

    scheduler.submit(Result)
    assert wait_until(lambda: returned == ["released"])


# --- tasks calling back into the extension ---------------------------------


def test_a_task_can_submit_the_next_one(scheduler):
    done = threading.Event()
    seen = []
    priorities = ["low", "normal", "high", "critical"]

    def step(index):
        seen.append(index)
        if index < 100:
            scheduler.submit(step, (index + 1,), priority=priorities[index % 4])
        else:
            done.set()

    scheduler.submit(step, (0,))
    assert done.wait(WAIT)
    assert seen == list(range(101))
    assert wait_until(lambda: settled(scheduler, 101))


def test_a_task_can_call_an_executor_and_read_stats(scheduler):
    # run() gives the interpreter lock up and takes it back on a worker
    # thread whose lock the pool manages itself.
    executor = NativeExecutor(1)
    done = threading.Event()
    seen = []

    def task():
        power = executor.run(pow, (2, 5))
        same_thread = executor.run(threading.get_ident, ()) == threading.get_ident()
        seen.append((power, same_thread, scheduler.stats()["active_workers"] >= 1))
        if len(seen) == 2:
            done.set()

    scheduler.submit(task)
    scheduler.submit(task, priority="critical")
    assert done.wait(WAIT)
    assert wait_until(lambda: settled(scheduler, 2))
    assert seen == [(32, True, True)] * 2


# --- priority order ----------------------------------------------------------


@pytest.mark.parametrize(
    "submissions, expected",
    [
        ([("low", "L"), ("normal", "A"), ("normal", "B"), ("critical", "C")], ["C", "B", "A", "L"]),
        ([("high", "H"), ("critical", "C")], ["C", "H"]),
        ([("high", "H1"), ("high", "H2"), ("high", "H3")], ["H1", "H2", "H3"]),
        ([("critical", "C1"), ("critical", "C2")], ["C1", "C2"]),
        ([("low", "L1"), ("low", "L2"), ("low", "L3")], ["L1", "L2", "L3"]),
        ([("normal", "A"), ("normal", "B"), ("normal", "C")], ["C", "B", "A"]),
        ([("low", "L"), (None, "N")], ["N", "L"]),
        (
            [("critical", "C1"), ("high", "H"), ("low", "L"), ("normal", "N"), ("critical", "C2")],
            ["C1", "C2", "H", "N", "L"],
        ),
        ([("LOW", "L"), ("Normal", "N"), ("HIGH", "H"), ("CRITICAL", "C")], ["C", "H", "N", "L"]),
    ],
)
def test_one_worker_takes_waiting_tasks_in_priority_order(held, submissions, expected):
    order = []
    for priority, label in submissions:
        if priority is None:
            held.scheduler.submit(order.append, (label,))
        else:
            held.scheduler.submit(order.append, (label,), priority=priority)
    assert order == []
    held.release()
    assert wait_until(lambda: len(order) == len(expected))
    assert order == expected


@pytest.mark.parametrize(
    "priorities, depths",
    [
        (["critical"], (1, 0, 0)),
        (["high"], (1, 0, 0)),
        (["normal"], (0, 1, 0)),
        (["low"], (0, 0, 1)),
        (["high", "critical", "normal", "low", "low", "CRITICAL"], (3, 1, 2)),
    ],
)
def test_waiting_tasks_are_counted_by_class(held, priorities, depths):
    for priority in priorities:
        held.scheduler.submit(len, ((),), priority=priority)
    stats = held.scheduler.stats()
    high, normal, low = depths
    assert stats == {
        "tasks_submitted": len(priorities) + 1,
        "tasks_completed": 0,
        "tasks_failed": 0,
        "active_workers": 1,
        "queue_depth": high + normal + low,
        "queue_depth_high": high,
        "queue_depth_normal": normal,
        "queue_depth_low": low,
    }
    held.release()
    assert wait_until(lambda: settled(held.scheduler, len(priorities) + 1))
    stats = held.scheduler.stats()
    depth_keys = ("queue_depth", "queue_depth_high", "queue_depth_normal", "queue_depth_low")
    assert [stats[key] for key in depth_keys] == [0, 0, 0, 0]


# --- shutdown ----------------------------------------------------------------


@pytest.mark.parametrize("priority", ["low", "normal", "high", "critical"])
def test_submissions_after_shutdown_are_refused_and_hold_nothing(priority):
    scheduler = TaskScheduler(1)
    ran = []
    scheduler.submit(ran.append, (1,))
    assert wait_until(lambda: settled(scheduler, 1))
    assert scheduler.shutdown() is None
    assert scheduler.shutdown() is None

    class Tracked:
        pass

    func, arg, kwarg = Tracked(), Tracked(), Tracked()
    refs = [weakref.ref(obj) for obj in (func, arg, kwarg)]
    with pytest.raises(RuntimeError, match="^cannot schedule new tasks after shutdown$"):
        scheduler.submit(func, (arg,), {"k": kwarg}, priority=priority)
    del func, arg, kwarg
    assert [ref() for ref in refs] == [None, None, None]
    stats = scheduler.stats()
    assert (stats["tasks_submitted"], stats["tasks_completed"], stats["queue_depth"]) == (1, 1, 0)
    assert ran == [1]


# The worker is held while shutdown is called, so a shutdown that waited for
# the workers would never return: the child's timeout bounds that.
SHUTDOWN_WITH_QUEUED_TASKS = """
    import json
    from quelm import TaskScheduler
    from scheduler_support import hold_workers, worker_names
    from support import wait_until

    scheduler = TaskScheduler(2)
    released = hold_workers(scheduler, 2, priority="critical")
    ran = []
    priorities = ["low", "normal", "high", "critical"]
    for index in range(100):
        scheduler.submit(ran.append, (index,), priority=priorities[index % 4])
    queued = scheduler.stats()["queue_depth"]
    scheduler.shutdown()
    workers_after_shutdown = len(worker_names())
    released.set()
    all_ran = wait_until(lambda: len(ran) == 100)
    workers_ended = wait_until(lambda: worker_names() == [])
    stats = scheduler.stats()
    print(json.dumps([queued, workers_after_shutdown, all_ran, sorted(ran) == list(range(100)),
                      workers_ended, stats["tasks_completed"], stats["queue_depth"]]))
"""


def test_shutdown_runs_every_queued_task_then_ends_the_workers():
    result = run_python(SHUTDOWN_WITH_QUEUED_TASKS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[100, 2, true, true, true, 102, 0]"


# --- several submitting threads ----------------------------------------------


def test_tasks_from_several_threads_all_run():
    scheduler = TaskScheduler(3)
    try:
        ran = []
        priorities = ["low", "normal", "high", "critical"]
        barrier = threading.Barrier(4, timeout=WAIT)

        def submitter(base):
            barrier.wait()
            for index in range(250):
                scheduler.submit(ran.append, (base + index,), priority=priorities[index % 4])

        threads = [threading.Thread(target=submitter, args=(base,)) for base in range(0, 1000, 250)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT)
        assert not any(thread.is_alive() for thread in threads)
        assert wait_until(lambda: settled(scheduler, 1000))
        assert sorted(ran) == list(range(1000))
        stats = scheduler.stats()
        assert (stats["tasks_submitted"], stats["tasks_failed"], stats["queue_depth"]) == (1000, 0, 0)
    finally:
        scheduler.shutdown()


def test_tasks_on_several_workers_can_wait_for_each_other():
    # Workers hold the interpreter lock only while Python runs, so two tasks
    # blocked in a barrier do not stall each other.
    scheduler = TaskScheduler(2)
    try:
        barrier = threading.Barrier(2, timeout=WAIT)
        passed = []
        for _ in range(2):
            scheduler.submit(lambda: passed.append(barrier.wait()), priority="high")
        assert wait_until(lambda: settled(scheduler, 2))
        assert sorted(passed) == [0, 1]
    finally:
        scheduler.shutdown()


# --- cancellation tokens -----------------------------------------------------


def test_token_starts_clear_and_stays_cancelled():
    token = PyCancellationToken()
    assert token.is_cancelled() is False
    assert token.cancel() is None
    assert token.is_cancelled() is True
    assert token.cancel() is None
    assert token.is_cancelled() is True


def test_tokens_are_independent():
    first, second = PyCancellationToken(), PyCancellationToken()
    first.cancel()
    assert (first.is_cancelled(), second.is_cancelled()) == (True, False)


def test_cancel_is_seen_by_every_thread():
    token = PyCancellationToken()
    seen = []
    before = threading.Barrier(5, timeout=WAIT)
    after = threading.Barrier(5, timeout=WAIT)

    def reader():
        seen.append(("before", token.is_cancelled()))
        before.wait()
        after.wait()
        seen.append(("after", token.is_cancelled()))

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for thread in threads:
        thread.start()
    before.wait()
    token.cancel()
    after.wait()
    for thread in threads:
        thread.join(WAIT)
    assert sorted(seen) == [("after", True)] * 4 + [("before", False)] * 4


def test_a_task_polling_a_token_stops_when_cancelled(scheduler):
    token = PyCancellationToken()
    started, stopped = threading.Event(), threading.Event()

    def poll(token):
        started.set()
        if wait_until(token.is_cancelled, interval=0.001):
            stopped.set()

    scheduler.submit(poll, (token,))
    assert started.wait(WAIT)
    assert not stopped.is_set()
    token.cancel()
    assert stopped.wait(WAIT)
    assert wait_until(lambda: settled(scheduler, 1))


def test_a_token_cancelled_by_a_task_is_seen_by_the_submitter(scheduler):
    token = PyCancellationToken()
    scheduler.submit(token.cancel)
    assert wait_until(token.is_cancelled)
    assert wait_until(lambda: settled(scheduler, 1))


# --- log lines of failing tasks ----------------------------------------------

TASK_OUTCOME = """
    import quelm
    from support import wait_until

    class Outer:
        class Boom(Exception):
            pass

    class BadStr(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    def raise_(error):
        raise error

    {setup}
    scheduler = quelm.TaskScheduler(1)
    scheduler.submit({submission})
    assert wait_until(lambda: scheduler.stats()["tasks_completed"] == 1)
    scheduler.shutdown()
    print("done", scheduler.stats()["tasks_failed"])
"""

LOGGING = "quelm.init_logging()"


@pytest.mark.parametrize(
    "setup, submission, expected",
    [
        (LOGGING, "raise_, (ValueError('boom'),)", ["Scheduled task error: ValueError: boom"]),
        (LOGGING, "raise_, (Outer.Boom('inner'),)", ["Scheduled task error: Outer.Boom: inner"]),
        (LOGGING, "raise_, (BadStr(),)", ["Scheduled task error: BadStr: <exception str() failed>"]),
        (LOGGING, "raise_, (ValueError('lone \\udc80'),)", ["Scheduled task error: ValueError: <exception str() failed>"]),
        (LOGGING, "raise_, (SystemExit(3),)", ["Scheduled task error: SystemExit: 3"]),
        (LOGGING, "raise_, (KeyError('k'),)", ["Scheduled task error: KeyError: 'k'"]),
        (LOGGING, "42", ["Scheduled task error: TypeError: 'int' object is not callable"]),
        (LOGGING, "len, (1, 2)", ["Scheduled task error: TypeError: len() takes exactly one argument (2 given)"]),
        ("quelm.init_logging(True)", "raise_, (ValueError('boom'),)", ["Scheduled task error: ValueError: boom"]),
        (LOGGING, "print, ('task',)", []),
        (LOGGING, "raise_, [ValueError('boom')]", ["Scheduled task error: ValueError: boom"]),
        (LOGGING, "raise_, (ValueError('boom'),), ['not', 'a', 'dict']", []),
        ("", "raise_, (ValueError('boom'),)", []),
    ],
)
def test_failing_task_outcome_is_logged_once_and_not_counted_as_failed(setup, submission, expected):
    result = run_python(TASK_OUTCOME.format(setup=setup, submission=submission))
    assert result.returncode == 0, result.stderr
    events, others = split_output(result.stdout)
    assert events == [("ERROR", "_quelm_engine::scheduler", message) for message in expected]
    assert [line for line in others if line != "task"] == ["done 0"]
    assert result.stderr == ""
