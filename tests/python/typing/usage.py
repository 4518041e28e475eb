"""Code as users write it against quelm, checked by mypy --strict in
test_typing.py (never run): each line is a use the stub must allow."""

import asyncio
import socket
from concurrent.futures import Future, as_completed, wait

from quelm import (
    MetricsCollector,
    NativeExecutor,
    NativeSerde,
    PoolExecutor,
    PyCancellationToken,
    PyExecutionGraph,
    QuelmBuffer,
    TaskScheduler,
)


def buffers(serde: NativeSerde, sock: socket.socket) -> bytes:
    buf: QuelmBuffer = serde.serialize_to_buffer({"a": 1}, "msgpack")
    view = memoryview(buf)
    sock.sendall(buf)
    return bytes(view) + buf.to_bytes()


def graph() -> str:
    g = PyExecutionGraph()
    g.add_query_node("a", "A", "select 1")
    g.add_python_fallback_node("b", "B")
    g.add_edge("a", "b")
    g.add_edge(from_="a", to="b")
    g.add_root("a")
    return g.execute()


def square(x: int) -> int:
    return x * x


def pool() -> list[int]:
    with PoolExecutor(max_workers=2) as executor:
        future: Future[int] = executor.submit(square, 3)
        done, _ = wait([future])
        firsts = [f.result() for f in as_completed(done)]
        return firsts + list(executor.map(square, range(4)))


async def in_executor() -> int:
    loop = asyncio.get_running_loop()
    with PoolExecutor() as executor:
        return await loop.run_in_executor(executor, square, 4)


def scheduler_and_metrics() -> int:
    scheduler = TaskScheduler(2)
    token = PyCancellationToken()
    scheduler.submit(print, ("hello",), None, "high")
    scheduler.shutdown()
    collector = MetricsCollector()
    collector.increment_event_loop_lag(5)
    pow_result: int = NativeExecutor(2).run(pow, (2, 10))
    return scheduler.stats()["tasks_completed"] + collector.event_loop_lag_ns + int(token.is_cancelled()) + pow_result
