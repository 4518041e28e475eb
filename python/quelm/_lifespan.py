"""The ASGI lifespan protocol, run by the engine on its first event loop.

The engine starts it before it listens and ends it after the drain. An
application that does not speak the protocol (it raises on the lifespan
scope before answering the startup event) is served without it.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import time
import traceback
from typing import Any

# How often a wait on the loop looks up: a signal delivered to another thread
# (a loop's) runs its Python handler only when the main thread next does.
SIGNAL_CHECK_INTERVAL = 0.1
# How long a cancelled lifespan task is given to end before the loop stops.
CANCEL_WAIT = 1.0


class LifespanStartupFailed(RuntimeError):
    """The application's lifespan startup failed; ``run`` serves nothing."""

    def __init__(self, reason: str) -> None:
        super().__init__(f"Application startup failed: {reason}")
        self.reason = reason


class Lifespan:
    def __init__(self, app: Any, loop: asyncio.AbstractEventLoop) -> None:
        self._app = app
        self._loop = loop
        self.state: dict[str, Any] = {}
        self.supported = True
        # The traceback of what the application raised, for the debug log.
        self.error_traceback: str | None = None
        self._task: asyncio.Task[None] | None = None

    # --- called by the engine on its own thread; each call blocks until done ---

    def startup(self) -> str | None:
        """None once the application has started (or does not use the
        protocol); otherwise why its startup failed. An interrupt (Ctrl+C)
        while it waits cancels the startup and is raised."""
        future = asyncio.run_coroutine_threadsafe(self._startup(), self._loop)
        try:
            return _wait(future, None)
        except BaseException:
            future.cancel()
            self._cancel_and_wait()
            raise

    def shutdown(self, timeout: float) -> str | None:
        """None once the application has shut down; otherwise why not. An
        application that has not answered within ``timeout`` seconds is
        cancelled: the run must end."""
        if self._task is None or not self.supported:
            return None
        future = asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop)
        try:
            return _wait(future, timeout)
        except TimeoutError:
            return f"no answer within {timeout:g} s"
        finally:
            if not future.done():
                future.cancel()
                self._cancel_and_wait()

    # --- on the loop ---

    async def _startup(self) -> str | None:
        self._events: asyncio.Queue[dict[str, str]] = asyncio.Queue()
        self._started: asyncio.Future[str | None] = self._loop.create_future()
        self._stopped: asyncio.Future[str | None] = self._loop.create_future()
        scope = {"type": "lifespan", "asgi": {"version": "3.0", "spec_version": "2.0"}, "state": self.state}
        self._events.put_nowait({"type": "lifespan.startup"})
        self._task = self._loop.create_task(self._main(scope))
        return await self._started

    async def _shutdown(self) -> str | None:
        self._events.put_nowait({"type": "lifespan.shutdown"})
        return await self._stopped

    async def _main(self, scope: dict[str, Any]) -> None:
        try:
            await self._app(scope, self._receive, self._send)
        except BaseException as exc:
            # Kept before the futures settle: the engine reads it once they have.
            self.error_traceback = "".join(traceback.format_exception(exc)).rstrip("\n")
            if not self._started.done():
                # Raised before answering the startup: the protocol is not spoken.
                self.supported = False
                self._started.set_result(None)
            _settle(self._stopped, f"{type(exc).__name__}: {exc}")
            if not isinstance(exc, Exception):
                raise
        finally:
            _settle(self._started, None)
            _settle(self._stopped, None)

    def _cancel_and_wait(self) -> None:
        """Cancels the application's lifespan task and gives it CANCEL_WAIT
        seconds to end, so that it is not left pending when the loop stops."""
        try:
            asyncio.run_coroutine_threadsafe(self._cancel_task(), self._loop).result(CANCEL_WAIT * 2)
        except (TimeoutError, concurrent.futures.CancelledError):
            pass

    async def _cancel_task(self) -> None:
        if self._task is not None and not self._task.done():
            self._task.cancel()
            await asyncio.wait([self._task], timeout=CANCEL_WAIT)

    async def _receive(self) -> dict[str, str]:
        return await self._events.get()

    async def _send(self, message: dict[str, Any]) -> None:
        kind = message["type"]
        if kind == "lifespan.startup.complete":
            _settle(self._started, None)
        elif kind == "lifespan.startup.failed":
            _settle(self._started, message.get("message") or "startup failed")
        elif kind == "lifespan.shutdown.complete":
            _settle(self._stopped, None)
        elif kind == "lifespan.shutdown.failed":
            _settle(self._stopped, message.get("message") or "shutdown failed")


def _wait(future: concurrent.futures.Future[Any], timeout: float | None) -> Any:
    """The future's result, waited for in short steps so that the main
    thread's signal handlers run meanwhile; TimeoutError after ``timeout``
    seconds (None: no limit)."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        step = SIGNAL_CHECK_INTERVAL
        if deadline is not None:
            step = min(step, max(0.0, deadline - time.monotonic()))
        try:
            return future.result(timeout=step)
        except TimeoutError:
            if deadline is not None and time.monotonic() >= deadline:
                raise


def _settle(future: asyncio.Future[str | None], value: str | None) -> None:
    if not future.done():
        future.set_result(value)
