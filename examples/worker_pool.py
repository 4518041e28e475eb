"""TaskScheduler, PyCancellationToken and NativeExecutor in one short run.

- CPU-bound work that lets go of the GIL (hashlib over 1 MiB blocks) spread
  over the pool's native worker threads;
- I/O-bound callables (sleeps) at different priorities;
- a long job that polls a cancellation token and stops when cancelled;
- NativeExecutor calling a function on the calling thread.

Run it with `.venv/bin/python examples/worker_pool.py`.
"""

import hashlib
import threading
import time

from quelm import NativeExecutor, PyCancellationToken, TaskScheduler

BLOCKS = 64


def main() -> None:
    scheduler = TaskScheduler(workers=4)
    lock = threading.Lock()
    digests: list[bytes] = []
    order: list[str] = []
    all_done = threading.Event()

    def hash_block(index: int) -> None:
        digest = hashlib.sha256(index.to_bytes(4, "big") * (1 << 18)).digest()
        with lock:
            digests.append(digest)
            if len(digests) == BLOCKS:
                all_done.set()

    started = time.perf_counter()
    for index in range(BLOCKS):
        scheduler.submit(hash_block, (index,))
    all_done.wait(30)
    print(f"hashed {len(digests)} MiB on the pool in {time.perf_counter() - started:.3f} s")

    # Priorities decide which waiting task goes next; each sleep lets go of the GIL.
    def io_call(name: str) -> None:
        time.sleep(0.01)
        with lock:
            order.append(name)

    for name, priority in [("low", "low"), ("normal", "normal"), ("critical", "critical"), ("high", "high")]:
        scheduler.submit(io_call, (name,), priority=priority)

    token = PyCancellationToken()
    stopped = threading.Event()

    def long_job(token: PyCancellationToken) -> None:
        while not token.is_cancelled():
            time.sleep(0.005)
        stopped.set()

    scheduler.submit(long_job, (token,))
    time.sleep(0.05)
    token.cancel()
    print(f"long job stopped after cancel: {stopped.wait(5)}")

    deadline = time.monotonic() + 10
    while scheduler.stats()["tasks_completed"] < BLOCKS + 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    print(f"I/O calls finished: {sorted(order)}")
    print(f"stats: {scheduler.stats()}")
    scheduler.shutdown()

    executor = NativeExecutor(max_workers=2)
    caller = executor.run(threading.get_ident, ())
    print(f"executor: pow(2, 10) = {executor.run(pow, (2, 10))}; same thread: {caller == threading.get_ident()}")


if __name__ == "__main__":
    main()
