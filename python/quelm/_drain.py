"""The end of the drain: the application's requests still running are ended.

By then their connections are gone (their receive() has been given
http.disconnect, their send() raises ClientDisconnected). A task is given a
moment to end on its own, then cancelled; one that swallows the
cancellation is cancelled again, up to a fixed number of times. The run
ends whatever the tasks do: the engine waits a bounded time for each loop.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import time
from typing import Any

from quelm._lifespan import SIGNAL_CHECK_INTERVAL


def end_tasks(loops: list[tuple[asyncio.AbstractEventLoop, Any]], grace: float, cancellations: int) -> list[int]:
    """Ends the tasks in each loop's ``live`` collection (loop, live) and
    waits for it: ``grace`` seconds before the first cancellation and after
    each. Returns, per loop, how many tasks were still running at the end;
    -1 for a loop that never ran the request (one that its application
    blocks)."""
    futures = [asyncio.run_coroutine_threadsafe(_end(live, grace, cancellations), loop) for loop, live in loops]
    # The loops work at once; a margin on top for a busy loop's lag.
    deadline = time.monotonic() + grace * (cancellations + 1) + grace
    while True:
        left = deadline - time.monotonic()
        done, pending = concurrent.futures.wait(futures, timeout=min(SIGNAL_CHECK_INTERVAL, max(0.0, left)))
        if not pending or left <= 0:
            break
    outcome = []
    for future in futures:
        if future.done() and not future.cancelled() and future.exception() is None:
            outcome.append(future.result())
        else:
            future.cancel()
            outcome.append(-1)
    return outcome


async def _end(live: Any, grace: float, cancellations: int) -> int:
    tasks = [task for task in list(live) if not task.done()]
    for attempt in range(cancellations + 1):
        if not tasks:
            return 0
        if attempt > 0:
            for task in tasks:
                task.cancel()
        _, still = await asyncio.wait(tasks, timeout=grace)
        tasks = list(still)
    return len(tasks)
