"""Small steps shared by the NativeQueue tests: moving one job through its
life cycle and reading wall-clock windows around a call."""

import time

# Every key a job dictionary can carry, in the order the dictionary keeps.
JOB_KEYS = [
    "id",
    "queue",
    "job_class",
    "payload",
    "priority",
    "status",
    "attempts",
    "max_attempts",
    "retry_delay",
    "scheduled_at",
    "run_at",
    "started_at",
    "completed_at",
    "failed_at",
    "error",
    "trace_id",
    "priority_name",
]
ALWAYS_PRESENT = JOB_KEYS[:10]
# Always present too, after the optional keys: the priority's word.
LAST = JOB_KEYS[-1:]

# Job times are float seconds near 1.8e9: one unit in the last place is about
# 0.24 us, and the engine rounds its reading its own way.
CLOCK_SLACK = 1e-5


def push(queue, job_id, name="q", **fields) -> str:
    """Enqueue a job and return the outcome text."""
    return queue.enqueue(job_id, name, "Job", **fields)["status"]


def take(queue, job_id, name="q") -> dict:
    """Hand out exactly one job from `name` and check it is `job_id`."""
    jobs = queue.dequeue([name], 1)
    assert [job["id"] for job in jobs] == [job_id]
    return jobs[0]


def dead_letter(queue, job_id, name="q", error="boom", **fields) -> None:
    """Send a job straight to the dead-letter store of `name` (which must
    hold no other waiting job)."""
    assert push(queue, job_id, name, max_attempts=1, **fields) in ("ok", "backpressure")
    take(queue, job_id, name)
    assert queue.fail(job_id, error) is True


def next_tick() -> None:
    """Wait until the wall clock has visibly moved, so that the next job gets
    a later creation time than every job made before."""
    start = time.time()
    while time.time() < start + 4e-6:
        pass


class Window:
    """Wall-clock readings taken before and after a block of calls."""

    def __enter__(self):
        self.before = time.time()
        return self

    def __exit__(self, *exc):
        self.after = time.time()
        return False

    def holds(self, value: float, offset: float = 0.0) -> bool:
        """Whether `value` is a clock reading taken inside the window, moved
        by `offset` seconds."""
        return self.before + offset - CLOCK_SLACK <= value <= self.after + offset + CLOCK_SLACK


def ids(jobs):
    """The ids of job dictionaries, in order."""
    return [job["id"] for job in jobs]
