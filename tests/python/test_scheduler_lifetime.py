"""Lifetimes around TaskScheduler and NativeExecutor: worker threads start
with the object and end after shutdown or release, and the references a task
holds are given up once it has run."""

import gc
import json
import sys
import threading
import weakref

import pytest

from quelm._quelm_engine import TaskScheduler
from scheduler_support import WAIT
from support import run_python, wait_until


class Tracked:
    """An object whose death a weak reference can see."""

    def __call__(self, *args, **kwargs):
        return None


def raise_with(*args, **kwargs):
    raise ValueError("task failed")


@pytest.fixture
def nudge():
    # A reference dropped by a worker without the interpreter lock is freed
    # the next time the extension takes the lock; a no-op task on another
    # scheduler makes sure that happens while a test polls.
    other = TaskScheduler(1)

    def poke():
        other.submit(len, ((),))
        gc.collect()

    yield poke
    other.shutdown()


def released(ref, nudge) -> bool:
    def gone():
        nudge()
        return ref() is None

    return wait_until(gone, interval=0.005)


# Where the tracked object sits in a submission: (func, args, kwargs).
PLACES = {
    "as the callable": lambda obj: (obj, None, None),
    "in the arguments": lambda obj: (len, ([obj],), None),
    "in the keyword arguments": lambda obj: (lambda **k: None, None, {"k": obj}),
    "in a raising task": lambda obj: (raise_with, (obj,), {"again": obj}),
    "in arguments of the wrong type": lambda obj: (obj, [obj], None),
    "in keyword arguments of the wrong type": lambda obj: (obj, (obj,), [obj]),
    "as a non-callable": lambda obj: ([obj], None, None),
}


@pytest.mark.parametrize("place", list(PLACES))
def test_task_references_are_released_after_it_ran(place, nudge):
    scheduler = TaskScheduler(1)
    try:
        obj = Tracked()
        ref = weakref.ref(obj)
        scheduler.submit(*PLACES[place](obj))
        del obj
        assert wait_until(lambda: scheduler.stats()["tasks_completed"] == 1)
        assert released(ref, nudge)
    finally:
        scheduler.shutdown()


def test_a_refused_submission_keeps_no_reference():
    scheduler = TaskScheduler(1)
    try:
        obj = Tracked()
        ref = weakref.ref(obj)
        with pytest.raises(RuntimeError):
            scheduler.submit(obj, (obj,), {"k": obj}, priority="someday")
        with pytest.raises(TypeError):
            scheduler.submit(obj, (obj,), {"k": obj}, priority=obj)
        del obj
        assert ref() is None
    finally:
        scheduler.shutdown()


def test_scheduler_referenced_by_its_own_task_is_freed(nudge):
    # Each instance holds a reference to its heap type; the type's count
    # comes back only once every instance has been freed.
    gc.collect()
    before = sys.getrefcount(TaskScheduler)
    ran = threading.Event()
    for _ in range(5):
        scheduler = TaskScheduler(1)
        ran.clear()
        scheduler.submit(lambda s: ran.set(), (scheduler,))
        cycle = [scheduler]
        cycle.append(cycle)
        assert ran.wait(WAIT)
        del scheduler, cycle

    def freed():
        nudge()
        return sys.getrefcount(TaskScheduler) == before

    assert wait_until(freed, interval=0.005)


WORKER_THREADS = """
    import json, os
    from quelm import TaskScheduler
    from scheduler_support import worker_names
    from support import wait_until

    seen = {"start": worker_names()}
    scheduler = TaskScheduler(3)
    wait_until(lambda: len(worker_names()) == 3)
    seen["three"] = worker_names()
    scheduler.shutdown()
    seen["three ended"] = wait_until(lambda: worker_names() == [])
    default = TaskScheduler()
    expected = 2 * os.process_cpu_count()
    wait_until(lambda: len(worker_names()) == expected)
    seen["default"] = len(worker_names()) == expected
    default.shutdown()
    seen["default ended"] = wait_until(lambda: worker_names() == [])
    print(json.dumps(seen))
"""


def test_workers_are_named_threads_that_end_after_shutdown():
    result = run_python(WORKER_THREADS)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "start": [],
        "three": ["quelm-worker-0", "quelm-worker-1", "quelm-worker-2"],
        "three ended": True,
        "default": True,
        "default ended": True,
    }


# The two workers are held while the scheduler is released, so a release
# that waited for its workers with the interpreter lock held would never
# return: the child's timeout bounds that.
RELEASE_WITHOUT_SHUTDOWN = """
    import gc, json
    from quelm import TaskScheduler
    from scheduler_support import hold_workers, worker_names
    from support import wait_until

    scheduler = TaskScheduler(2)
    released = hold_workers(scheduler, 2, priority="high")
    ran = []
    for index in range(50):
        scheduler.submit(ran.append, (index,), priority=["low", "normal", "high"][index % 3])
    del scheduler
    gc.collect()
    released.set()
    all_ran = wait_until(lambda: len(ran) == 50)
    print(json.dumps([all_ran, sorted(ran) == list(range(50)), wait_until(lambda: worker_names() == [])]))
"""


def test_releasing_a_scheduler_runs_its_queued_tasks_then_ends_its_workers():
    result = run_python(RELEASE_WITHOUT_SHUTDOWN)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [True, True, True]


IDLE_RELEASE = """
    import gc, json
    from quelm import TaskScheduler
    from scheduler_support import worker_names
    from support import wait_until

    scheduler = TaskScheduler(4)
    started = wait_until(lambda: len(worker_names()) == 4)
    del scheduler
    gc.collect()
    print(json.dumps([started, wait_until(lambda: worker_names() == [])]))
"""


def test_releasing_an_idle_scheduler_ends_its_workers():
    result = run_python(IDLE_RELEASE)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [True, True]


# A task running when the interpreter exits: the exit lets it finish before
# the interpreter finalizes, and the tasks still queued are dropped. Left to
# the finalization, the worker would be ended where it asked for the GIL
# back, mid-task, and its native frames would drop Python references
# without the GIL while the interpreter collects (a crash now and then).
RUNNING_AT_EXIT = """
    import sys, threading, time
    from quelm import TaskScheduler

    started = threading.Event()

    def task(label):
        started.set()
        time.sleep(0.2)  # the GIL given up, as the exit begins
        kept = [object() for _ in range(1000)]
        sys.stdout.write(f"{{label}} {{len(kept)}}\\n")
        sys.stdout.flush()

    scheduler = TaskScheduler({workers})
    for label in ("first", "second", "third"):
        scheduler.submit(task, (label,))
    started.wait(10)
    {end}
"""


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("end", ["scheduler.shutdown()", "pass", "del scheduler"])
def test_a_task_running_at_exit_finishes_and_the_process_ends_cleanly(workers, end):
    result = run_python(RUNNING_AT_EXIT.format(workers=workers, end=end))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    # What was running finished; nothing ran twice or only half.
    assert lines, "the task running at exit did not finish"
    assert len(lines) == len(set(lines))
    assert all(line in ("first 1000", "second 1000", "third 1000") for line in lines), lines


EXECUTOR_THREADS = """
    import gc, json
    from quelm import NativeExecutor
    from scheduler_support import thread_count
    from support import wait_until

    before = thread_count()
    executor = NativeExecutor(3)
    started = thread_count() - before
    answer = executor.run(pow, (2, 10))
    del executor
    gc.collect()
    print(json.dumps([started >= 3, answer, wait_until(lambda: thread_count() == before)]))
"""


def test_releasing_an_executor_stops_its_threads():
    result = run_python(EXECUTOR_THREADS)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [True, 1024, True]


NEVER_RUN = """
    import gc, json, weakref
    from quelm import TaskScheduler
    from scheduler_support import worker_names
    from support import wait_until

    class Tracked:
        pass

    scheduler = TaskScheduler(2)
    # Named once running: wait for both names before waiting for none.
    started = wait_until(lambda: len(worker_names()) == 2)
    scheduler.shutdown()
    ended = wait_until(lambda: worker_names() == [])
    obj = Tracked()
    ref = weakref.ref(obj)
    refused = []
    for priority in ["low", "critical"]:
        for submit in [lambda: scheduler.submit(len, ([obj],), priority=priority),
                       lambda: scheduler.submit(obj, None, {"k": obj}, priority=priority)]:
            try:
                submit()
            except RuntimeError as exc:
                refused.append(str(exc))
    del obj, submit
    kept = ref() is not None
    print(json.dumps([started, ended, refused, kept, scheduler.stats()["tasks_submitted"]]))
"""


# Nothing is accepted that no worker would run: once the workers have ended
# a submission is refused, and what it was given is not kept.
def test_submissions_after_the_workers_ended_are_refused_and_hold_nothing():
    result = run_python(NEVER_RUN)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [True, True, ["cannot schedule new tasks after shutdown"] * 4, False, 0]


# Address space capped so that thread stacks run out after a few hundred
# threads: construction then meets a real thread start failure.
UNBUILDABLE = """
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    import json
    from quelm import NativeExecutor, TaskScheduler
    from scheduler_support import thread_count
    from support import wait_until

    before = thread_count()
    try:
        {make}
        outcome = ["built"]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps(outcome + [wait_until(lambda: thread_count() == before)]))
"""


@pytest.mark.no_sanitizer  # an address-space cap: the sanitizer reserves terabytes of shadow memory
@pytest.mark.parametrize(
    "make, error, prefix",
    [
        ("TaskScheduler(2**64 - 1)", None, "Failed to spawn scheduler worker thread"),
        ("TaskScheduler(100_000)", None, "Failed to spawn scheduler worker thread"),
        ("NativeExecutor(2**64 - 1)", "RuntimeError", ""),
        ("NativeExecutor(100_000)", "RuntimeError", ""),
    ],
)
def test_a_pool_that_cannot_start_its_threads_is_refused(make, error, prefix):
    result = run_python(UNBUILDABLE.format(make=make))
    assert result.returncode == 0, result.stderr
    name, message, threads_gone = json.loads(result.stdout)
    assert name == (error or name) and name != "built"
    assert message.startswith(prefix)
    # Threads that did start do not linger.
    assert threads_gone
