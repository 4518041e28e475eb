"""NativeQueue lifetime: instances are freed, also from reference cycles,
and repeated calls leave no Python objects behind."""

import gc
import sys
import time
import tracemalloc

from quelm._quelm_engine import NativeQueue
from queue_jobs import dead_letter, push

Py_TPFLAGS_HEAPTYPE = 1 << 9


def test_queue_held_in_a_reference_cycle_is_freed():
    # Each instance holds a reference to its heap type; the type's count
    # comes back only when every instance has been freed.
    assert NativeQueue.__flags__ & Py_TPFLAGS_HEAPTYPE
    gc.collect()
    before = sys.getrefcount(NativeQueue)
    for index in range(20):
        queue = NativeQueue(capacity=8)
        dead_letter(queue, f"dead{index}")
        push(queue, "waiting", payload=b"x" * 1000)
        push(queue, "later", run_at=time.time() + 3600)
        cycle = [queue]
        cycle.append(cycle)
    del queue, cycle
    gc.collect()
    assert sys.getrefcount(NativeQueue) == before


def test_repeated_calls_keep_no_python_objects():
    queue = NativeQueue(dlq_retention=4)
    payload = bytes(2048)

    def round_trip(index):
        push(queue, f"j{index}", payload=payload, max_attempts=1, trace_id="t", priority="high")
        push(queue, f"k{index}", payload=payload)
        jobs = queue.dequeue(["q", "missing"], 2)
        queue.complete(jobs[1]["id"])
        queue.fail(jobs[0]["id"], "error text")
        queue.retry_dead_letter(jobs[0]["id"])
        queue.dequeue(["q"], 1)
        queue.fail(jobs[0]["id"], "again")
        return queue.stats(), queue.get_dead_letter("q", 10), queue.watermark_state()

    for index in range(50):
        round_trip(index)
    gc.collect()
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        for index in range(50, 1050):
            round_trip(index)
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # A leaked job dictionary or payload per round would exceed 2 MB.
    assert end - start < 256 * 1024
