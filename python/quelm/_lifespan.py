"""The ASGI lifespan protocol, run by the engine on its first event loop.

The engine starts it before it listens and ends it after the drain. An
application that does not speak the protocol (it raises on the lifespan
scope before answering the startup event) is served without it.
"""

from __future__ import annotations

import asyncio
import traceback
from typing import Any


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
        protocol); otherwise why its startup failed."""
        return asyncio.run_coroutine_threadsafe(self._startup(), self._loop).result()

    def shutdown(self) -> str | None:
        """None once the application has shut down; otherwise why not."""
        if self._task is None or not self.supported:
            return None
        return asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop).result()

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


def _settle(future: asyncio.Future[str | None], value: str | None) -> None:
    if not future.done():
        future.set_result(value)
