"""A plain-Python job queue with NativeQueue's methods and result shapes,
written as the yardstick of bench/queue.py.

Per queue a bounded FIFO (a deque with a capacity check) that dequeue
empties into a heap; dicts for the jobs handed out, capped deques for the
completed history and the dead letters, a heap for delayed jobs. One lock
around every method, as NativeQueue holds its mutex. Idiomatic code, neither
slowed down nor tuned for speed.
"""

import heapq
import itertools
import math
import threading
import time
from collections import deque
from dataclasses import dataclass

PRIORITIES = {"low": 0, "normal": 1, "high": 2, "critical": 3}
COMPLETED_KEPT = 1000


@dataclass(slots=True)
class Job:
    id: str
    queue: str
    job_class: str
    payload: bytes = b""
    priority: int = 1
    status: str = "pending"
    attempts: int = 0
    max_attempts: int = 3
    retry_delay: float = 30.0
    scheduled_at: float = 0.0
    run_at: float | None = None
    started_at: float | None = None
    completed_at: float | None = None
    failed_at: float | None = None
    error: str | None = None
    trace_id: str | None = None

    def to_dict(self) -> dict:
        """A snapshot with the keys in NativeQueue's order, unset optional fields left out."""
        job = {
            "id": self.id,
            "queue": self.queue,
            "job_class": self.job_class,
            "payload": self.payload,
            "priority": self.priority,
            "status": self.status,
            "attempts": self.attempts,
            "max_attempts": self.max_attempts,
            "retry_delay": self.retry_delay,
            "scheduled_at": self.scheduled_at,
        }
        for name in ("run_at", "started_at", "completed_at", "failed_at", "error", "trace_id"):
            value = getattr(self, name)
            if value is not None:
                job[name] = value
        return job


def watermark(ratio: float, capacity: int) -> int:
    if math.isnan(ratio):
        return 0
    return int(capacity * min(max(ratio, 0.0), 1.0))


@dataclass(slots=True)
class Config:
    capacity: int
    high_watermark: int
    dlq_retention: int
    dlq_ttl_secs: int

    @classmethod
    def build(cls, capacity, hwm_ratio, lwm_ratio, dlq_retention, dlq_ttl_secs) -> "Config":
        return cls(capacity, watermark(hwm_ratio, capacity), dlq_retention, dlq_ttl_secs)

    def state(self, depth: int) -> str:
        if depth >= self.capacity:
            return "full"
        if depth >= self.high_watermark:
            return "high"
        return "normal"


class ChannelQueue:
    def __init__(self, config: Config):
        self.config = config
        self.capacity = config.capacity
        self.fifo = deque()
        self.heap = []  # (-priority, scheduled_at, arrival, job)

    def push(self, job: Job) -> bool:
        if len(self.fifo) >= self.capacity:
            return False
        self.fifo.append(job)
        return True

    def depth(self) -> int:
        return len(self.fifo) + len(self.heap)


class DeadLetters:
    def __init__(self, retention: int, ttl_secs: int):
        self.retention = retention
        self.ttl_secs = ttl_secs
        self.entries = deque()  # (entered_at, job), oldest first

    def push(self, job: Job, now: float) -> None:
        if self.entries and len(self.entries) >= self.retention:
            self.entries.popleft()
        self.entries.append((now, job))

    def remove_by_id(self, job_id: str) -> Job | None:
        for index, (_, job) in enumerate(self.entries):
            if job.id == job_id:
                del self.entries[index]
                return job
        return None

    def purge(self, now: float) -> int:
        if self.ttl_secs == 0:
            return 0
        cutoff = now - self.ttl_secs
        removed = 0
        while self.entries and self.entries[0][0] < cutoff:
            self.entries.popleft()
            removed += 1
        return removed


class PyQueue:
    def __init__(self, capacity=65536, hwm_ratio=0.80, lwm_ratio=0.20, dlq_retention=5000, dlq_ttl_secs=0):
        self._default = Config.build(capacity, hwm_ratio, lwm_ratio, dlq_retention, dlq_ttl_secs)
        self._lock = threading.Lock()
        self._queues: dict[str, ChannelQueue] = {}
        self._processing: dict[str, Job] = {}
        self._dead: dict[str, DeadLetters] = {}
        self._completed: dict[str, deque] = {}
        self._scheduled = []  # (run_at, arrival, job)
        self._arrival = itertools.count()

    def _queue(self, name: str) -> ChannelQueue:
        queue = self._queues.get(name)
        if queue is None:
            queue = self._queues[name] = ChannelQueue(self._default)
        return queue

    def _schedule(self, job: Job) -> None:
        heapq.heappush(self._scheduled, (job.run_at, next(self._arrival), job))

    def _promote(self) -> int:
        now = time.time()
        moved = 0
        while self._scheduled and self._scheduled[0][0] <= now:
            job = heapq.heappop(self._scheduled)[2]
            job.status = "pending"
            self._queue(job.queue).push(job)
            moved += 1
        return moved

    def configure_queue(self, queue_name, capacity, hwm_ratio=0.80, lwm_ratio=0.20, dlq_retention=5000, dlq_ttl_secs=0):
        config = Config.build(capacity, hwm_ratio, lwm_ratio, dlq_retention, dlq_ttl_secs)
        with self._lock:
            queue = self._queues.get(queue_name)
            if queue is None:
                self._queues[queue_name] = ChannelQueue(config)
            else:
                queue.config = config

    def enqueue(self, id, queue, job_class, payload=b"", priority="normal", max_attempts=3, retry_delay=30.0,
                run_at=None, trace_id=None, attempts=0):
        level = PRIORITIES.get(priority.lower())
        if level is None:
            raise RuntimeError(f"Invalid priority '{priority}'. Use: low, normal, high, critical")
        job = Job(id, queue, job_class, bytes(payload), level, "pending", attempts, max_attempts,
                  float(retry_delay), time.time(), None if run_at is None else float(run_at), trace_id=trace_id)
        with self._lock:
            if job.run_at is not None and time.time() < job.run_at:
                job.status = "scheduled"
                self._schedule(job)
                return {"status": "ok", "id": id}
            channel = self._queue(queue)
            if not channel.push(job):
                return {"status": "full", "id": id}
            state = channel.config.state(channel.depth())
            return {"status": "backpressure" if state == "high" else "ok", "id": id}

    def dequeue(self, queues, count=1):
        if isinstance(queues, str):
            raise TypeError("queues must be a sequence of str, not str")
        with self._lock:
            self._promote()
            listed = [self._queues[name] for name in queues if name in self._queues]
            # Nothing enters a FIFO during this call: one pass moves every waiting job.
            for channel in listed:
                while channel.fifo:
                    job = channel.fifo.popleft()
                    heapq.heappush(channel.heap, (-job.priority, job.scheduled_at, next(self._arrival), job))
            now = time.time()
            taken = []
            while len(taken) < count:
                best = None
                for channel in listed:
                    # The last listed queue wins among equal top priorities.
                    if channel.heap and (best is None or channel.heap[0][0] <= best.heap[0][0]):
                        best = channel
                if best is None:
                    break
                job = heapq.heappop(best.heap)[3]
                job.status = "running"
                job.started_at = now
                self._processing[job.id] = job
                taken.append(job.to_dict())
            return taken

    def complete(self, job_id):
        with self._lock:
            job = self._processing.pop(job_id, None)
            if job is None:
                return False
            job.status = "completed"
            job.completed_at = time.time()
            history = self._completed.get(job.queue)
            if history is None:
                history = self._completed[job.queue] = deque(maxlen=COMPLETED_KEPT)
            history.append(job)
            return True

    def fail(self, job_id, error):
        with self._lock:
            job = self._processing.pop(job_id, None)
            if job is None:
                return False
            job.attempts += 1
            job.error = error
            if job.attempts < job.max_attempts:
                job.status = "retry"
                job.run_at = time.time() + job.retry_delay * 2 ** (job.attempts - 1)
                self._schedule(job)
                return True
            job.status = "failed"
            job.failed_at = time.time()
            channel = self._queues.get(job.queue)
            config = channel.config if channel else self._default
            dead = self._dead.get(job.queue)
            if dead is None:
                dead = self._dead[job.queue] = DeadLetters(config.dlq_retention, config.dlq_ttl_secs)
            dead.push(job, time.time())
            return True

    def size(self, queue_name="default"):
        with self._lock:
            channel = self._queues.get(queue_name)
            return len(channel.fifo) if channel else 0

    def stats(self):
        with self._lock:
            return {
                "queues": {name: len(channel.fifo) for name, channel in self._queues.items()},
                "processing": len(self._processing),
                "dead_letter": sum(len(dead.entries) for dead in self._dead.values()),
                "completed": sum(len(history) for history in self._completed.values()),
                "scheduled": len(self._scheduled),
                "watermarks": self._watermarks(),
            }

    def get_dead_letter(self, queue_name="default", limit=50):
        with self._lock:
            dead = self._dead.get(queue_name)
            if dead is None:
                return []
            newest = reversed(dead.entries)
            return [job.to_dict() for _, job in itertools.islice(newest, limit)]

    def retry_dead_letter(self, job_id):
        with self._lock:
            for dead in self._dead.values():
                job = dead.remove_by_id(job_id)
                if job is not None:
                    break
            else:
                return False
            job.status = "pending"
            job.attempts = 0
            job.error = None
            job.run_at = None
            self._queue(job.queue).push(job)
            return True

    def _watermarks(self) -> dict:
        return {name: channel.config.state(channel.depth()) for name, channel in self._queues.items()}

    def watermark_state(self):
        with self._lock:
            return self._watermarks()

    def promote_scheduled(self):
        with self._lock:
            return self._promote()

    def purge_expired_dlq(self):
        with self._lock:
            now = time.time()
            return sum(dead.purge(now) for dead in self._dead.values())

    def queue_backpressure(self, queue_name="default"):
        with self._lock:
            channel = self._queues.get(queue_name)
            return channel.config.state(channel.depth()) if channel else "normal"
