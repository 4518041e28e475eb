"""PoolExecutor: a concurrent.futures.Executor on the native worker pool.

Callables run on the pool of TaskScheduler; each submission returns a
concurrent.futures.Future, so the executor serves everything that takes one:
concurrent.futures.wait and as_completed, Executor.map, asyncio's
loop.run_in_executor and asyncio.wrap_future.
"""

from __future__ import annotations

import atexit
import threading
import weakref
from collections.abc import Callable
from concurrent.futures import Executor, Future
from concurrent.futures._base import CANCELLED, CANCELLED_AND_NOTIFIED, FINISHED, PENDING, RUNNING
from typing import Any, ParamSpec, TypeVar

from quelm._quelm_engine import TaskScheduler

__all__ = ["PoolExecutor"]

_P = ParamSpec("_P")
_T = TypeVar("_T")

_DONE_STATES = (CANCELLED, CANCELLED_AND_NOTIFIED, FINISHED)
_CANCELLED_STATES = (CANCELLED, CANCELLED_AND_NOTIFIED)


class _PoolFuture(Future[Any]):
    """A Future whose condition is made on first use.

    Making a threading.Condition per future was most of a tiny task's cost,
    and most futures are only ever read once done. Until a thread waits on
    the future, adds a callback or cancels it (each goes through
    `_condition`), the worker settles it without the lock; see
    src/binding/scheduler/future_task.cpp for why that is safe. Reads of a
    state that cannot change again need no lock either.
    """

    def __init__(self) -> None:
        # Future.__init__ without its Condition.
        self._state = PENDING
        self._result = None
        self._exception = None
        self._waiters = []
        self._done_callbacks: list[Callable[[Future[Any]], object]] = []

    @property
    def _condition(self) -> threading.Condition:  # type: ignore[override]
        try:
            return self.__dict__["_cond"]  # type: ignore[no-any-return]
        except KeyError:
            # One dict operation under the GIL: threads racing here share
            # whichever condition landed first.
            return self.__dict__.setdefault("_cond", threading.Condition())  # type: ignore[no-any-return]

    def cancel(self) -> bool:
        # Running and finished futures stay out of reach of cancel (a state
        # read as RUNNING can only have moved on to FINISHED).
        if self._state in (RUNNING, FINISHED):
            return False
        return super().cancel()

    def done(self) -> bool:
        return self._state in _DONE_STATES

    def cancelled(self) -> bool:
        return self._state in _CANCELLED_STATES

    def running(self) -> bool:
        return self._state == RUNNING

    def result(self, timeout: float | None = None) -> Any:
        if self._state == FINISHED and self._exception is None:
            return self._result
        return super().result(timeout)

    def exception(self, timeout: float | None = None) -> BaseException | None:
        if self._state == FINISHED:
            return self._exception
        return super().exception(timeout)


class PoolExecutor(Executor):
    """An Executor whose workers are the native pool's threads.

    `max_workers` is the number of worker threads (None: twice the
    processors this process may run on). Unlike ThreadPoolExecutor, every
    worker starts at once. Tasks are taken by each worker from its own share
    oldest first; idle workers take work from the others.
    """

    def __init__(self, max_workers: int | None = None) -> None:
        if max_workers is not None and max_workers <= 0:
            raise ValueError("max_workers must be greater than 0")
        self._scheduler = TaskScheduler(max_workers)
        self._submit_future = self._scheduler._submit_future
        self._shutdown_lock = threading.Lock()
        _open_executors.add(self)

    def submit(self, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs) -> Future[_T]:
        future = _PoolFuture()
        try:
            self._submit_future(future, fn, args, kwargs or None)
        except RuntimeError:
            raise RuntimeError("cannot schedule new futures after shutdown") from None
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """Refuses new work; with cancel_futures, cancels the futures whose
        callables have not started; with wait, returns once every callable
        accepted has run (or its future was cancelled) and the workers have
        ended. Without wait, the cancellations land as the workers reach
        them, each before its callable would have started."""
        with self._shutdown_lock:
            if cancel_futures:
                self._scheduler._cancel_queued()
            self._scheduler.shutdown()
        if wait:
            self._scheduler._wait_until_ended()


# Like ThreadPoolExecutor's workers, work accepted before the interpreter
# exits is finished first (a worker that asked for the GIL after that would
# only be stopped), so executors still open are shut down, waiting, at exit.
_open_executors: weakref.WeakSet[PoolExecutor] = weakref.WeakSet()


@atexit.register
def _shut_down_open_executors() -> None:
    for executor in list(_open_executors):
        executor.shutdown(wait=True)
