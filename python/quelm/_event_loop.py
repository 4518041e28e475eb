"""The kind of event loop the engine serves on (``--loop``).

The engine makes its loops with ``asyncio.new_event_loop()``, so the event
loop policy in force when it runs decides their kind. ``auto`` is the
standard loop: it measured faster than uvloop under this engine, whose
native side does the socket work uvloop would speed up. ``auto`` leaves a
policy that the program installed before ``serve()`` in force.
"""

from __future__ import annotations

import asyncio


def use_loop(kind: str) -> None:
    """Installs the policy whose loops are of ``kind`` ("auto", "asyncio"
    or "uvloop") for the engine to make."""
    if kind == "uvloop":
        try:
            import uvloop
        except ImportError:
            raise RuntimeError("the uvloop event loop needs the uvloop package (pip install uvloop)") from None
        asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    elif kind == "asyncio":
        asyncio.set_event_loop_policy(None)
