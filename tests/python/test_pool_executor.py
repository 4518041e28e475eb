"""quelm.PoolExecutor beside concurrent.futures.ThreadPoolExecutor: the same
cases run against both, so it behaves as the executor users already know."""

import asyncio
import concurrent.futures as cf
import gc
import threading
import weakref

import pytest

from quelm import PoolExecutor
from scheduler_support import WAIT
from support import run_python, wait_until

WORKERS = 2
EXECUTORS = [PoolExecutor, cf.ThreadPoolExecutor]


@pytest.fixture(params=EXECUTORS, ids=lambda cls: cls.__name__)
def make(request):
    made = []

    def make(workers: int = WORKERS):
        executor = request.param(max_workers=workers)
        made.append(executor)
        return executor

    yield make
    for executor in made:
        executor.shutdown(wait=True)


class Boom(Exception):
    pass


class Interrupt(BaseException):
    pass


def raise_(exc):
    raise exc


def echo(*args, **kwargs):
    return args, kwargs


def blockers(executor, count: int) -> tuple[threading.Event, list]:
    """`count` futures each holding a worker until the event is set; returns
    once all have started."""
    started = threading.Semaphore(0)
    gate = threading.Event()

    def hold():
        started.release()
        return gate.wait(WAIT)

    futures = [executor.submit(hold) for _ in range(count)]
    for _ in range(count):
        assert started.acquire(timeout=WAIT)
    return gate, futures


# --- submit and its future ---------------------------------------------------


@pytest.mark.parametrize(
    "call, expected",
    [
        ((echo,), ((), {})),
        ((echo, 1, "two"), ((1, "two"), {})),
        ((echo, 1), ((1,), {})),
        ((pow, 2, 10), 1024),
        ((sorted, [3, 1, 2]), [1, 2, 3]),
        ((len, ()), 0),
        ((type(None),), None),
    ],
)
def test_submit_returns_a_future_with_the_result(make, call, expected):
    future = make().submit(*call)
    assert isinstance(future, cf.Future)
    assert future.result(timeout=WAIT) == expected
    assert (future.done(), future.cancelled(), future.running(), future.exception()) == (True, False, False, None)


def test_keyword_arguments_reach_the_callable(make):
    future = make().submit(echo, 1, key=[2], fn="not the callable")
    assert future.result(timeout=WAIT) == ((1,), {"key": [2], "fn": "not the callable"})


@pytest.mark.parametrize("exc", [Boom("x"), ValueError("v"), Interrupt("b"), SystemExit(3)])
def test_exceptions_reach_the_future(make, exc):
    future = make().submit(raise_, exc)
    with pytest.raises(type(exc)) as info:
        future.result(timeout=WAIT)
    assert info.value is exc
    assert future.exception(timeout=WAIT) is exc
    assert future.done() and not future.cancelled()


def test_callbacks_run_once_whether_added_before_or_after_the_end(make):
    executor = make()
    gate, _ = blockers(executor, WORKERS)
    calls = []
    future = executor.submit(pow, 3, 2)
    future.add_done_callback(lambda f: calls.append(("before", f.result())))
    gate.set()
    assert future.result(timeout=WAIT) == 9
    future.add_done_callback(lambda f: calls.append(("after", f.result())))
    cf.wait([future], timeout=WAIT)
    assert sorted(calls) == [("after", 9), ("before", 9)]


def test_a_queued_future_can_be_cancelled_and_never_runs(make):
    executor = make()
    gate, held = blockers(executor, WORKERS)
    ran = []
    future = executor.submit(ran.append, 1)
    assert future.cancel()
    assert future.cancelled() and future.done()
    gate.set()
    after = executor.submit(ran.append, 2)
    after.result(timeout=WAIT)
    cf.wait(held, timeout=WAIT)
    with pytest.raises(cf.CancelledError):
        future.result(timeout=WAIT)
    assert ran == [2]


def test_a_running_future_cannot_be_cancelled(make):
    executor = make()
    gate, held = blockers(executor, 1)
    assert not held[0].cancel()
    assert held[0].running()
    gate.set()
    assert held[0].result(timeout=WAIT) is True


# Many short tasks, each waited for at once from the submitting thread and
# from another: a wait that starts as the worker finishes must still wake.
@pytest.mark.parametrize("how", ["result", "wait", "as_completed", "callback"])
def test_waits_racing_the_end_of_a_task_always_wake(make, how):
    executor = make()
    rounds = 3000
    for i in range(rounds):
        future = executor.submit(int, i)
        if how == "result":
            assert future.result(timeout=WAIT) == i
        elif how == "wait":
            done, _ = cf.wait([future], timeout=WAIT)
            assert done == {future}
        elif how == "as_completed":
            assert [f.result() for f in cf.as_completed([future], timeout=WAIT)] == [i]
        else:
            event = threading.Event()
            future.add_done_callback(lambda f: event.set())
            assert event.wait(WAIT)


def test_submitters_and_waiters_on_many_threads(make):
    executor = make(4)
    per_thread, threads_n = 2000, 4
    results = [None] * threads_n
    failures = []

    def submitter(t):
        try:
            futures = [executor.submit(pow, t, i, 1_000_003) for i in range(per_thread)]
            results[t] = [f.result(timeout=WAIT) for f in futures]
        except BaseException as exc:  # reported below
            failures.append(exc)

    threads = [threading.Thread(target=submitter, args=(t,)) for t in range(threads_n)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    assert failures == []
    assert results == [[pow(t, i, 1_000_003) for i in range(per_thread)] for t in range(threads_n)]


class Tracked:
    def __call__(self, *args, **kwargs):
        return Tracked()


# Once a future is settled and dropped, nothing of the call stays alive:
# the callable, its arguments, its result or its exception.
@pytest.mark.parametrize("outcome", ["result", "exception", "cancelled"])
def test_nothing_of_a_call_outlives_it(make, outcome):
    executor = make()
    gate, held = blockers(executor, WORKERS)
    func, arg, kwarg = Tracked(), Tracked(), Tracked()
    refs = [weakref.ref(func), weakref.ref(arg), weakref.ref(kwarg)]
    target = (lambda *a, **k: raise_(Boom(func))) if outcome == "exception" else func
    future = executor.submit(target, arg, k=kwarg)
    if outcome == "cancelled":
        assert future.cancel()
    gate.set()
    cf.wait(held, timeout=WAIT)
    cf.wait([future], timeout=WAIT)
    if outcome == "result":
        refs.append(weakref.ref(future.result()))
    del func, arg, kwarg, target, future
    assert wait_until(lambda: gc.collect() >= 0 and all(ref() is None for ref in refs))


def test_many_calls_leave_no_objects_behind(make):
    executor = make()

    def batch():
        futures = [executor.submit(echo, i, k=[i]) for i in range(2000)]
        return [f.result(timeout=WAIT) for f in futures]

    batch()  # warm-up: caches, thread states
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(5):
        batch()
    gc.collect()
    assert len(gc.get_objects()) - before < 200


# --- map ------------------------------------------------------------------------


@pytest.mark.parametrize("iterables", [(range(50),), (range(10), range(5, 100)), ([],)])
def test_map_keeps_order(make, iterables):
    assert list(make().map(echo, *iterables, timeout=WAIT)) == list(map(echo, *iterables))


def test_map_raises_the_first_exception_in_order(make):
    results = make().map(lambda x: 10 // x, [5, 2, 0, 1], timeout=WAIT)
    assert next(results) == 2
    assert next(results) == 5
    with pytest.raises(ZeroDivisionError):
        next(results)


# --- shutdown ------------------------------------------------------------------


@pytest.mark.parametrize("wait", [True, False])
def test_submissions_after_shutdown_are_refused_and_hold_nothing(make, wait):
    executor = make()
    executor.submit(int).result(timeout=WAIT)
    executor.shutdown(wait=wait)

    class Tracked:
        pass

    func, arg = Tracked(), Tracked()
    refs = [weakref.ref(func), weakref.ref(arg)]
    with pytest.raises(RuntimeError, match="^cannot schedule new futures after shutdown$"):
        executor.submit(func, arg)
    del func, arg
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


def test_shutdown_waits_for_every_accepted_callable(make):
    executor = make()
    gate, held = blockers(executor, WORKERS)
    queued = [executor.submit(pow, 2, i) for i in range(200)]
    releaser = threading.Thread(target=gate.set)
    releaser.start()
    executor.shutdown(wait=True)
    releaser.join()
    assert all(f.done() for f in held + queued)
    assert [f.result() for f in queued] == [2**i for i in range(200)]


def test_cancel_futures_cancels_what_has_not_started(make):
    executor = make()
    gate, held = blockers(executor, WORKERS)
    ran = []
    queued = [executor.submit(ran.append, i) for i in range(50)]
    executor.shutdown(wait=False, cancel_futures=True)
    gate.set()
    executor.shutdown(wait=True)
    assert [f.result(timeout=0) for f in held] == [True] * WORKERS
    assert all(f.cancelled() for f in queued)
    assert ran == []
    if isinstance(executor, PoolExecutor):
        # Its waiters are told too (ThreadPoolExecutor leaves wait() and
        # as_completed() on these futures to their timeouts).
        done, not_done = cf.wait(queued, timeout=WAIT)
        assert (len(done), not_done) == (len(queued), set())


def test_context_manager_shuts_down_waiting(make):
    executor = make()
    with executor as entered:
        assert entered is executor
        futures = [executor.submit(pow, 3, i) for i in range(100)]
    assert all(f.done() for f in futures)
    with pytest.raises(RuntimeError):
        executor.submit(int)


def test_shutdown_with_wait_from_one_of_its_own_workers_raises(make):
    executor = make()

    def inner():
        executor.shutdown(wait=True)

    with pytest.raises(RuntimeError):
        executor.submit(inner).result(timeout=WAIT)


@pytest.mark.parametrize("workers", [0, -1])
def test_a_pool_without_workers_is_refused(workers):
    for cls in EXECUTORS:
        with pytest.raises(ValueError, match="max_workers must be greater than 0"):
            cls(max_workers=workers)


# --- asyncio ---------------------------------------------------------------------


def test_serves_run_in_executor(make):
    executor = make()

    async def main():
        loop = asyncio.get_running_loop()
        results = await asyncio.gather(*(loop.run_in_executor(executor, pow, 2, i) for i in range(200)))
        with pytest.raises(Boom):
            await loop.run_in_executor(executor, raise_, Boom())
        return results

    assert asyncio.run(main()) == [2**i for i in range(200)]


# --- the process's end -------------------------------------------------------------

EXIT_WITHOUT_SHUTDOWN = """
    import threading
    from quelm import PoolExecutor

    executor = PoolExecutor(2)
    lock = threading.Lock()
    done = []

    def task(i):
        with lock:
            done.append(i)
            if len(done) == 500:
                print("all ran", flush=True)

    for i in range(500):
        executor.submit(task, i)
"""


def test_work_accepted_before_exit_is_finished():
    result = run_python(EXIT_WITHOUT_SHUTDOWN)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "all ran\n"
